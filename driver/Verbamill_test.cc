// Tests of Verbamill, run as the real program in scratch directories with the
// real tools, or with stand-ins placed first on PATH; also with inputs that
// are its own work files, closed or full standard descriptors, and faults
// injected into its system calls.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::Fault;
using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::StdFd;
using vmtest::write_file;

const std::string kProgram = vmtest::bin_path("Verbamill");
const std::string kSuccess = "[Verbamill:verbamill] Verbamill completed successfully.\n";
const char *const kWorkFiles[] = {"tmp1.txt", "tmp2.txt", "tmp3.txt", "tmp4.txt", "result.txt"};

// A bin/ directory in dir with links to the real tools named in `real` and
// scripts for the stand-ins (name, body).
std::string tool_dir(const ScratchDir &dir, const std::vector<std::string> &real,
                     const std::vector<std::pair<std::string, std::string>> &fake = {}) {
  vmtest::make_dir(dir.file("bin"));
  for (const auto &t : real) {
    const std::string target = "/usr/bin/" + t;
    EXPECT_EQ(::symlink(target.c_str(), dir.file("bin/" + t).c_str()), 0) << t;
  }
  for (const auto &[name, body] : fake) vmtest::write_script(dir.file("bin/" + name), body);
  return "PATH=" + dir.file("bin");
}

// "  2 b" as uniq -c writes it: the count and the word.
std::vector<std::pair<int, std::string>> ranked(const std::string &text) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto &line : lines_of(text)) {
    const auto start = line.find_first_not_of(' ');
    const auto space = line.find(' ', start);
    out.emplace_back(std::stoi(line.substr(start, space - start)), line.substr(space + 1));
  }
  return out;
}

TEST(Verbamill, UsageWithoutInputStartsNothing) {
  ScratchDir dir;
  const auto r = vmtest::run(kProgram, {}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Uso: " + kProgram + " <input_file1> [input_file2 ...]\n");
  EXPECT_EQ(r.out, "");
  for (const char *f : kWorkFiles) EXPECT_FALSE(file_exists(dir.file(f))) << f;
}

TEST(Verbamill, RunsTheFiveStagesAndRanksTheCounts) {
  ScratchDir dir;
  write_file(dir.file("in"), "b a B\n");
  const auto r = vmtest::run(kProgram, {"in"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  static const char *const kCreated[] = {
      "[Verbamill:map] Created grep process ", "[Verbamill:map] Created tr process ",
      "[Verbamill:suffle] Created sort process ", "[Verbamill:reduce] Created uniq process ",
      "[Verbamill:reduce] Created sort process "};
  ASSERT_EQ(lines.size(), 6u) << r.out;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].rfind(kCreated[i], 0), 0u) << lines[i];
    const std::string pid = lines[i].substr(std::string(kCreated[i]).size());
    EXPECT_GT(std::stoi(pid), 0) << lines[i];
    EXPECT_EQ(pid.back(), '.');
  }
  EXPECT_EQ(lines[5] + "\n", kSuccess);
  EXPECT_EQ(ranked(read_file(dir.file("result.txt"))),
            (std::vector<std::pair<int, std::string>>{{2, "b"}, {1, "a"}}));
}

TEST(Verbamill, GrepGetsDashHOnlyForSeveralInputsAndTheNamesAfterDashDash) {
  static const struct {
    std::vector<std::string> inputs;
    std::string args;
  } cases[] = {
      {{"a"}, "-oE\n[[:alpha:]]+\n--\na\n"},
      {{"a", "b"}, "-h\n-oE\n[[:alpha:]]+\n--\na\nb\n"},
      {{"-c"}, "-oE\n[[:alpha:]]+\n--\n-c\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    for (const auto &in : c.inputs) write_file(dir.file(in), "Word word\n");
    const std::string path =
        tool_dir(dir, {"tr", "sort", "uniq"},
                 {{"grep", "printf '%s\\n' \"$@\" > args.txt\nexec /usr/bin/grep \"$@\"\n"}});
    const auto r = vmtest::run(kProgram, c.inputs, dir.path(), {path});
    EXPECT_EQ(r.status, 0) << c.args << r.err;
    EXPECT_EQ(read_file(dir.file("args.txt")), c.args);
    EXPECT_EQ(
        ranked(read_file(dir.file("result.txt"))),
        (std::vector<std::pair<int, std::string>>{{2 * static_cast<int>(c.inputs.size()), "word"}}))
        << c.args;
  }
}

TEST(Verbamill, InputsWithoutLettersGiveAnEmptyResult) {
  ScratchDir dir;
  write_file(dir.file("digits"), "123 456\n");
  write_file(dir.file("empty"), "");
  write_file(dir.file("result.txt"), "old\n");
  const auto r = vmtest::run(kProgram, {"digits", "empty"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - kSuccess.size()), kSuccess);
  for (const char *f : kWorkFiles) EXPECT_EQ(read_file(dir.file(f)), "") << f;
}

TEST(Verbamill, SecondRunOverwritesAllFiveFiles) {
  ScratchDir dir;
  write_file(dir.file("in"), "alpha beta\n");
  ASSERT_EQ(vmtest::run(kProgram, {"in"}, dir.path()).status, 0);
  write_file(dir.file("in"), "gamma\n");
  ASSERT_EQ(vmtest::run(kProgram, {"in"}, dir.path()).status, 0);
  static const struct {
    const char *file;
    const char *content;
  } expected[] = {{"tmp1.txt", "gamma\n"}, {"tmp2.txt", "gamma\n"}, {"tmp3.txt", "gamma\n"}};
  for (const auto &e : expected) EXPECT_EQ(read_file(dir.file(e.file)), e.content) << e.file;
  EXPECT_EQ(ranked(read_file(dir.file("tmp4.txt"))),
            (std::vector<std::pair<int, std::string>>{{1, "gamma"}}));
  EXPECT_EQ(ranked(read_file(dir.file("result.txt"))),
            (std::vector<std::pair<int, std::string>>{{1, "gamma"}}));
}

TEST(Verbamill, StageFailuresEndWithStatus1AndLeaveLaterFilesUntouched) {
  static const struct {
    const char *label;
    std::vector<std::string> real;                          // tools linked
    std::vector<std::pair<std::string, std::string>> fake;  // stand-ins
    bool tmp1_is_dir;
    std::vector<std::string> inputs;
    std::string err;
    int started;  // progress lines before the failure
  } cases[] = {
      {"missing input among several",
       {"grep", "tr", "sort", "uniq"},
       {},
       false,
       {"good", "missing", "good"},
       "[Verbamill:map] Error in grep (non-zero exit status).\n",
       1},
      {"tool missing",
       {"grep", "tr", "sort"},
       {},
       false,
       {"good"},
       "uniq: No such file or directory\n"
       "[Verbamill:reduce] Error in uniq (non-zero exit status).\n",
       4},
      {"tmp1.txt cannot be opened",
       {"grep", "tr", "sort", "uniq"},
       {},
       true,
       {"good"},
       "redirect output: Is a directory\n"
       "[Verbamill:map] Error in grep (non-zero exit status).\n",
       1},
      {"tool killed",
       {"grep", "tr", "uniq"},
       {{"sort", "kill -9 $$\n"}},
       false,
       {"good"},
       "[Verbamill:suffle] Error in sort (terminated by signal).\n",
       3},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("good"), "some words\n");
    if (c.tmp1_is_dir) vmtest::make_dir(dir.file("tmp1.txt"));
    const std::string path = tool_dir(dir, c.real, c.fake);
    const auto r = vmtest::run(kProgram, c.inputs, dir.path(), {path});
    EXPECT_EQ(r.status, 1) << c.label;
    // grep's own complaint about a missing file may come first.
    ASSERT_GE(r.err.size(), c.err.size()) << c.label;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << c.label << r.err;
    EXPECT_EQ(static_cast<int>(lines_of(r.out).size()), c.started) << c.label << r.out;
    EXPECT_EQ(r.out.find("completed successfully"), std::string::npos) << c.label;
    for (int i = c.started; i < 5; ++i) {
      EXPECT_FALSE(file_exists(dir.file(kWorkFiles[i]))) << c.label << " " << kWorkFiles[i];
    }
  }
}

// The input of the runs below, and the files and output of a clean run.
const std::string kInputText = "b a B\nc b\n";

struct CleanRun {
  std::vector<std::string> files;  // contents of kWorkFiles
};

// The work files a run over kInputText leaves, from a clean run in a
// scratch directory of its own (the tools' order depends on their locale).
const CleanRun &clean_run() {
  static const CleanRun run = [] {
    ScratchDir dir;
    write_file(dir.file("in"), kInputText);
    const auto r = vmtest::run(kProgram, {"in"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    CleanRun clean;
    for (const char *f : kWorkFiles) clean.files.push_back(read_file(dir.file(f)));
    return clean;
  }();
  return run;
}

// Standard output without the pids: each "Created" line up to "process".
std::vector<std::string> progress_without_pids(const std::string &out) {
  std::vector<std::string> lines = lines_of(out);
  for (std::string &line : lines) {
    const auto at = line.find(" process ");
    if (at != std::string::npos) line = line.substr(0, at + 8);
  }
  return lines;
}

const std::vector<std::string> kProgress = {
    "[Verbamill:map] Created grep process",
    "[Verbamill:map] Created tr process",
    "[Verbamill:suffle] Created sort process",
    "[Verbamill:reduce] Created uniq process",
    "[Verbamill:reduce] Created sort process",
    "[Verbamill:verbamill] Verbamill completed successfully."};

TEST(Verbamill, RefusesAnInputThatIsOneOfItsWorkFiles) {
  // Every work file exists before the run and must be untouched after it.
  static const struct {
    const char *label;
    std::vector<std::string> inputs;
    const char *refused;  // the input named in the message
    const char *work;     // the work file it is
  } cases[] = {
      {"tmp1.txt", {"tmp1.txt"}, "tmp1.txt", "tmp1.txt"},
      {"tmp2.txt after a good input", {"in", "tmp2.txt"}, "tmp2.txt", "tmp2.txt"},
      {"tmp3.txt", {"tmp3.txt", "in"}, "tmp3.txt", "tmp3.txt"},
      {"tmp4.txt", {"tmp4.txt"}, "tmp4.txt", "tmp4.txt"},
      {"result.txt", {"result.txt"}, "result.txt", "result.txt"},
      {"a hard link", {"link"}, "link", "tmp3.txt"},
      {"a symbolic link", {"sym"}, "sym", "tmp4.txt"},
      {"another spelling", {"./sub/../result.txt"}, "./sub/../result.txt", "result.txt"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), kInputText);
    for (const char *f : kWorkFiles) write_file(dir.file(f), std::string(f) + " before\n");
    ASSERT_EQ(::link(dir.file("tmp3.txt").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("tmp4.txt", dir.file("sym").c_str()), 0);
    vmtest::make_dir(dir.file("sub"));
    const auto r = vmtest::run(kProgram, c.inputs, dir.path());
    EXPECT_EQ(r.status, 2) << c.label;
    EXPECT_EQ(r.err, std::string("Verbamill: refusing to read '") + c.refused +
                         "': it is one of this run's work files (" + c.work + ")\n")
        << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    for (const char *f : kWorkFiles) {
      EXPECT_EQ(read_file(dir.file(f)), std::string(f) + " before\n") << c.label << ": " << f;
    }
  }
}

TEST(Verbamill, ClosedStandardDescriptorsTakeNoneOfItsFiles) {
  // A closed descriptor is opened on /dev/null first, so that no work file
  // gets its number in the driver or its children.
  static const struct {
    const char *label;
    vmtest::Stdio stdio;
    bool out_seen;
  } cases[] = {
      {"standard input closed", {.in = StdFd::kClosed}, true},
      {"standard output closed", {.out = StdFd::kClosed}, false},
      {"standard error closed", {.err = StdFd::kClosed}, true},
      {"all three closed", {StdFd::kClosed, StdFd::kClosed, StdFd::kClosed}, false},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), kInputText);
    const auto r = vmtest::run_with(kProgram, {"in"}, dir.path(), {}, c.stdio);
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(progress_without_pids(r.out), c.out_seen ? kProgress : std::vector<std::string>{})
        << c.label;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(read_file(dir.file(kWorkFiles[i])), clean_run().files[i])
          << c.label << ": " << kWorkFiles[i];
    }
  }
}

TEST(Verbamill, ProgressThatCannotBeWrittenEndsTheRunAfterItsStage) {
  // The first progress line fails: grep, already started, is waited for,
  // and no later stage starts.
  ScratchDir dir;
  write_file(dir.file("in"), kInputText);
  const auto r = vmtest::run_with(kProgram, {"in"}, dir.path(), {}, {.out = StdFd::kDevFull});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write standard output: No space left on device\n");
  EXPECT_EQ(read_file(dir.file("tmp1.txt")), clean_run().files[0]);
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(file_exists(dir.file(kWorkFiles[i]))) << kWorkFiles[i];
}

TEST(Verbamill, EveryInjectedFaultGivesTheRightResultOrAReportedFailure) {
  // Faults go to the driver's own process and to its children until they
  // start a tool (VMFAULT_EXE); the tools inherit the preload but get no
  // faults: their failures are theirs to report, and the stage failure tests
  // above cover how the driver takes them. The driver itself reads nothing,
  // writes only to standard output and error (so the write cases count
  // those), and makes no fsync or rename. For each case the nth call of the
  // class fails, for n = 1, 2, ... until no call is left to fail. The run
  // must then give exactly the files of a clean run, or end with status 1
  // and a message on standard error, leaving no result.txt but the right
  // one.
  constexpr int kMaxNth = 32;
  static const struct {
    Fault fault;
    bool used;      // the driver makes such calls
    bool survives;  // the run must give the right result
  } cases[] = {
      {{.call = "open", .err = "EIO"}, true, false},
      {{.call = "open", .err = "ENOSPC"}, true, false},
      {{.call = "open", .err = "EINTR"}, true, true},
      {{.call = "read", .err = "EIO", .stdio = true}, false, true},
      {{.call = "read", .err = "ENOSPC", .stdio = true}, false, true},
      {{.call = "read", .err = "EINTR", .stdio = true}, false, true},
      {{.call = "read", .shortio = true, .stdio = true}, false, true},
      {{.call = "write", .err = "EIO", .stdio = true}, true, false},
      {{.call = "write", .err = "ENOSPC", .stdio = true}, true, false},
      {{.call = "write", .err = "EINTR", .stdio = true}, true, true},
      {{.call = "write", .shortio = true, .stdio = true}, true, true},
      {{.call = "write", .times = 0, .shortio = true, .stdio = true}, true, true},
      {{.call = "close", .err = "EIO"}, true, true},
      {{.call = "close", .err = "ENOSPC"}, true, true},
      {{.call = "close", .err = "EINTR"}, true, true},
      {{.call = "fork", .err = "EIO"}, true, false},
      {{.call = "fork", .err = "ENOSPC"}, true, false},
      {{.call = "fork", .err = "EAGAIN"}, true, false},
      {{.call = "fork", .err = "EINTR"}, true, true},
  };
  const CleanRun &clean = clean_run();
  ASSERT_EQ(ranked(clean.files[4]),
            (std::vector<std::pair<int, std::string>>{{3, "b"}, {1, "c"}, {1, "a"}}));
  for (const auto &c : cases) {
    const std::string label = c.fault.call + " " + (c.fault.shortio ? "short" : c.fault.err) +
                              (c.fault.times == 0 ? " from the nth on" : "");
    const std::size_t fired = vmtest::run_fault_nths(label, kMaxNth, false, [&](int nth) {
      ScratchDir dir;
      write_file(dir.file("in"), kInputText);
      const std::string log = dir.file("faults.log");
      Fault fault = c.fault;
      fault.nth = nth;
      fault.exe = "Verbamill";
      const auto r = vmtest::run(kProgram, {"in"}, dir.path(), vmtest::fault_env(fault, log));
      const std::string where = label + ", nth " + std::to_string(nth);
      if (r.status == 0 || c.survives) {
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(r.err, "") << where;
        EXPECT_EQ(progress_without_pids(r.out), kProgress) << where;
        for (int i = 0; i < 5; ++i) {
          EXPECT_EQ(read_file(dir.file(kWorkFiles[i])), clean.files[i])
              << where << ": " << kWorkFiles[i];
        }
      } else {
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_NE(r.err, "") << where;
        EXPECT_EQ(r.err.back(), '\n') << where;
        EXPECT_EQ(r.out.find("completed successfully"), std::string::npos) << where;
        if (file_exists(dir.file("result.txt"))) {
          EXPECT_EQ(read_file(dir.file("result.txt")), clean.files[4]) << where;
        }
      }
      return vmtest::fault_log_lines(log).size();
    });
    if (c.used) {
      EXPECT_GT(fired, 0u) << label << ": the driver made no such call";
    } else {
      EXPECT_EQ(fired, 0u) << label << ": the driver made such a call";
    }
  }
}

}  // namespace

namespace {

TEST(Verbamill, WorkFilesAreNeverOpenedThroughALink) {
  for (const char *planted : {"tmp1.txt", "result.txt"}) {
    ScratchDir dir;
    write_file(dir.file("in"), "b a b\n");
    write_file(dir.file("victim"), "precious\n");
    ASSERT_EQ(::symlink("victim", dir.file(planted).c_str()), 0);
    const auto r = vmtest::run(kProgram, {"in"}, dir.path());
    EXPECT_EQ(r.status, 1) << planted;
    EXPECT_NE(r.err.find("redirect output: Too many levels of symbolic links"), std::string::npos)
        << planted << ": " << r.err;
    EXPECT_EQ(read_file(dir.file("victim")), "precious\n") << planted;
  }
}

}  // namespace
