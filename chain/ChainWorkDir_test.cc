// End-to-end tests of where a VerbamillChain run keeps its work files: a
// directory chosen with -T (the same result as ./tmp, its own lock, its
// refusals, its files left out of walks and refused as inputs or results),
// the removal of the run's work files with --clean, and the refusal of a
// run whose work files clearly do not fit the free space.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "WorkSpace.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::files_in;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");
const std::string kSample = vmtest::source_path("samples/kjv-genesis-exodus.txt");
constexpr const char kEarlier[] = "earlier 1\n";

// A directory with the sample text as input and the result of an earlier run.
void prepare(const ScratchDir &dir) {
  write_file(dir.file("in.txt"), read_file(kSample));
  vmtest::make_dir(dir.file("Result"));
  write_file(dir.file("Result/vm.txt"), kEarlier);
}

// Runs the chain quietly with args in dir.
RunResult chain(const ScratchDir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), "-q");
  return vmtest::run(kChain, args, dir.path());
}

// This process's file-creation mask, which the runs it starts inherit.
unsigned current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The line a run with -T DIR writes before its banners and before a stage's
// failure line.
std::string dir_note(const std::string &dir) {
  return "VerbamillChain: the work files named tmp/... are in '" + dir + "' (-T)\n";
}

TEST(ChainWorkDir, TheWorkFilesGoToTheChosenDirectoryWithTheSameResult) {
  const struct {
    const char *label;
    std::vector<std::string> args;
  } cases[] = {
      {"one thread", {"-j", "1", "-r", "3"}},
      {"four threads", {"-j", "4", "-r", "3"}},
      {"the fewest reducers", {}},
      {"plain records", {"--no-combine", "-r", "2"}},
      {"a map file per input", {"-m", "-r", "2"}},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    prepare(dir);
    write_file(dir.file("second.txt"), "alpha beta\n");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"in.txt", "second.txt"});
    const RunResult plain = chain(dir, args);
    ASSERT_EQ(plain.status, 0) << c.label << ": " << plain.err;
    const std::string want = read_file(dir.file("Result/vm.txt"));
    const auto want_files = files_in(dir.file("tmp"));
    ASSERT_FALSE(want_files.empty()) << c.label;
    ASSERT_EQ(::rename(dir.file("tmp").c_str(), dir.file("plain-tmp").c_str()), 0);
    write_file(dir.file("Result/vm.txt"), kEarlier);

    args.insert(args.begin(), {"-T", "work"});
    const RunResult chosen = chain(dir, args);
    ASSERT_EQ(chosen.status, 0) << c.label << ": " << chosen.err;
    EXPECT_EQ(chosen.out, "") << c.label;
    EXPECT_EQ(chosen.err, "") << c.label;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), want) << c.label;
    vmtest::expect_same_files(want_files, files_in(dir.file("work")), c.label);
    EXPECT_FALSE(file_exists(dir.file("tmp"))) << c.label << ": ./tmp is not made";
    struct stat st;
    ASSERT_EQ(::stat(dir.file("work").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~current_umask()) << c.label;
  }
}

TEST(ChainWorkDir, BannersBeginWithALineThatSaysWhereTmpIs) {
  // With -v, on standard error, whatever standard output carries; without
  // it there are no banners for the line to explain.
  for (const bool to_stdout : {false, true}) {
    ScratchDir dir;
    prepare(dir);
    std::vector<std::string> args = {"-v", "-T", "w", "-r", "1", "in.txt"};
    if (to_stdout) args.insert(args.begin(), {"-o", "-"});
    const RunResult r = vmtest::run(kChain, args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.empty(), !to_stdout) << "the result alone on standard output";
    const auto lines = vmtest::lines_of(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0] + "\n", dir_note("w"));
    EXPECT_EQ(lines[1].rfind("VerbamillChain: word rule: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("[Map Stage]\t", 0), 0u) << lines[2];
  }
  ScratchDir dir;
  prepare(dir);
  const RunResult plain = vmtest::run(kChain, {"-T", "w", "-r", "1", "in.txt"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find(dir_note("w")), std::string::npos) << plain.err;
}

TEST(ChainWorkDir, AChosenDirectoryMayBeALinkTheFilesInItMayNot) {
  ScratchDir dir;
  prepare(dir);
  vmtest::make_dir(dir.file("big"));
  ASSERT_EQ(::symlink("big", dir.file("work").c_str()), 0);
  RunResult r = chain(dir, {"-T", "work", "-r", "1", "in.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(dir.file("big/_map.tmp")));
  EXPECT_TRUE(file_exists(dir.file("big/_suffle_0.tmp")));
  // A link planted for a work file is never followed: the run is refused
  // before any work, naming the link by the directory's name.
  write_file(dir.file("victim"), "precious\n");
  ::unlink(dir.file("big/_batch_r0_0.tmp").c_str());
  ASSERT_EQ(::symlink("../victim", dir.file("big/_batch_r0_0.tmp").c_str()), 0);
  r = vmtest::run(kChain, {"-q", "--color=never", "-T", "work", "-r", "1", "in.txt"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "VerbamillChain: 'work/_batch_r0_0.tmp' is in the way of the run's work files: a "
            "symbolic link; remove it or choose another work directory with -T\n");
  EXPECT_EQ(read_file(dir.file("victim")), "precious\n");
}

TEST(ChainWorkDir, AChosenDirectoryThatCannotBeUsedIsRefusedBeforeAnyWork) {
  const struct {
    const char *label;
    const char *dir;
    std::string err;
  } cases[] = {
      {"missing parent", "no/such", "cannot create directory 'no/such': No such file or directory"},
      {"a file", "file", "the work directory 'file' is not a directory"},
      {"a dangling link", "dangling",
       "cannot use the work directory 'dangling': No such file or directory"},
      {"not writable", "locked", "the work directory 'locked' is not writable: Permission denied"},
      {"under a file", "file/sub", "cannot create directory 'file/sub': Not a directory"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    prepare(dir);
    write_file(dir.file("file"), "not a directory\n");
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    vmtest::make_dir(dir.file("locked"));
    ::chmod(dir.file("locked").c_str(), 0555);
    // Root may write anywhere: the run is made as nobody then.
    vmtest::Stdio stdio;
    if (::geteuid() == 0) {
      ::chmod(dir.path().c_str(), 0777);
      ::chmod(dir.file("Result").c_str(), 0777);
      ::chmod(dir.file("Result/vm.txt").c_str(), 0666);
      stdio.uid = vmtest::kUnprivilegedUid;
    }
    const RunResult r =
        vmtest::run_with(kChain, {"-q", "-T", c.dir, "in.txt"}, dir.path(), {}, stdio);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, "VerbamillChain: " + c.err + "\n") << c.label;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << c.label;
    EXPECT_FALSE(file_exists(dir.file("tmp"))) << c.label;
    EXPECT_TRUE(files_in(dir.file("locked")).empty()) << c.label;
  }
}

TEST(ChainWorkDir, RunsInTheSameChosenDirectoryExcludeEachOtherAndNoOthers) {
  ScratchDir dir;
  prepare(dir);
  vmtest::make_dir(dir.file("work"));
  ASSERT_EQ(::symlink("work", dir.file("also").c_str()), 0);
  // This process holds the lock a live run holds.
  const int fd = ::open(dir.file("work").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string pid = std::to_string(::getpid());
  for (const char *name : {"work", "./work/", "also"}) {
    const RunResult r = chain(dir, {"-T", name, "in.txt"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, std::string("VerbamillChain: the work directory '") + name +
                         "' is in use by another run (pid " + pid +
                         "); wait for it or run elsewhere\n")
        << name;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << name;
  }
  EXPECT_TRUE(files_in(dir.file("work")).empty());
  // A run without -T, or with another directory, goes ahead.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-o", "a.txt", "in.txt"},
        std::vector<std::string>{"-T", "other", "-o", "b.txt", "in.txt"}}) {
    const RunResult r = chain(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read_file(dir.file("a.txt")), read_file(dir.file("b.txt")));
  // Nor does a run with -T wait for one in ./tmp.
  const int tmp_fd = ::open(dir.file("tmp").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(tmp_fd, 0);
  ASSERT_EQ(::flock(tmp_fd, LOCK_EX), 0);
  const RunResult c = chain(dir, {"-T", "other", "-o", "c.txt", "in.txt"});
  EXPECT_EQ(c.status, 0) << c.err;
  ::close(tmp_fd);
  ::close(fd);
}

TEST(ChainWorkDir, TheChosenDirectorysFilesAreTheRunsOwn) {
  const struct {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"result over a shuffle file",
       {"-T", "work", "-r", "2", "-o", "work/_suffle_1.tmp", "in.txt"},
       2,
       "VerbamillChain: refusing to write the result to 'work/_suffle_1.tmp': it is this run's "
       "work file work/_suffle_1.tmp\n"},
      {"result over a batch file not made yet, through a link to the directory",
       {"-T", "work/", "-o", "also/_batch_r0_0.tmp", "in.txt"},
       2,
       "VerbamillChain: refusing to write the result to 'also/_batch_r0_0.tmp': it is this "
       "run's work file work/_batch_r0_0.tmp\n"},
      {"the map file as input",
       {"-T", "work", "work/_map.tmp"},
       2,
       "VerbamillChain: refusing to read 'work/_map.tmp': it is this run's work file "
       "work/_map.tmp\n"},
      {"a walk leaves the chosen directory out",
       {"-T", "work", "-R", "."},
       0,
       "VerbamillChain: ./work: the run's work directory, skipped\n"
       "VerbamillChain: 1 symbolic link skipped (-L follows it, -v names it)\n"},
      {"and so does a walk that follows links to it",
       {"-T", "work", "-L", "."},
       0,
       "VerbamillChain: ./also: the run's work directory, skipped\n"
       "VerbamillChain: ./work: the run's work directory, skipped\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in.txt"), "alpha beta\n");
    vmtest::make_dir(dir.file("work"));
    ASSERT_EQ(::symlink("work", dir.file("also").c_str()), 0);
    write_file(dir.file("work/_map.tmp"), "earlier 1\n");
    write_file(dir.file("work/_suffle_1.tmp"), "earlier 1\n");
    std::vector<std::string> args = {"-o", "out.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = vmtest::run(kChain, args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.label;
    // The notes of skipped entries, then the closing line of a run.
    const std::string closing =
        c.status == 0 ? "Counted 2 words (2 distinct) in 1 file in <t>: out.txt\n" : "";
    EXPECT_EQ(vmtest::masked_run_time(r.err), c.err + closing) << c.label;
    if (c.status == 0) {
      EXPECT_EQ(read_file(dir.file("out.txt")), "alpha 1\nbeta 1\n") << c.label;
    } else {
      EXPECT_EQ(read_file(dir.file("work/_map.tmp")), "earlier 1\n") << c.label;
      EXPECT_EQ(read_file(dir.file("work/_suffle_1.tmp")), "earlier 1\n") << c.label;
      EXPECT_FALSE(file_exists(dir.file("out.txt"))) << c.label;
    }
  }
}

TEST(ChainClean, ASuccessfulRunRemovesItsWorkFilesAndNothingElse) {
  // Files a user or an earlier run left in the directory, which the run
  // does not write: they stay.
  const std::vector<std::string> foreign = {"notes.txt", "_batch_r0_7.tmp", "_suffle_9.tmp",
                                            "_map_5.tmp"};
  const struct {
    const char *label;
    std::vector<std::string> args;
    const char *dir;  // where the work files go
    bool existed;     // the directory was there before the run
  } cases[] = {
      {"chosen directory made by the run", {"-T", "work", "-r", "2"}, "work", false},
      {"chosen directory already there", {"-T", "work", "-r", "2"}, "work", true},
      {"./tmp made by the run", {"-j", "1"}, "tmp", false},
      {"./tmp already there", {"-r", "3"}, "tmp", true},
      {"plain records", {"-T", "work", "--no-combine"}, "work", true},
      {"a map file per input", {"-T", "work", "-m", "-r", "4"}, "work", true},
      {"the result on standard output", {"-T", "work", "-o", "-"}, "work", false},
      {"batches of several spills", {"-T", "work", "-r", "1", "big.txt"}, "work", true},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    prepare(dir);
    write_file(dir.file("second.txt"), "alpha beta\n");
    if (c.existed) {
      vmtest::make_dir(dir.file(c.dir));
      for (const std::string &f : foreign) write_file(dir.file(c.dir) + "/" + f, "kept 1\n");
    }
    std::vector<std::string> args = c.args;
    if (args.back() == "big.txt") {
      // More records than one batch holds, for one reducer.
      std::string big;
      const std::string sample = read_file(kSample);
      for (int i = 0; i < 6; ++i) big += sample;
      write_file(dir.file("big.txt"), big);
    } else {
      args.insert(args.end(), {"in.txt", "second.txt"});
    }
    const RunResult kept = chain(dir, args);
    ASSERT_EQ(kept.status, 0) << c.label << ": " << kept.err;
    const std::string want = read_file(dir.file("Result/vm.txt"));
    const std::string want_out = kept.out;
    ASSERT_EQ(::rename(dir.file(c.dir).c_str(), dir.file("kept").c_str()), 0) << c.label;
    write_file(dir.file("Result/vm.txt"), kEarlier);
    if (c.existed) {
      vmtest::make_dir(dir.file(c.dir));
      for (const std::string &f : foreign) write_file(dir.file(c.dir) + "/" + f, "kept 1\n");
    }

    args.push_back("--clean");
    const RunResult r = chain(dir, args);
    ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.out, want_out) << c.label;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), want) << c.label;
    if (c.existed) {
      std::map<std::string, std::string> left;
      for (const std::string &f : foreign) left[f] = "kept 1\n";
      vmtest::expect_same_files(left, files_in(dir.file(c.dir)), c.label);
    } else {
      EXPECT_FALSE(file_exists(dir.file(c.dir))) << c.label << ": the run's empty directory goes";
    }
    EXPECT_GT(files_in(dir.file("kept")).size(), c.existed ? foreign.size() : 0u)
        << c.label << ": the run without --clean wrote work files";
  }
}

TEST(ChainClean, ADirectoryWithOtherFilesStaysAndAFailedRunRemovesNothing) {
  ScratchDir dir;
  prepare(dir);
  // The run made the directory, and its result went there: the directory
  // stays, with the result in it.
  RunResult r = chain(dir, {"-T", "work", "-o", "work/counts.txt", "--clean", "in.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = read_file(dir.file("work/counts.txt"));
  EXPECT_NE(want, "");
  EXPECT_EQ(files_in(dir.file("work")), (std::map<std::string, std::string>{{"counts.txt", want}}));
  // A failed run keeps every file it wrote, for a look at what went wrong,
  // and the earlier result.
  vmtest::Fault batch;
  batch.call = "open";
  batch.path = "_batch_r0_0.tmp";
  batch.err = "EIO";
  batch.exe = "VerbamillChain";
  r = vmtest::run(kChain,
                  {"-q", "--color=never", "-T", "work", "-r", "1", "-o", "work/counts.txt",
                   "--clean", "in.txt"},
                  dir.path(), vmtest::fault_env(batch, dir.file("faults.log")));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(file_exists(dir.file("work/_map.tmp")));
  EXPECT_EQ(read_file(dir.file("work/counts.txt")), want);
}

// Runs the chain with args in dir inside a user and mount namespace of its
// own, where dir/small is a tmpfs of size (mount's notation: "8m");
// standard input comes from dir/<stdin_file> when that is given. *left
// receives the names left in small/ after the run. False when this system
// gives no such namespace (the caller skips).
bool run_on_small_fs(const ScratchDir &dir, const std::string &size,
                     const std::vector<std::string> &args, const std::string &stdin_file,
                     RunResult *r, std::string *left) {
  constexpr int kNoNamespace = 99;
  const std::string script = "mkdir -p small && mount -t tmpfs -o size=" + size +
                             " none small || exit " + std::to_string(kNoNamespace) +
                             "\n\"$@\" < \"${VM_STDIN:-/dev/null}\"\nrc=$?\n" +
                             "ls -A small > left.txt\nexit $rc\n";
  std::vector<std::string> argv = {"-rm", "sh", "-c", script, "sh", kChain};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (!stdin_file.empty()) env.push_back("VM_STDIN=" + dir.file(stdin_file));
  *r = vmtest::run("/usr/bin/unshare", argv, dir.path(), env);
  if (r->status == kNoNamespace || (r->status != 0 && r->err.rfind("unshare: ", 0) == 0)) {
    return false;
  }
  *left = read_file(dir.file("left.txt"));
  return true;
}

// The refusal of a run whose work files do not fit, with the numbers cut
// out ("N").
std::string without_numbers(const std::string &line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] >= '0' && line[i] <= '9') {
      while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
      out += 'N';
    } else {
      out += line[i++];
    }
  }
  return out;
}

TEST(ChainSpace, ARunWhoseWorkFilesClearlyDoNotFitIsRefusedBeforeAnyWork) {
  ScratchDir dir;
  prepare(dir);
  // About 1.1 MB of text, whose work files take about 4 MB: they do not fit
  // in a file system of 1 MiB, and do in one of 8 MiB; its combined records
  // take far less.
  std::string big;
  const std::string sample = read_file(kSample);
  for (int i = 0; i < 3; ++i) big += sample;
  write_file(dir.file("big.txt"), big);
  std::string digits;
  for (int i = 0; i < 300000; ++i) digits += std::to_string(i) + "\n";  // twice the 1 MiB
  write_file(dir.file("digits.txt"), digits);
  const RunResult want_run = chain(dir, {"-o", "want.txt", "big.txt"});
  ASSERT_EQ(want_run.status, 0) << want_run.err;
  const std::string want = read_file(dir.file("want.txt"));
  const std::string refused =
      "VerbamillChain: the work files need at least N MiB in 'small/w', which has N MiB free; "
      "try it without --no-combine, or -T DIR on a disk with more room\n";
  const struct {
    const char *label;
    std::string size;
    std::vector<std::string> args;
    const char *stdin_file;
    int status;
    std::string err;  // numbers cut out
  } cases[] = {
      {"too small", "1m", {"--no-combine", "-T", "small/w", "big.txt"}, "", 1, refused},
      {"too small, banners asked for",
       "1m",
       {"--no-combine", "-T", "small/w", "-v", "big.txt"},
       "",
       1,
       refused},
      {"too small, the last of -c and --no-combine",
       "1m",
       {"-c", "--no-combine", "-T", "small/w", "big.txt"},
       "",
       1,
       refused},
      {"the same directory on a larger disk",
       "8m",
       {"--no-combine", "-T", "small/w", "big.txt"},
       "",
       0,
       ""},
      {"combined records fit", "1m", {"-T", "small/w", "big.txt"}, "", 0, ""},
      {"combined records fit, the last of --no-combine and -c",
       "1m",
       {"--no-combine", "-c", "-T", "small/w", "big.txt"},
       "",
       0,
       ""},
      {"no words, however large", "1m", {"--no-combine", "-T", "small/w", "digits.txt"}, "", 0, ""},
      // Of unknown size: only the full disk tells.
      {"standard input",
       "1m",
       {"-q", "--no-combine", "-T", "small/w"},
       "big.txt",
       1,
       "VerbamillChain: the work files named tmp/... are in 'small/w' (-T)\n"
       "[Map:flush_out] Error writting map result (final).\n: No space left on device\n"},
  };
  for (const auto &c : cases) {
    write_file(dir.file("Result/vm.txt"), kEarlier);
    std::vector<std::string> args = {"--color=never"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r;
    std::string left;
    if (!run_on_small_fs(dir, c.size, args, c.stdin_file, &r, &left)) {
      GTEST_SKIP() << "no user and mount namespace for a small file system: " << r.err;
    }
    EXPECT_EQ(r.status, c.status) << c.label;
    if (c.status == 0) {
      const std::string got = read_file(dir.file("Result/vm.txt"));
      if (std::string(c.args.back()) == "big.txt") {
        EXPECT_EQ(got, want) << c.label;
      }
      EXPECT_EQ(left, "w\n") << c.label;
      continue;
    }
    EXPECT_EQ(without_numbers(r.err), without_numbers(c.err)) << c.label << ": " << r.err;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << c.label;
    if (c.err == refused) {
      EXPECT_EQ(r.out, "") << c.label;
      EXPECT_EQ(left, "") << c.label << ": the directory the run made goes too";
      EXPECT_NE(r.err.find("which has 1.0 MiB free"), std::string::npos) << r.err;
    }
  }
  // A directory that was there stays, with what is in it.
  RunResult r;
  std::string left;
  ASSERT_TRUE(
      run_on_small_fs(dir, "1m", {"-q", "--no-combine", "-T", "small", "big.txt"}, "", &r, &left));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_numbers(r.err),
            "VerbamillChain: the work files need at least N MiB in 'small', which has N MiB "
            "free; try it without --no-combine, or -T DIR on a disk with more room\n");
  EXPECT_EQ(left, "");
}

// A large input with few words (here only where a sampler looking at four
// places would look) is never refused for its size: its work files take
// what its words take, and they fit.
TEST(ChainSpace, ARunWhoseWorkFilesFitIsNeverRefused) {
  constexpr off_t kSize = off_t{40} << 20;
  constexpr off_t kStretch = 16 * 1024;
  constexpr int kStretches = 4;
  ScratchDir dir;
  prepare(dir);
  const int fd = ::open(dir.file("sparse.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);  // NUL bytes: no letters, and no blocks
  std::string words;
  for (off_t i = 0; i < kStretch / 2; ++i) words += "a ";
  for (int i = 0; i < kStretches; ++i) {
    const off_t at = i * ((kSize - kStretch) / (kStretches - 1));
    ASSERT_EQ(::pwrite(fd, words.data(), words.size(), at), static_cast<ssize_t>(words.size()));
  }
  ::close(fd);
  RunResult r;
  std::string left;
  if (!run_on_small_fs(dir, "64m", {"-q", "-T", "small/w", "sparse.txt"}, "", &r, &left)) {
    GTEST_SKIP() << "no user and mount namespace for a small file system: " << r.err;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")),
            "a " + std::to_string(kStretches * kStretch / 2) + "\n");
}

TEST(ChainSpace, TheEstimateStaysBelowTheMapFileOfEveryWordRule) {
  std::string latin;
  for (int i = 0; i < 200; ++i) {
    latin +=
        "Ca\xc3\xa7"
        "a na\xc3\xaf"
        "ve \xc3\x89"
        "t\xc3\xa9 caf\xc3\xa9 -- ";
  }
  const struct {
    const char *label;
    std::string text;
    std::vector<std::string> args;
  } cases[] = {
      {"English text", read_file(kSample), {}},
      {"accented words", latin, {}},
      {"accented words, Unicode letters", latin, {"--letters=unicode"}},
      {"long words", std::string(70000, 'q') + " " + std::string(300, 'z') + "\n", {}},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in.txt"), c.text);
    std::vector<std::string> args = {"-q", "--no-combine", "-T", "w"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("in.txt");
    const RunResult r = vmtest::run(kChain, args, dir.path(), {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
    std::uint64_t written = 0;
    for (const auto &[name, bytes] : vmtest::files_in(dir.file("w"))) written += bytes.size();
    EXPECT_LE(work_bytes_at_least(reinterpret_cast<const unsigned char *>(c.text.data()),
                                  c.text.size(), {true, true}),
              written)
        << c.label;
    EXPECT_GT(written, 0u) << c.label;
  }
}

}  // namespace
