// Tests of the I/O seam: the loops of FileIo.h over the Env in place (an
// interrupted or short call is no failure, a real one is reported), the
// faults of the tests' Env, and what its power cut leaves of a file.

#include "FaultEnv.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "Env.h"
#include "FileIo.h"
#include "test_support.h"

namespace {

using fileio::CallKind;
using fileio::Fault;
using fileio::FaultEnv;
using fileio::ScopedEnv;
using vmtest::read_file;
using vmtest::ScratchDir;

const std::string kText(100000, 'x');

int create(const std::string &path) {
  return workfiles::open_path(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

TEST(EnvSeam, TheEnvInPlaceIsTheScopesAndTheKernelsOutsideIt) {
  EXPECT_EQ(fileio::env_in_place(), nullptr);
  EXPECT_EQ(fileio::current_env(), fileio::posix_env());
  FaultEnv outer;
  {
    const ScopedEnv a(&outer);
    EXPECT_EQ(fileio::env_in_place(), &outer);
    FaultEnv inner;
    {
      const ScopedEnv b(&inner);
      EXPECT_EQ(fileio::current_env(), &inner);
    }
    EXPECT_EQ(fileio::env_in_place(), &outer);
  }
  EXPECT_EQ(fileio::env_in_place(), nullptr);
}

TEST(EnvSeam, InterruptedAndShortCallsAreNoFailureOfTheLoops) {
  // Every call of the kind from the first on is interrupted once or cut
  // short: the loops go on until the whole buffer is written or read.
  const struct {
    const char *label;
    Fault fault;
  } cases[] = {
      {"write EINTR", {.kind = CallKind::kWrite, .err = EINTR}},
      {"write short, every call", {.kind = CallKind::kWrite, .times = 0, .shortio = true}},
      {"read EINTR", {.kind = CallKind::kRead, .err = EINTR}},
      {"read short, every call", {.kind = CallKind::kRead, .times = 0, .shortio = true}},
      {"open EINTR", {.kind = CallKind::kOpen, .err = EINTR}},
      {"fsync EINTR", {.kind = CallKind::kFsync, .err = EINTR}},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    FaultEnv env;
    env.set_fault(c.fault);
    const ScopedEnv scope(&env);
    const int fd = create(dir.file("f"));
    ASSERT_GE(fd, 0) << c.label;
    EXPECT_EQ(workfiles::write_full(fd, kText.data(), kText.size()), 0) << c.label;
    EXPECT_EQ(workfiles::fsync_retrying(fd), 0) << c.label;
    std::string back(kText.size(), '\0');
    EXPECT_EQ(workfiles::pread_full(fd, back.data(), back.size(), 0),
              static_cast<long>(kText.size()))
        << c.label;
    EXPECT_EQ(back, kText) << c.label;
    EXPECT_EQ(workfiles::close_fd(fd), 0) << c.label;
    EXPECT_GT(env.injected(), 0) << c.label << ": the fault did not fire";
  }
}

TEST(EnvSeam, TheNthCallOfAKindFailsWithItsErrnoAndNoOther) {
  // The second write on a path holding "target.txt" fails; the first, and
  // writes of another file, are made. (A path matches by what it holds, so
  // the name must be one the scratch directory's own name cannot hold.)
  ScratchDir dir;
  FaultEnv env;
  env.set_fault({.kind = CallKind::kWrite, .nth = 2, .err = ENOSPC, .path = "target.txt"});
  const ScopedEnv scope(&env);
  const int fd = create(dir.file("target.txt"));
  const int other = create(dir.file("other.txt"));
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(workfiles::write_full(fd, "a", 1), 0);
  EXPECT_EQ(workfiles::write_full(other, "b", 1), 0);
  errno = 0;
  EXPECT_EQ(workfiles::write_full(fd, "c", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(workfiles::write_full(fd, "d", 1), 0);
  workfiles::close_fd(fd);
  workfiles::close_fd(other);
  EXPECT_EQ(read_file(dir.file("target.txt")), "ad");
  EXPECT_EQ(env.injected(), 1);
}

TEST(EnvSeam, FailedRenamesUnlinksOpensAndStatvfsChangeNothing) {
  ScratchDir dir;
  vmtest::write_file(dir.file("a"), "1");
  const int d = workfiles::open_path(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  FaultEnv env;
  const ScopedEnv scope(&env);
  env.set_fault({.kind = CallKind::kRename, .err = EIO});
  EXPECT_EQ(workfiles::rename_at(d, "a", d, "b"), -1);
  EXPECT_EQ(errno, EIO);
  env.set_fault({.kind = CallKind::kUnlink, .err = EIO});
  EXPECT_EQ(workfiles::unlink_at(d, "a"), -1);
  env.set_fault({.kind = CallKind::kOpen, .err = ENOSPC});
  EXPECT_EQ(workfiles::openat_path(d, "c", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, ENOSPC);
  env.set_fault({.kind = CallKind::kStatvfs, .err = EIO});
  struct statvfs vfs;
  EXPECT_EQ(workfiles::statvfs_of(d, &vfs), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(workfiles::statvfs_of(d, &vfs), 0);
  EXPECT_EQ(vmtest::files_in(dir.path()), (std::map<std::string, std::string>{{"a", "1"}}));
  workfiles::close_fd(d);
}

// In the current directory: writes "old" to a new file f and fsyncs it,
// appends to the file "before", writes "new" to f (fsynced with
// fsync_new), and closes both, all through env.
void write_old_then_new(FaultEnv *env, bool fsync_new) {
  const ScopedEnv scope(env);
  const int fd = create("f");
  const int before = workfiles::open_path("before", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || before < 0) _exit(90);
  workfiles::write_full(fd, "old", 3);
  workfiles::fsync_retrying(fd);
  workfiles::write_full(before, " and more", 9);
  workfiles::write_full(fd, "new", 3);
  if (fsync_new) workfiles::fsync_retrying(fd);
  workfiles::close_fd(fd);
  workfiles::close_fd(before);
}

TEST(EnvSeam, APowerCutKeepsOfEachFileWhatWasFsyncedAndEndsTheProcess) {
  // The power is cut at the close of f, the call after its last write or
  // fsync: only what the last fsync saw survives. A file never fsynced
  // keeps the bytes it had before its first write.
  const struct {
    const char *label;
    bool fsync_new;
    std::string want;
  } cases[] = {
      {"the new bytes not fsynced", false, "old"},
      {"the new bytes fsynced", true, "oldnew"},
  };
  for (const auto &c : cases) {
    long steps = 0;
    {
      ScratchDir dir;
      vmtest::write_file(dir.file("before"), "kept");
      FaultEnv env;
      env.cut_power_at(0);  // only counts
      const vmtest::RunResult r =
          vmtest::run_in_child([&] { write_old_then_new(&env, c.fsync_new); }, dir.path());
      ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
      steps = env.calls();
      EXPECT_EQ(read_file(dir.file("f")), "oldnew") << c.label;
      EXPECT_EQ(read_file(dir.file("before")), "kept and more") << c.label;
    }
    ScratchDir dir;
    vmtest::write_file(dir.file("before"), "kept");
    FaultEnv env;
    env.cut_power_at(steps - 1);  // the last call but one: the close of f
    const vmtest::RunResult r =
        vmtest::run_in_child([&] { write_old_then_new(&env, c.fsync_new); }, dir.path());
    EXPECT_EQ(r.status, FaultEnv::kPowerCutStatus) << c.label << ": " << r.err;
    EXPECT_EQ(read_file(dir.file("f")), c.want) << c.label;
    EXPECT_EQ(read_file(dir.file("before")), "kept") << c.label;
  }
}

}  // namespace
