// End-to-end tests of what keeps a VerbamillChain run safe: the lock on its
// work directory, planted links, its own work files as inputs or result,
// read errors, inputs that can be read only once, a result replaced only by
// a successful run, closed standard descriptors, planning that refuses
// early, a missing locale and words that collate equal.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");
const std::string kReducer = vmtest::bin_path("VerbamillReducer");

constexpr const char kRed[] = "\033[1;31m";
constexpr const char kReset[] = "\033[0m";

// The stage failure line Error writes: "<message>: <error text>" in red.
std::string error_line(const std::string &message, const std::string &text) {
  return kRed + message + ": " + text + kReset + "\n";
}

// Runs the chain quietly with args in dir, its error lines coloured as on
// a terminal.
RunResult chain(const ScratchDir &dir, std::vector<std::string> args,
                const std::vector<std::string> &env = {}) {
  args.insert(args.begin(), {"-q", "--color=always"});
  return vmtest::run(kChain, args, dir.path(), env);
}

TEST(ChainLock, ASecondRunInTheSameDirectoryIsRefusedAtOnce) {
  ScratchDir dir;
  write_file(dir.file("in"), "one two\n");
  vmtest::make_dir(dir.file("tmp"));
  // Another process holds the lock of the directory itself.
  const int fd = ::open(dir.file("tmp").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const RunResult r = chain(dir, {"in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "VerbamillChain: the work directory 'tmp' is in use by another run (pid " +
                       std::to_string(::getpid()) + "); wait for it or run elsewhere\n");
  EXPECT_EQ(vmtest::files_in(dir.file("tmp")).size(), 0u) << "nothing written in tmp/";
  EXPECT_FALSE(file_exists(dir.file("Result")));
  // A run elsewhere does not wait for it.
  ScratchDir other;
  write_file(other.file("in"), "one two\n");
  const RunResult elsewhere = chain(other, {"in"});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  ::close(fd);
  // Once the lock is free, the run goes ahead and leaves no lock file.
  const RunResult after = chain(dir, {"in"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "one 1\ntwo 1\n");
  EXPECT_EQ(vmtest::files_in(dir.file("tmp")).count(".verbamill.lock"), 0u);
}

TEST(ChainLinks, WorkFilesAreNeverOpenedThroughASymbolicLink) {
  // A link planted for any work file (or its partial name) is refused
  // before any work: never followed, replaced or removed.
  for (const char *threads : {"1", "4"}) {
    for (const char *link : {"_map.tmp", "_batch_r0_0.tmp", "_suffle_0.tmp", ".part._map.tmp",
                             "_map_3.tmp", "_run_r0_1_2.tmp"}) {
      ScratchDir dir;
      write_file(dir.file("in"), "alpha beta\n");
      write_file(dir.file("victim"), "precious\n");
      vmtest::make_dir(dir.file("tmp"));
      const std::string planted = dir.file(std::string("tmp/") + link);
      ASSERT_EQ(::symlink("../victim", planted.c_str()), 0);
      const RunResult r = chain(dir, {"-j", threads, "-r", "1", "in"});
      EXPECT_EQ(r.status, 1) << link << " -j " << threads;
      EXPECT_EQ(r.err, std::string("VerbamillChain: 'tmp/") + link +
                           "' is in the way of the run's work files: a symbolic link; remove it "
                           "or choose another work directory with -T\n")
          << link;
      EXPECT_EQ(read_file(dir.file("victim")), "precious\n") << link;
      struct stat st;
      ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << link;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
      EXPECT_EQ(vmtest::files_in(dir.file("tmp")).size(), 0u) << link << ": nothing written";
      EXPECT_FALSE(file_exists(dir.file("Result"))) << link;
    }
  }
}

TEST(ChainLinks, AWorkDirectoryThatIsALinkOrAFileIsRefused) {
  const struct {
    const char *label;
    bool link;
    std::string err;
  } cases[] = {
      {"link", true,
       "VerbamillChain: the work directory 'tmp' is a symbolic link; remove it or run "
       "elsewhere\n"},
      {"file", false, "VerbamillChain: the work directory 'tmp' is not a directory\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "alpha\n");
    vmtest::make_dir(dir.file("elsewhere"));
    if (c.link) {
      ASSERT_EQ(::symlink("elsewhere", dir.file("tmp").c_str()), 0);
    } else {
      write_file(dir.file("tmp"), "not a directory\n");
    }
    const RunResult r = chain(dir, {"in"});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(vmtest::lines_of(read_file(dir.file("elsewhere/_map.tmp"))).size(), 0u) << c.label;
    EXPECT_FALSE(file_exists(dir.file("Result"))) << c.label;
  }
}

TEST(ChainLinks, TheResultPathFollowsALinkAsOtherToolsOutputsDo) {
  ScratchDir dir;
  write_file(dir.file("in"), "alpha alpha\n");
  vmtest::make_dir(dir.file("out"));
  write_file(dir.file("out/real.txt"), "earlier 1\n");
  ::chmod(dir.file("out/real.txt").c_str(), 0600);
  ASSERT_EQ(::symlink("out/real.txt", dir.file("link.txt").c_str()), 0);
  const RunResult r = chain(dir, {"-o", "link.txt", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir.file("out/real.txt")), "alpha 2\n");
  ASSERT_EQ(::stat(dir.file("out/real.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the earlier result's mode is kept";
}

TEST(ChainOwnFiles, InputsAndResultsThatAreTheRunsWorkFilesAreRefused) {
  const struct {
    const char *label;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"result over a shuffle file it reads",
       {"-o", "tmp/_suffle_1.tmp", "-r", "2", "in"},
       "refusing to write the result to 'tmp/_suffle_1.tmp': it is this run's work file "
       "tmp/_suffle_1.tmp"},
      {"result over a shuffle file not made yet",
       {"-o", "tmp/_suffle_5.tmp", "in"},
       "refusing to write the result to 'tmp/_suffle_5.tmp': it is this run's work file "
       "tmp/_suffle_5.tmp"},
      {"result spelled another way",
       {"-o", "./tmp/../tmp/_batch_r0_0.tmp", "in"},
       "refusing to write the result to './tmp/../tmp/_batch_r0_0.tmp': it is this run's work "
       "file tmp/_batch_r0_0.tmp"},
      {"result through a link",
       {"-o", "to_map", "in"},
       "refusing to write the result to 'to_map': it is this run's work file tmp/_map.tmp"},
      {"the map file as input",
       {"tmp/_map.tmp"},
       "refusing to read 'tmp/_map.tmp': it is this run's work file tmp/_map.tmp"},
      {"a per-input map file as input",
       {"-m", "in", "tmp/_map_1.tmp"},
       "refusing to read 'tmp/_map_1.tmp': it is this run's work file tmp/_map_1.tmp"},
      {"a hard link to the map file",
       {"hard"},
       "refusing to read 'hard': it is this run's work file tmp/_map.tmp"},
      {"result over an unfinished work file",
       {"-o", "tmp/.part._map.tmp", "in"},
       "refusing to write the result to 'tmp/.part._map.tmp': it is this run's work file "
       "tmp/.part._map.tmp"},
      {"result over a file moved aside",
       {"-o", "tmp/.retired.3.0123456789abcdef", "in"},
       "refusing to write the result to 'tmp/.retired.3.0123456789abcdef': it is this run's work "
       "file tmp/.retired.3.0123456789abcdef"},
      {"result over an input",
       {"-o", "in", "in"},
       "refusing to write the result to 'in': it is the input 'in'"},
      {"result through a link to an input",
       {"-o", "to_in", "in"},
       "refusing to write the result to 'to_in': it is the input 'in'"},
      {"result over the name list",
       {"-o", "list", "--files0-from=list"},
       "refusing to write the result to 'list': it is the --files0-from list 'list'"},
      {"chart over the name list",
       {"--plot", "list.png", "--files0-from=list.png"},
       "refusing to draw the plot into 'list.png': it is the --files0-from list 'list.png'"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "alpha beta\n");
    write_file(dir.file("list"), std::string("in\0", 3));
    write_file(dir.file("list.png"), std::string("in\0", 3));
    vmtest::make_dir(dir.file("tmp"));
    const std::string earlier = "earlier 1\n";
    const char *const kept[] = {"tmp/_map.tmp",        "tmp/_map_1.tmp",     "tmp/_suffle_1.tmp",
                                "tmp/_batch_r0_0.tmp", "tmp/.part._map.tmp", "in"};
    for (const char *f : kept) write_file(dir.file(f), earlier);
    ASSERT_EQ(::link(dir.file("tmp/_map.tmp").c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(::symlink("tmp/_map.tmp", dir.file("to_map").c_str()), 0);
    ASSERT_EQ(::symlink("in", dir.file("to_in").c_str()), 0);
    const RunResult r = chain(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.label;
    EXPECT_EQ(r.err, "VerbamillChain: " + c.err + "\n") << c.label;
    for (const char *f : kept) {
      EXPECT_EQ(read_file(dir.file(f)), earlier) << c.label << ": " << f;
    }
    EXPECT_EQ(read_file(dir.file("list")), std::string("in\0", 3)) << c.label;
    EXPECT_EQ(read_file(dir.file("list.png")), std::string("in\0", 3)) << c.label;
    EXPECT_FALSE(file_exists(dir.file("Result"))) << c.label;
    EXPECT_FALSE(file_exists(dir.file("tmp/_suffle_5.tmp"))) << c.label;
  }
  // A map file of another kind of run is an ordinary input.
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_map_0.tmp"), "gamma 1\n");
  const RunResult r = chain(dir, {"tmp/_map_0.tmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "gamma 1\n");
}

TEST(ChainOwnFiles, VerbamillReducerRefusesAResultOverTheFilesItReads) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_suffle_0.tmp"), "a 1\n");
  write_file(dir.file("tmp/_suffle_1.tmp"), "b 1\n");
  const RunResult r = vmtest::run(kReducer, {"-r", "2", "-o", "tmp/_suffle_1.tmp"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "VerbamillReducer: refusing to write the result to 'tmp/_suffle_1.tmp': it is this "
            "run's input tmp/_suffle_1.tmp\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("tmp/_suffle_1.tmp")), "b 1\n");
}

// An input that is gone when the map opens it (ENOENT, checked before)
// ends the run with status 1: an errno status would be 2, the status of a
// bad command line.
TEST(ChainReadErrors, AnInputGoneBeforeTheMapIsAFailedRunNotAUsageError) {
  for (const char *threads : {"1", "4"}) {
    ScratchDir dir;
    write_file(dir.file("in"), "alpha beta alpha\n");
    vmtest::Fault fault;
    fault.call = "open";
    fault.err = "ENOENT";
    fault.path = "in";
    fault.exact = true;
    fault.nth = 2;  // the first open is the check of its first bytes
    fault.exe = "VerbamillChain";
    const std::string log = dir.file("faults.log");
    const RunResult r = chain(dir, {"-j", threads, "in"}, vmtest::fault_env(fault, log));
    EXPECT_EQ(r.status, 1) << threads;
    EXPECT_EQ(r.err, error_line("[Map:verbamill_map] Error opening mapper input file in\n",
                                "No such file or directory"))
        << threads;
    EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u) << threads;
    EXPECT_FALSE(file_exists(dir.file("Result/vm.txt"))) << threads;
  }
}

// A failed read ends the run with status 1, never its error code; the
// line names the step and the error.
TEST(ChainReadErrors, AFailedReadEndsTheRunWithStatus1NamingTheStepAndItsError) {
  ScratchDir dir;
  const RunResult r = chain(dir, {"/proc/self/mem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            error_line("[Map:map_process_file] Error reading mapper input file /proc/self/mem\n",
                       "Input/output error"));
  // Each stage's reader, made to fail by the fault library, names its step;
  // the first read of a named input is the check of its first bytes, which
  // refuses it before any work, as a named input that cannot be read is.
  const struct {
    const char *path;  // the file whose nth read fails
    int nth;
    std::string err;
  } cases[] = {
      {"in", 1, "VerbamillChain: cannot read 'in': Input/output error\n"},
      {"in", 2,
       error_line("[Map:map_process_file] Error reading mapper input file in\n",
                  "Input/output error")},
      {"_map.tmp", 1,
       error_line("[Suffle:read_line_map] Error reading map file.\n", "Input/output error")},
      {"_batch_r0_0.tmp", 1,
       error_line("[Suffle:read_line_batch] Error reading batch file.\n", "Input/output error")},
      {"_suffle_0.tmp", 1,
       error_line("[Reduce::reduce_process_file] Error reading reducer input file.\n",
                  "Input/output error")},
  };
  for (const char *threads : {"1", "4"}) {
    for (const auto &c : cases) {
      ScratchDir run_dir;
      write_file(run_dir.file("in"), "alpha beta alpha\n");
      vmtest::Fault fault;
      fault.call = "read";
      fault.err = "EIO";
      fault.path = c.path;
      fault.nth = c.nth;
      fault.exe = "VerbamillChain";
      const std::string log = run_dir.file("faults.log");
      const RunResult f = chain(run_dir, {"-j", threads, "in"}, vmtest::fault_env(fault, log));
      EXPECT_EQ(f.status, 1) << c.path << " -j " << threads;
      EXPECT_EQ(f.err, c.err) << c.path << " -j " << threads;
      EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u) << c.path;
      EXPECT_FALSE(file_exists(run_dir.file("Result/vm.txt"))) << c.path;
    }
  }
}

TEST(ChainOnceOnly, AFifoIsReadExactlyOnce) {
  for (const char *threads : {"1", "4"}) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    write_file(dir.file("in"), "beta\n");
    // The writer fills the FIFO once and goes away; a second open of it
    // would wait for ever (the test's time limit would end it).
    const RunResult r = vmtest::run(
        "/bin/sh",
        {"-c", "printf 'alpha beta alpha\\n' > fifo & exec \"$0\" -q -j \"$1\" -m fifo in", kChain,
         threads},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "alpha 2\nbeta 2\n") << threads;
    EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "alpha 1\nbeta 1\nalpha 1\n") << threads;
  }
  // A character device is read as it is.
  ScratchDir dir;
  const RunResult r = chain(dir, {"/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "");
}

TEST(ChainResult, AKilledRunLeavesTheEarlierResultAndNoPartialFile) {
  ScratchDir dir;
  write_file(dir.file("in"), "alpha\n");
  vmtest::make_dir(dir.file("Result"));
  write_file(dir.file("Result/vm.txt"), "earlier 1\n");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) _exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(kChain.c_str(), kChain.c_str(), "-q", "-j", "2", "in", "fifo",
            static_cast<char *>(nullptr));
    _exit(127);
  }
  // The run has opened its result before it waits for the FIFO's writer.
  const int writer = ::open(dir.file("fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "some words ", 11), 11);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(writer);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "earlier 1\n");
  const RunResult ls = vmtest::run("/bin/ls", {"-A", "Result"}, dir.path());
  EXPECT_EQ(ls.out, "vm.txt\n");
}

TEST(ChainResult, AFailedRunKeepsTheEarlierResult) {
  ScratchDir dir;
  write_file(dir.file("in"), "alpha beta\n");
  vmtest::make_dir(dir.file("Result"));
  write_file(dir.file("Result/vm.txt"), "earlier 1\n");
  vmtest::Fault fault;
  fault.call = "fsync";
  fault.err = "EIO";
  fault.exe = "VerbamillChain";
  const std::string log = dir.file("faults.log");
  const RunResult r = chain(dir, {"in"}, vmtest::fault_env(fault, log));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "VerbamillChain: cannot write the result './Result/vm.txt': Input/output error\n");
  EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u);
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "earlier 1\n");
  const RunResult ls = vmtest::run("/bin/ls", {"-A", "Result"}, dir.path());
  EXPECT_EQ(ls.out, "vm.txt\n");
}

TEST(ChainDescriptors, ClosedStandardOutputNeverTakesTheResult) {
  for (const std::string &program : {kChain, kReducer}) {
    ScratchDir dir;
    write_file(dir.file("in"), "alpha beta alpha\n");
    vmtest::make_dir(dir.file("Result"));
    if (program == kReducer) {
      vmtest::make_dir(dir.file("tmp"));
      write_file(dir.file("tmp/_suffle_0.tmp"), "alpha 1\nalpha 1\nbeta 1\n");
    }
    vmtest::Stdio stdio;
    stdio.out = vmtest::StdFd::kClosed;
    const std::vector<std::string> args = program == kChain
                                              ? std::vector<std::string>{"-o", "x", "in"}
                                              : std::vector<std::string>{"-o", "x"};
    const RunResult r = vmtest::run_with(program, args, dir.path(), {}, stdio);
    EXPECT_EQ(r.status, 0) << program << r.err;
    EXPECT_EQ(read_file(dir.file("x")), "alpha 2\nbeta 1\n") << program;
  }
}

TEST(ChainPlanning, AWordMoreFrequentThanOneMergeTakesIsCountedInPasses) {
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "33.6 million words take minutes under the sanitizers; the default build "
                  "runs this test";
#endif
  // One word more often than 128 batch files of 262144 hold: no number of
  // reducers keeps it within one merge, so all 16 are used and its
  // reducer's 129 batch files (of records "word 1") are merged in two runs
  // first, which are gone once the shuffle file is written.
  ScratchDir dir;
  {
    const std::string word = "a ";
    std::string text;
    const long long times = 128LL * 262144 + 1;
    text.reserve(static_cast<std::size_t>(times) * word.size() + 4);
    for (long long i = 0; i < times; ++i) text += word;
    text += "b\n";
    write_file(dir.file("in"), text);
  }
  const RunResult r = chain(dir, {"-q", "--no-combine", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "a 33554433\nb 1\n");
  int batch_129 = 0;
  for (int rd = 0; rd < 16; ++rd) {
    batch_129 += file_exists(dir.file("tmp/_batch_r" + std::to_string(rd) + "_128.tmp")) ? 1 : 0;
  }
  EXPECT_EQ(batch_129, 1);
  EXPECT_TRUE(file_exists(dir.file("tmp/_suffle_15.tmp")));
  if (DIR *const d = ::opendir(dir.file("tmp").c_str())) {
    while (const dirent *e = ::readdir(d)) {
      const std::string name = e->d_name;
      EXPECT_NE(name.rfind("_run_", 0), 0U) << name;
      EXPECT_EQ(name.find(".part."), std::string::npos) << name;
    }
    ::closedir(d);
  }
}

// Under a low descriptor limit (hard and soft), a reducer whose batch files
// do not fit one merge's descriptors is merged in passes: the result and
// the shuffle file are those of a run without the limit, and no run file
// is left. A limit too low for any merge is refused before the map.
TEST(ChainPlanning, ALowDescriptorLimitMergesInPassesAndGivesTheSameBytes) {
  std::string text;
  unsigned int seed = 1;
  for (int i = 0; i < 2'400'000; ++i) {  // ten batch files for one reducer
    seed = seed * 1103515245u + 12345u;
    text += 'w';
    for (unsigned int v = (seed >> 16) % 5000; v > 0; v /= 26)
      text += static_cast<char>('a' + v % 26);
    text += ' ';
  }
  ScratchDir free_dir;
  write_file(free_dir.file("in"), text);
  const RunResult want = chain(free_dir, {"-r", "1", "in"});
  ASSERT_EQ(want.status, 0) << want.err;
  const struct {
    const char *limit;
    int status;
    std::string err;
  } cases[] = {
      {"--nofile=30:30", 0, ""},
      {"--nofile=24:24", 0, ""},
      // Too low for any merge: refused before the map.
      {"--nofile=14:14", 1,
       "VerbamillChain: the limit of open files (ulimit -n 14) is too low: the run needs at "
       "least "},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), text);
    const RunResult r = vmtest::run(
        "/usr/bin/prlimit", {c.limit, kChain, "-q", "--color=always", "-j", "2", "-r", "1", "in"},
        dir.path());
    EXPECT_EQ(r.status, c.status) << c.limit;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.limit << ": " << r.err;
    if (c.status != 0) {
      EXPECT_FALSE(file_exists(dir.file("Result/vm.txt"))) << c.limit;
      EXPECT_FALSE(file_exists(dir.file("tmp/_map.tmp"))) << c.limit;
      continue;
    }
    EXPECT_TRUE(read_file(dir.file("Result/vm.txt")) == read_file(free_dir.file("Result/vm.txt")))
        << c.limit;
    EXPECT_TRUE(read_file(dir.file("tmp/_suffle_0.tmp")) ==
                read_file(free_dir.file("tmp/_suffle_0.tmp")))
        << c.limit;
    EXPECT_FALSE(file_exists(dir.file("tmp/_run_r0_0_0.tmp"))) << c.limit;
  }
}

TEST(ChainLocales, AMissingLocaleIsNamedAndTheRunGoesOnInC) {
  ScratchDir dir;
  write_file(dir.file("in"),
             "\xC3\x89"
             "cole \xC3\xA9"
             "cole\n");
  const RunResult r = chain(dir, {"in"}, {"LC_ALL=xx_NO.UTF-8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "VerbamillChain: warning: locale 'xx_NO.UTF-8' is not available; using 'C'\n");
  // The C locale does not lower-case the two bytes of É.
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")),
            "\xC3\x89"
            "cole 1\n\xC3\xA9"
            "cole 1\n");
}

TEST(ChainCollation, WordsThatCollateEqualStayApartInByteOrder) {
  // glibc collates every Hangul syllable as equal: they are different words.
  for (const char *threads : {"1", "3"}) {
    ScratchDir dir;
    write_file(dir.file("in"), "\xEA\xB0\x81 \xEA\xB0\x80 \xEA\xB0\x81 \xEA\xB0\x82\n");
    const RunResult r =
        chain(dir, {"-j", threads, "--letters=unicode", "in"}, {"LC_ALL=en_US.UTF-8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")),
              "\xEA\xB0\x80 1\n\xEA\xB0\x81 2\n\xEA\xB0\x82 1\n")
        << threads;
  }
  // The reducer adds up byte-identical words only.
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_suffle_0.tmp"), "\xEA\xB0\x81 1\n\xEA\xB0\x80 1\n");
  const RunResult r = vmtest::run(kReducer, {"-o", "out"}, dir.path(), {"LC_ALL=en_US.UTF-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("out")), "\xEA\xB0\x81 1\n\xEA\xB0\x80 1\n");
}

TEST(ChainMemory, RunsWithinAGigabyteOfAddressSpace) {
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
  ScratchDir dir;
  write_file(dir.file("in"), "alpha beta alpha\n");
  // ulimit -v 1000000, then the program.
  for (const char *args : {"--version", "-q -j 1 in", "-q -j 4 in"}) {
    const RunResult r = vmtest::run(
        "/bin/sh", {"-c", std::string("ulimit -v 1000000 && exec \"$0\" ") + args, kChain},
        dir.path());
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << args;
  }
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "alpha 2\nbeta 1\n");
  // Under 300 MB the default number of threads is what the limit leaves
  // room for, not every CPU's: an input of many map chunks is counted.
  std::string text;
  for (int i = 0; i < 400'000; ++i) text += i % 3 == 0 ? "alpha " : "beta ";
  write_file(dir.file("big"), text);
  const RunResult r = vmtest::run(
      "/bin/sh", {"-c", "ulimit -v 300000 && exec \"$0\" -q -o big.txt big", kChain}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("big.txt")), "alpha 133334\nbeta 266666\n");
}

}  // namespace
