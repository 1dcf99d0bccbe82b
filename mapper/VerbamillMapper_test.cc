// Tests of VerbamillMapper, run as the real program in scratch directories:
// argument checks, the work directory, the map file's records, the grep/tr
// children and their failures, inputs that are its own work files, closed
// or full standard descriptors, and faults injected into its system calls.

#include <signal.h>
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

const std::string kProgram = vmtest::bin_path("VerbamillMapper");
const std::string kExe = "VerbamillMapper";  // faults go to this process only

vmtest::RunResult mapper(const ScratchDir &dir, const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {}) {
  return vmtest::run(kProgram, args, dir.path(), env);
}

// Two inputs and what a run over both leaves.
const std::vector<std::pair<std::string, std::string>> kInputs = {{"in0", "The cat\nthe DOG\n"},
                                                                  {"in1", "one two"}};
const std::vector<std::string> kArgs = {"0", "tmp", "0", "in0", "in1"};
const std::string kRecords = "the 1\ncat 1\nthe 1\ndog 1\none 1\ntwo 1\n";
const std::string kCountLine = "[Verbamill:map] Processed 6 words.\n";

void write_inputs(const ScratchDir &dir) {
  for (const auto &[name, text] : kInputs) write_file(dir.file(name), text);
}

TEST(VerbamillMapper, RefusesBadArgumentsBeforeTouchingAnyFile) {
  const std::string usage =
      "Uso: " + kProgram + " <multi_map:0|1> <tmp_dir> <map_index> <input1> [input2 ...]\n";
  const std::string multi = "Error: multi_map debe ser 0 o 1.\n";
  const std::string index = "Error: map_index inválido.\n";
  ASSERT_EQ(index.size(), 28u);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"0", "tmp", "0"}, usage},
      {{"2", "tmp", "0", "in"}, multi},
      {{"-1", "tmp", "0", "in"}, multi},
      {{"5", "tmp", "-3", "in"}, multi},
      {{"0", "tmp", "-1", "in"}, index},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "word\n");
    const auto r = mapper(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("tmp"))) << c.err;
  }
}

TEST(VerbamillMapper, NumbersAreReadTheWayAtoiReadsThem) {
  static const struct {
    std::vector<std::string> args;
    const char *map_file;
  } cases[] = {
      {{"1x", "tmp", "2", "in"}, "tmp/_map_2.tmp"},
      {{"abc", "tmp", "3", "in"}, "tmp/_map_3.tmp"},
      {{" +1", "tmp", "abc", "in"}, "tmp/_map_0.tmp"},
      {{"0", "tmp", "7z", "in"}, "tmp/_map_7.tmp"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "word\n");
    const auto r = mapper(dir, c.args);
    EXPECT_EQ(r.status, 0) << c.map_file << r.err;
    EXPECT_EQ(read_file(dir.file(c.map_file)), "word 1\n") << c.map_file;
  }
}

TEST(VerbamillMapper, WorkDirectoryIsCreatedOrRefused) {
  {
    ScratchDir dir;  // missing: created with mode 0755 (less the umask)
    write_file(dir.file("in"), "a\n");
    const auto r = mapper(dir, {"0", "work", "0", "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(dir.file("work").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  }
  {
    ScratchDir dir;  // a regular file
    write_file(dir.file("in"), "a\n");
    write_file(dir.file("tmp"), "");
    const auto r = mapper(dir, {"0", "tmp", "0", "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mkdir/stat tmp_dir: Not a directory\n");
  }
  {
    ScratchDir dir;  // a missing parent
    write_file(dir.file("in"), "a\n");
    const auto r = mapper(dir, {"0", "no/tmp", "0", "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mkdir/stat tmp_dir: No such file or directory\n");
  }
  {
    ScratchDir dir;  // names that would not fit their 512-byte buffers
    write_file(dir.file("in"), "a\n");
    const std::string longdir(500, 'd');
    const auto r = mapper(dir, {"0", longdir, "0", "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "build_path tmp_dir: File name too long\n");
    EXPECT_FALSE(file_exists(dir.file(longdir)));
  }
}

TEST(VerbamillMapper, WritesOneRecordPerWordAndEndsWithStatus0) {
  static const struct {
    const char *label;
    std::vector<std::string> inputs;  // contents of in0, in1, ...
    std::string records;
    int words;
  } cases[] = {
      {"two lines", {"The cat\nthe DOG\n"}, "the 1\ncat 1\nthe 1\ndog 1\n", 4},
      {"two inputs appended", {"one two", "Three"}, "one 1\ntwo 1\nthree 1\n", 3},
      {"empty input", {""}, "", 0},
      {"no letters", {"123 ... 456\n"}, "", 0},
      {"empty among others", {"a", "", "b"}, "a 1\nb 1\n", 2},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("tmp"));
    write_file(dir.file("tmp/_map_0.tmp"), "old 1\n");
    std::vector<std::string> args = {"0", "tmp", "0"};
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      write_file(dir.file("in" + std::to_string(i)), c.inputs[i]);
      args.push_back("in" + std::to_string(i));
    }
    const auto r = mapper(dir, args);
    EXPECT_EQ(r.status, 0) << c.label << r.err;
    EXPECT_EQ(r.out, "[Verbamill:map] Processed " + std::to_string(c.words) + " words.\n")
        << c.label;
    EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), c.records) << c.label;
    EXPECT_FALSE(file_exists(dir.file("tmp/_norm_0.tmp"))) << c.label;
  }
}

TEST(VerbamillMapper, StatusIsZeroWhateverTheCount) {
  for (int words : {256, 257}) {
    ScratchDir dir;
    std::string text;
    for (int i = 0; i < words; ++i) text += "w\n";
    write_file(dir.file("in"), text);
    const auto r = mapper(dir, {"1", "tmp", "0", "in"});
    EXPECT_EQ(r.status, 0) << words;
    EXPECT_EQ(r.out, "[Verbamill:map] Processed " + std::to_string(words) + " words.\n");
  }
}

TEST(VerbamillMapper, SecondRunReplacesTheMapFile) {
  ScratchDir dir;
  write_file(dir.file("a"), "first");
  write_file(dir.file("b"), "second");
  EXPECT_EQ(mapper(dir, {"0", "tmp", "4", "a"}).status, 0);
  EXPECT_EQ(mapper(dir, {"0", "tmp", "4", "b"}).status, 0);
  EXPECT_EQ(read_file(dir.file("tmp/_map_4.tmp")), "second 1\n");
}

TEST(VerbamillMapper, FileNamedLikeAnOptionIsReadAsAFile) {
  ScratchDir dir;
  write_file(dir.file("-c"), "dash named\n");
  const auto r = mapper(dir, {"0", "tmp", "0", "-c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "dash 1\nnamed 1\n");
}

TEST(VerbamillMapper, LongestWordIs4095Bytes) {
  ScratchDir dir;
  const std::string w4095(4095, 'a'), w4096(4096, 'b');
  write_file(dir.file("ok"), w4095);
  auto r = mapper(dir, {"0", "tmp", "0", "ok"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), w4095 + " 1\n");

  write_file(dir.file("long"), "before\n" + w4096 + "\nafter\n");
  r = mapper(dir, {"0", "tmp", "1", "long"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "emit_map_file: Cannot allocate memory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("tmp/_map_1.tmp")), "before 1\n");
  EXPECT_FALSE(file_exists(dir.file("tmp/_norm_1.tmp")));
}

TEST(VerbamillMapper, MissingInputFailsAndLeavesTheNormalizedFile) {
  ScratchDir dir;
  write_file(dir.file("a"), "kept");
  const auto r = mapper(dir, {"0", "tmp", "0", "a", "missing", "a"});
  EXPECT_EQ(r.status, 1);
  const std::string tail = "extract_normalized_words: No child processes\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "kept 1\n");
  EXPECT_TRUE(file_exists(dir.file("tmp/_norm_0.tmp")));
}

TEST(VerbamillMapper, ToolFailuresFailTheInput) {
  // Each case puts stand-ins first on PATH: a tool that is missing, or one
  // that is killed by a signal.
  static const struct {
    const char *label;
    const char *grep;  // script body, or nullptr for the real grep
    const char *tr;    // script body, or nullptr for no tr at all
  } cases[] = {
      {"tr missing", nullptr, nullptr},
      {"grep killed", "kill -9 $$\n", "exec /usr/bin/tr \"$@\"\n"},
      {"tr killed", nullptr, "kill -9 $$\n"},
      {"grep fails", "exit 2\n", "exec /usr/bin/tr \"$@\"\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "word\n");
    vmtest::make_dir(dir.file("bin"));
    if (c.grep != nullptr) {
      vmtest::write_script(dir.file("bin/grep"), c.grep);
    } else {
      ASSERT_EQ(::symlink("/usr/bin/grep", dir.file("bin/grep").c_str()), 0);
    }
    if (c.tr != nullptr) vmtest::write_script(dir.file("bin/tr"), c.tr);
    const auto r = mapper(dir, {"0", "tmp", "0", "in"}, {"PATH=" + dir.file("bin")});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, "extract_normalized_words: No child processes\n") << c.label;
    EXPECT_FALSE(file_exists(dir.file("tmp/_map_0.tmp"))) << c.label;
  }
}

TEST(VerbamillMapper, FailedSecondForkStopsTheGrepAlreadyStarted) {
  // The stand-in grep would sleep for a minute. When the mapper cannot start
  // tr it must stop the grep it already started and wait for it. A child it
  // left behind, running or unreaped, becomes this test's child when the
  // mapper ends, and is found (and killed) at once: the test never waits for
  // the sleep.
  ScratchDir dir;
  write_file(dir.file("in"), "word\n");
  vmtest::make_dir(dir.file("bin"));
  vmtest::write_script(dir.file("bin/grep"), "exec sleep 60\n");
  const std::string log = dir.file("faults.log");
  auto env = vmtest::fault_env({.call = "fork", .nth = 2, .err = "EAGAIN", .exe = kExe}, log);
  env.push_back("PATH=" + dir.file("bin") + ":/usr/bin:/bin");
  vmtest::ScopedSubreaper reaper;
  const auto r = mapper(dir, {"0", "tmp", "0", "in"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "extract_normalized_words: Resource temporarily unavailable\n");
  // The first fork, the grep's, was made; the second failed.
  EXPECT_EQ(vmtest::fault_log_lines(log), (std::vector<std::string>{"fork - EAGAIN"}));
  EXPECT_EQ(reaper.leftovers(), std::vector<int>{}) << "the grep child was left behind";
}

TEST(VerbamillMapper, RefusesAnInputThatIsOneOfItsWorkFiles) {
  // Each case: what exists before the run, the arguments, the work file named.
  static const struct {
    const char *label;
    bool map_exists;         // tmp/_map_0.tmp holds "old 1"
    const char *link;        // a hard link "link" to it, or a symbolic link
    const char *symlink_to;  // "sym" pointing there (may not exist yet)
    std::vector<std::string> args;
    const char *input;
    const char *work;
  } cases[] = {
      {"the map file itself",
       true,
       nullptr,
       nullptr,
       {"0", "tmp", "0", "tmp/_map_0.tmp"},
       "tmp/_map_0.tmp",
       "tmp/_map_0.tmp"},
      {"a hard link to it",
       true,
       "link",
       nullptr,
       {"0", "tmp", "0", "in0", "link"},
       "link",
       "tmp/_map_0.tmp"},
      {"another spelling",
       true,
       nullptr,
       nullptr,
       {"0", "tmp", "0", "./tmp/../tmp//_map_0.tmp"},
       "./tmp/../tmp//_map_0.tmp",
       "tmp/_map_0.tmp"},
      {"a symbolic link to it",
       true,
       nullptr,
       "tmp/_map_0.tmp",
       {"0", "tmp", "0", "sym"},
       "sym",
       "tmp/_map_0.tmp"},
      {"the map file of this run, not yet there",
       false,
       nullptr,
       nullptr,
       {"0", "tmp", "0", "in0", "tmp/_map_0.tmp"},
       "tmp/_map_0.tmp",
       "tmp/_map_0.tmp"},
      {"a link to the map file, not yet there",
       false,
       nullptr,
       "tmp/_map_0.tmp",
       {"0", "tmp", "0", "in0", "sym"},
       "sym",
       "tmp/_map_0.tmp"},
      {"the normalized file",
       false,
       nullptr,
       nullptr,
       {"0", "tmp", "0", "tmp/_norm_0.tmp"},
       "tmp/_norm_0.tmp",
       "tmp/_norm_0.tmp"},
      {"the work directory spelled another way",
       false,
       nullptr,
       nullptr,
       {"1", "./work", "3", "work/_norm_3.tmp"},
       "work/_norm_3.tmp",
       "./work/_norm_3.tmp"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_inputs(dir);
    if (c.map_exists) {
      vmtest::make_dir(dir.file("tmp"));
      write_file(dir.file("tmp/_map_0.tmp"), "old 1\n");
    }
    if (c.link != nullptr) {
      ASSERT_EQ(::link(dir.file("tmp/_map_0.tmp").c_str(), dir.file(c.link).c_str()), 0);
    }
    if (c.symlink_to != nullptr) {
      ASSERT_EQ(::symlink(c.symlink_to, dir.file("sym").c_str()), 0);
    }
    const auto r = mapper(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.label;
    EXPECT_EQ(r.err, std::string("VerbamillMapper: refusing to read '") + c.input +
                         "': it is one of this run's work files (" + c.work + ")\n")
        << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    if (c.map_exists) {
      EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "old 1\n") << c.label;
    } else {
      EXPECT_FALSE(file_exists(dir.file("tmp"))) << c.label;
      EXPECT_FALSE(file_exists(dir.file("work"))) << c.label;
    }
  }
  // The map file of another index is an input like any other.
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_map_1.tmp"), "old 1\n");
  const auto r = mapper(dir, {"0", "tmp", "0", "tmp/_map_1.tmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "old 1\n");
}

TEST(VerbamillMapper, ClosedStandardDescriptorsTakeNoneOfItsFiles) {
  // A closed descriptor is opened on /dev/null first, so that no pipe or
  // file of the run gets its number: the run is as usual, and what would
  // have gone to a closed descriptor is lost.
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
    write_inputs(dir);
    const auto r = vmtest::run_with(kProgram, kArgs, dir.path(), {}, c.stdio);
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.out, c.out_seen ? kCountLine : "") << c.label;
    EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), kRecords) << c.label;
    EXPECT_FALSE(file_exists(dir.file("tmp/_norm_0.tmp"))) << c.label;
  }
}

TEST(VerbamillMapper, CountLineThatCannotBeWrittenFailsTheRun) {
  ScratchDir dir;
  write_inputs(dir);
  const auto r = vmtest::run_with(kProgram, kArgs, dir.path(), {}, {.out = StdFd::kDevFull});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write standard output: No space left on device\n");
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), kRecords);
}

TEST(VerbamillMapper, FailedReadsAndWritesAreNamedInterruptedOnesRetried) {
  static const struct {
    Fault fault;
    int status;
    std::string err;
    std::string records;
  } cases[] = {
      {{.call = "read", .err = "EIO", .path = "_norm_"},
       1,
       "emit_map_file: Input/output error\n",
       ""},
      {{.call = "read", .times = 0, .err = "EIO", .path = "_norm_"},
       1,
       "emit_map_file: Input/output error\n",
       ""},
      {{.call = "read", .nth = 3, .err = "EIO", .path = "_norm_"},
       1,
       "emit_map_file: Input/output error\n",
       "the 1\ncat 1\nthe 1\ndog 1\n"},
      {{.call = "write", .nth = 2, .err = "ENOSPC", .path = "_map_"},
       1,
       "emit_map_file: No space left on device\n",
       "the 1\ncat 1\nthe 1\ndog 1\n"},
      {{.call = "close", .err = "EIO", .path = "_map_"},
       1,
       "emit_map_file: Input/output error\n",
       "the 1\ncat 1\nthe 1\ndog 1\n"},
      {{.call = "read", .nth = 1, .err = "EINTR", .path = "_norm_"}, 0, "", kRecords},
      {{.call = "write", .nth = 1, .err = "EINTR", .path = "_map_"}, 0, "", kRecords},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_inputs(dir);
    const std::string log = dir.file("faults.log");
    Fault fault = c.fault;
    fault.exe = kExe;
    const auto r = mapper(dir, kArgs, vmtest::fault_env(fault, log));
    const std::string label = fault.call + " " + fault.err + " nth " + std::to_string(fault.nth);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, c.status == 0 ? kCountLine : "") << label;
    EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), c.records) << label;
    EXPECT_FALSE(vmtest::fault_log_lines(log).empty()) << label << ": the fault did not fire";
  }
}

TEST(VerbamillMapper, WriteCutShortByAFullFileLeavesWholeRecords) {
  // A file size limit lets only some of the second input's records in (the
  // write is cut short, and the next one fails): the map file is cut back to
  // the first input's records.
  ScratchDir dir;
  std::string first, second, first_records;
  for (int i = 0; i < 50; ++i) {
    first += "abcd\n";
    second += "efgh\n";
    first_records += "abcd 1\n";
  }
  write_file(dir.file("in0"), first);
  write_file(dir.file("in1"), second);
  const auto r = vmtest::run("/bin/sh",
                             {"-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\"", kProgram, "0",
                              "tmp", "0", "in0", "in1"},
                             dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "emit_map_file: File too large\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), first_records);
}

TEST(VerbamillMapper, EveryInjectedFaultGivesTheRightMapOrAReportedFailure) {
  // Faults go to the mapper's own process and its children before they
  // start grep or tr (VMFAULT_EXE); the tools themselves inherit the preload,
  // but get no faults: their failures are theirs to report, and the tests of
  // failing tools above cover how the mapper takes them. The mapper makes no
  // fsync or rename. For each case the nth call of the class fails, for
  // n = 1, 2, ... until no call is left to fail, so every call is reached.
  // The run must then give exactly the map of a clean run, or end with
  // status 1, one line on standard error, and a map file that holds a
  // prefix of the right records, whole.
  constexpr int kMaxNth = 32;
  static const struct {
    Fault fault;
    bool survives;  // the run must give the right result
  } cases[] = {
      {{.call = "open", .err = "EIO"}, false},
      {{.call = "open", .err = "ENOSPC"}, false},
      {{.call = "open", .err = "EINTR"}, true},
      {{.call = "read", .err = "EIO"}, false},
      {{.call = "read", .err = "ENOSPC"}, false},
      {{.call = "read", .err = "EINTR"}, true},
      {{.call = "read", .shortio = true}, true},
      {{.call = "read", .times = 0, .shortio = true}, true},
      {{.call = "write", .err = "EIO"}, false},
      {{.call = "write", .err = "ENOSPC"}, false},
      {{.call = "write", .err = "EINTR"}, true},
      {{.call = "write", .shortio = true}, true},
      {{.call = "write", .times = 0, .shortio = true}, true},
      {{.call = "write", .err = "EIO", .stdio = true}, false},
      {{.call = "write", .err = "ENOSPC", .stdio = true}, false},
      {{.call = "write", .err = "EINTR", .stdio = true}, true},
      {{.call = "write", .shortio = true, .stdio = true}, true},
      {{.call = "close", .err = "EIO"}, false},
      {{.call = "close", .err = "ENOSPC"}, false},
      {{.call = "close", .err = "EINTR"}, true},
      {{.call = "fork", .err = "EIO"}, false},
      {{.call = "fork", .err = "ENOSPC"}, false},
      {{.call = "fork", .err = "EAGAIN"}, false},
      {{.call = "fork", .err = "EINTR"}, true},
  };
  for (const auto &c : cases) {
    const std::string label = c.fault.call + " " + (c.fault.shortio ? "short" : c.fault.err) +
                              (c.fault.times == 0 ? " from the nth on" : "") +
                              (c.fault.stdio ? " with stdio" : "");
    const std::size_t fired = vmtest::run_fault_nths(label, kMaxNth, false, [&](int nth) {
      ScratchDir dir;
      write_inputs(dir);
      const std::string log = dir.file("faults.log");
      Fault fault = c.fault;
      fault.nth = nth;
      fault.exe = kExe;
      const auto r = mapper(dir, kArgs, vmtest::fault_env(fault, log));
      const std::string where = label + ", nth " + std::to_string(nth);
      const std::string map = read_file(dir.file("tmp/_map_0.tmp"));
      if (r.status == 0 || c.survives) {
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(r.err, "") << where;
        EXPECT_EQ(r.out, kCountLine) << where;
        EXPECT_EQ(map, kRecords) << where;
      } else {
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << where << ": " << r.err;
        EXPECT_EQ(r.err.back(), '\n') << where;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(kRecords.substr(0, map.size()), map) << where;
        EXPECT_TRUE(map.empty() || map.back() == '\n') << where << ": " << map;
      }
      return vmtest::fault_log_lines(log).size();
    });
    EXPECT_GT(fired, 0u) << label << ": the mapper made no such call";
  }
}

}  // namespace

namespace {

TEST(VerbamillMapper, WorkFilesAreNeverOpenedThroughALink) {
  // (A link in place of the normalized file stops tr's set-up in the child;
  // the run then fails as any failed extraction does.)
  const struct {
    const char *planted;
    const char *err;
  } cases[] = {
      {"tmp/_map_0.tmp", "emit_map_file: Too many levels of symbolic links\n"},
      {"tmp/_norm_0.tmp", "extract_normalized_words: No child processes\n"},
  };
  for (const auto &c : cases) {
    const char *const planted = c.planted;
    ScratchDir dir;
    write_file(dir.file("in0"), "word\n");
    write_file(dir.file("victim"), "precious\n");
    vmtest::make_dir(dir.file("tmp"));
    ASSERT_EQ(::symlink("../victim", dir.file(planted).c_str()), 0);
    const auto r = mapper(dir, {"0", "tmp", "0", "in0"});
    EXPECT_EQ(r.status, 1) << planted;
    EXPECT_EQ(r.err, c.err) << planted;
    EXPECT_EQ(read_file(dir.file("victim")), "precious\n") << planted;
  }
}

}  // namespace
