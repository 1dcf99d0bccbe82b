// Fault tables of VerbamillReducer, run as the real program in scratch
// directories with the fault library preloaded: every open, read, write,
// fsync, close and rename it makes is made to fail in turn (EIO, ENOSPC), to
// be interrupted (EINTR) or to be cut short. A run either gives exactly the
// right result with status 0, or ends with a message naming the error and
// the error code of the failed step as its status, leaving at most the
// beginning of the right result.

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kReducer = vmtest::bin_path("VerbamillReducer");
const std::string kExe = "VerbamillReducer";  // faults go to this process only
const std::string kResult = "Result/vm.txt";
const std::string kLocale = "LC_ALL=C";

constexpr int kMaxNth = 64;  // more calls of one class than the run makes
constexpr int kReducers = 2;
// Words of each shuffle file: enough for several read blocks of a shuffle
// file and more than one write block of the result (64 KiB each).
constexpr int kWordsPerFile = 9000;
constexpr int kMaxRepeats = 3;  // records of one word: 1 to 3

// The words of shuffle file r in byte order (the C locale's collation),
// with how many records each has.
struct Entry {
  std::string word;
  int records;
};

std::vector<Entry> entries_of(int r) {
  std::vector<Entry> entries;
  for (int k = 0; k < kWordsPerFile; ++k) {
    const int i = k * kReducers + r;
    entries.push_back({vmtest::numbered_word(i), 1 + i % kMaxRepeats});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.word < b.word; });
  return entries;
}

// Writes tmp/_suffle_0.tmp and tmp/_suffle_1.tmp and the result's
// directory; returns the result the reduce of them must give.
std::string prepare(const ScratchDir &dir) {
  vmtest::make_dir(dir.file("tmp"));
  vmtest::make_dir(dir.file("Result"));
  std::string want;
  for (int r = 0; r < kReducers; ++r) {
    std::string shuffle;
    for (const Entry &e : entries_of(r)) {
      for (int n = 0; n < e.records; ++n) shuffle += e.word + " 1\n";
      want += e.word + " " + std::to_string(e.records) + "\n";
    }
    write_file(dir.file("tmp/_suffle_" + std::to_string(r) + ".tmp"), shuffle);
  }
  return want;
}

const std::vector<std::string> kArgs = {"-r", std::to_string(kReducers)};

// The progress lines without what changes from run to run: the process id
// and the elapsed seconds.
std::string steady_output(const std::string &out) {
  static const std::regex pid("Reducer_[0-9]+");
  static const std::regex secs("in [0-9]+\\.[0-9]+ secs");
  return std::regex_replace(std::regex_replace(out, pid, "Reducer_<pid>"), secs, "in <t> secs");
}

// True when the reducer surely makes calls of the kind's class. The result
// is written directly: no rename, and no fsync of it (its progress lines
// are fsynced); the table tries them all the same.
bool surely_made(const vmtest::FaultKind &kind) {
  return std::strcmp(kind.call, "fsync") != 0 && std::strcmp(kind.call, "rename") != 0;
}

TEST(ReducerFaults, EveryInjectedFaultGivesTheRightResultOrTheErrorAsStatus) {
  // For each kind of fault the nth call of the class fails, for n = 1, 2,
  // ... until no call is left to fail. EINTR and short counts are no
  // failures: the run must give the right result. A real failure ends the
  // run with a message naming the error and the errno as exit status.
  std::string clean_out;
  {
    ScratchDir dir;
    const std::string want = prepare(dir);
    const RunResult r = vmtest::run(kReducer, kArgs, dir.path(), {kLocale});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(read_file(dir.file(kResult)), want);
    clean_out = steady_output(r.out);
  }
  for (const vmtest::FaultKind &k : vmtest::kFaultKinds) {
    const std::string label = "VerbamillReducer, " + vmtest::fault_kind_label(k);
    const bool survives = vmtest::fault_kind_survivable(k);
    const int code = vmtest::fault_kind_errno(k);
    const std::size_t fired = vmtest::run_fault_nths(label, kMaxNth, k.every, [&](int nth) {
      ScratchDir dir;
      const std::string want = prepare(dir);
      const std::string log = dir.file("faults.log");
      std::vector<std::string> env = vmtest::fault_env(vmtest::fault_of_kind(k, nth, kExe), log);
      env.push_back(kLocale);
      const RunResult r = vmtest::run(kReducer, kArgs, dir.path(), env);
      const std::string where = label + ", nth " + std::to_string(nth);
      const std::string result = read_file(dir.file(kResult));
      if (r.status == 0 || survives) {
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        if (r.status == 0) {
          EXPECT_EQ(r.err, "") << where;
          EXPECT_EQ(result, want) << where;
          EXPECT_EQ(steady_output(r.out), clean_out) << where;
        }
      } else {
        EXPECT_EQ(r.status, code) << where << ": " << r.err;
        EXPECT_NE(r.err.find(std::strerror(code)), std::string::npos)
            << where << ": the message does not name the error: " << r.err;
        EXPECT_EQ(want.substr(0, result.size()), result)
            << where << ": the result left is not the beginning of the right one";
      }
      return vmtest::fault_log_lines(log).size();
    });
    if (surely_made(k)) {
      EXPECT_GT(fired, 0u) << label << ": the reducer made no such call";
    }
  }
}

}  // namespace
