// Tests of the test support's locale selection (the scoped guard, the macro
// that skips when a locale is missing, the reset after every test), of the
// driver of fault-table rows and the faults it makes of a kind, of the
// bound socket inputs are refused by, and of the reaping of children.

#include "test_support.h"

#include <gtest/gtest-spi.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string category(int cat) { return std::setlocale(cat, nullptr); }

TEST(ScopedLocale, SelectsForItsScopeAndRestoresEachCategory) {
  const vmtest::ScopedLocale base("C");  // whatever came before comes back
  ASSERT_TRUE(base.ok());
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  {
    const vmtest::ScopedLocale inner("C.UTF-8");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(category(LC_COLLATE), "C.UTF-8");
    EXPECT_EQ(category(LC_NUMERIC), "C.UTF-8");
  }
  EXPECT_EQ(category(LC_CTYPE), "C.UTF-8");
  EXPECT_EQ(category(LC_COLLATE), "C");
  EXPECT_EQ(category(LC_NUMERIC), "C");
}

TEST(ScopedLocale, MissingLocaleChangesNothing) {
  const vmtest::ScopedLocale base("C");
  {
    const vmtest::ScopedLocale missing("xx_XX.nowhere");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(category(LC_ALL), "C");
  }
  EXPECT_EQ(category(LC_ALL), "C");
}

TEST(ScopedLocale, MacroSkipsTheRestOfTheTestWhenTheLocaleIsMissing) {
  // In a child, so that the skip stays there.
  const auto r = vmtest::run_in_child([] {
    [] {
      SCOPED_LOCALE_OR_SKIP(guard, "xx_XX.nowhere");
      std::printf("went on\n");
    }();
    [] {
      SCOPED_LOCALE_OR_SKIP(guard, "C.UTF-8");
      std::printf("in scope: %s\n", std::setlocale(LC_ALL, nullptr));
    }();
    std::printf("after: %s\n", std::setlocale(LC_ALL, nullptr));
    std::fflush(stdout);
  });
  EXPECT_EQ(r.status, 0);
  // GoogleTest's note of the skip ("<file>:<line>: Skipped"), then the rest.
  const auto lines = vmtest::lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].substr(lines[0].rfind(':')), ": Skipped");
  EXPECT_EQ(lines[1], "locale xx_XX.nowhere is not installed (LOCPATH)");
  EXPECT_EQ(lines[2], "in scope: C.UTF-8");
  EXPECT_EQ(lines[3], "after: C");
}

TEST(LocaleReset, PutsEveryCategoryBackToC) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  vmtest::LocaleReset reset;
  reset.OnTestEnd(*::testing::UnitTest::GetInstance()->current_test_info());
  EXPECT_EQ(category(LC_ALL), "C");
}

// A fault-table row runs nth = 1, 2, ... until a run injects nothing, only
// the first with once, and fails (without looping for ever) when every run
// up to the limit injected.
TEST(RunFaultNths, StopsWhenNoCallIsLeftOrAfterTheFirstRunWithOnce) {
  const struct {
    const char *label;
    int calls;  // matching calls the program under test makes
    bool once;
    int want_runs;
    std::size_t want_fired;
  } cases[] = {
      {"no such call", 0, false, 1, 0},
      {"three calls", 3, false, 4, 3},
      {"three calls, once", 3, true, 1, 1},
  };
  for (const auto &c : cases) {
    int runs = 0;
    const std::size_t fired = vmtest::run_fault_nths(c.label, 10, c.once, [&](int nth) {
      ++runs;
      EXPECT_EQ(nth, runs) << c.label;
      return nth <= c.calls ? std::size_t{1} : std::size_t{0};
    });
    EXPECT_EQ(runs, c.want_runs) << c.label;
    EXPECT_EQ(fired, c.want_fired) << c.label;
  }
  int runs = 0;
  EXPECT_NONFATAL_FAILURE(
      vmtest::run_fault_nths("endless", 5, false, [&](int) { return ++runs, std::size_t{1}; }),
      "endless: the fault never stops firing");
  EXPECT_EQ(runs, 5);
}

TEST(FaultKinds, EachKindMakesItsFaultAndIsNamedByIt) {
  const struct {
    vmtest::FaultKind kind;
    const char *label;
    bool survivable;
    int err;
    int times;
  } cases[] = {
      {{"write", "EIO", false, false}, "write EIO", false, EIO, 1},
      {{"rename", "ENOSPC", false, false}, "rename ENOSPC", false, ENOSPC, 1},
      {{"open", "EINTR", false, false}, "open EINTR", true, EINTR, 1},
      {{"read", "", true, true}, "read short (every call from the nth on)", true, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vmtest::fault_kind_label(c.kind), c.label);
    EXPECT_EQ(vmtest::fault_kind_survivable(c.kind), c.survivable) << c.label;
    EXPECT_EQ(vmtest::fault_kind_errno(c.kind), c.err) << c.label;
    const vmtest::Fault f = vmtest::fault_of_kind(c.kind, 3, "Prog");
    EXPECT_EQ(f.call, c.kind.call) << c.label;
    EXPECT_EQ(f.nth, 3) << c.label;
    EXPECT_EQ(f.times, c.times) << c.label;
    EXPECT_EQ(f.err, c.kind.err) << c.label;
    EXPECT_EQ(f.shortio, c.kind.shortio) << c.label;
    EXPECT_EQ(f.exe, "Prog") << c.label;
    EXPECT_EQ(f.path, "") << c.label;
  }
}

TEST(BoundSocket, LeavesASocketInTheFileSystemOrRefusesANameTooLong) {
  vmtest::ScratchDir dir;
  const int fd = vmtest::bound_socket(dir.file("sock"));
  ASSERT_GE(fd, 0);
  struct stat st = {};
  ASSERT_EQ(::stat(dir.file("sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ::close(fd);
  EXPECT_EQ(vmtest::bound_socket(dir.file(std::string(200, 's'))), -1);
  EXPECT_FALSE(vmtest::file_exists(dir.file(std::string(200, 's'))));
}

TEST(ReapChildren, WaitsForEveryChildAndGivesEachStatus) {
  for (const int code : {3, 4}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(code);
  }
  std::vector<int> codes;
  for (const int status : vmtest::reap_children()) {
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{3, 4}));
  EXPECT_EQ(vmtest::reap_children(), std::vector<int>{});
}

}  // namespace
