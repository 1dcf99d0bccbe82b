// Tests of VerbamillMapper, run as the real program in scratch directories:
// argument checks, the work directory, the map file's records, the grep/tr
// children and their failures, the map file of another index as an input,
// two runs at once, and faults injected into its reads, writes and renames.
// The cases it shares with Verbamill (standard descriptors, unreadable
// inputs, "-", inputs that are its own work files, links, a signal ignored
// at start, signals that end it at chosen points, the fault table) are in
// reducer/SeedPrograms_test.cc.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
// The map file an earlier run left.
const std::string kEarlierMap = "old 1\n";

using Files = std::map<std::string, std::string>;

// The files of the work directory dir/tmp: with only the map file and
// kEarlierMap in it when map is "".
Files map_dir_with(const std::string &map = kEarlierMap) { return Files{{"_map_0.tmp", map}}; }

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
    // The map file, made under its partial name and renamed, has the mode
    // of a new file.
    ASSERT_EQ(::stat(dir.file("work/_map_0.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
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

TEST(VerbamillMapper, WordsAreCutTo4095Bytes) {
  // A word (a line of the normalized file) keeps its first 4095 bytes; the
  // rest of it is dropped, and the run goes on.
  const std::string w4095(4095, 'a');
  static const struct {
    const char *label;
    std::string text;
    std::string records;
    int words;
  } cases[] = {
      {"4095 bytes", w4095, w4095 + " 1\n", 1},
      {"4096 bytes among others", "before\n" + std::string(4096, 'b') + "\nafter\n",
       "before 1\n" + std::string(4095, 'b') + " 1\nafter 1\n", 3},
      {"5000 bytes", std::string(5000, 'c') + "\n", std::string(4095, 'c') + " 1\n", 1},
      {"across reads of the normalized file", "x\n" + std::string(9000, 'd') + "\ne",
       "x 1\n" + std::string(4095, 'd') + " 1\ne 1\n", 3},
      {"long last line without newline", "y\n" + std::string(4100, 'e'),
       "y 1\n" + std::string(4095, 'e') + " 1\n", 2},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), c.text);
    const auto r = mapper(dir, {"0", "tmp", "0", "in"});
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.out, "[Verbamill:map] Processed " + std::to_string(c.words) + " words.\n")
        << c.label;
    EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), c.records) << c.label;
    EXPECT_FALSE(file_exists(dir.file("tmp/_norm_0.tmp"))) << c.label;
  }
}

// A bin/ directory in dir with a stand-in grep (the script body) and the
// real tr, for PATH.
std::string fake_grep_path(const ScratchDir &dir, const std::string &body) {
  vmtest::make_dir(dir.file("bin"));
  vmtest::write_script(dir.file("bin/grep"), body);
  return "PATH=" + dir.file("bin") + ":/usr/bin:/bin";
}

TEST(VerbamillMapper, FailedExtractionLeavesTheEarlierFilesAndNoPartOfTheNew) {
  // The stand-in grep fails on the input named "bad" (its fourth argument)
  // after writing part of its output; the line names the tool, its status
  // and the input. The map file an earlier run left stays as it was, and so
  // does a normalized file when the failed input is the first (a later one
  // follows inputs whose normalized files were used and removed). No partial
  // file is left.
  static const struct {
    const char *label;
    std::vector<std::string> inputs;
    Files left;  // in tmp/ after the run
  } cases[] = {
      {"the second input fails", {"a", "bad", "a"}, map_dir_with()},
      {"the first input fails",
       {"bad", "a"},
       {{"_map_0.tmp", kEarlierMap}, {"_norm_0.tmp", "earlier\n"}}},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("a"), "kept");
    write_file(dir.file("bad"), "lost");
    vmtest::make_dir(dir.file("tmp"));
    write_file(dir.file("tmp/_map_0.tmp"), kEarlierMap);
    write_file(dir.file("tmp/_norm_0.tmp"), "earlier\n");
    const std::string path = fake_grep_path(
        dir, "if [ \"$4\" = bad ]; then echo partial; exit 2; fi\nexec /usr/bin/grep \"$@\"\n");
    std::vector<std::string> args = {"0", "tmp", "0"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const auto r = mapper(dir, args, {path});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, "extract_normalized_words: grep ended with exit status 2 (input bad)\n")
        << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_EQ(vmtest::files_in(dir.file("tmp")), c.left) << c.label;
  }
}

TEST(VerbamillMapper, ToolFailuresFailTheInput) {
  // Each case puts stand-ins first on PATH: a tool that is missing, or one
  // that is killed by a signal.
  // The line names the child that failed first and how; a grep that only
  // died of the broken pipe left by a failed tr is not the cause.
  static const struct {
    const char *label;
    const char *grep;  // script body, or nullptr for the real grep
    const char *tr;    // script body, or nullptr for no tr at all
    const char *err;
  } cases[] = {
      {"tr missing", nullptr, nullptr,
       "extract_normalized_words: tr could not be started, exit status 127 (input in)\n"},
      {"grep killed", "kill -9 $$\n", "exec /usr/bin/tr \"$@\"\n",
       "extract_normalized_words: grep was killed by signal 9 (input in)\n"},
      {"tr killed", nullptr, "kill -9 $$\n",
       "extract_normalized_words: tr was killed by signal 9 (input in)\n"},
      {"grep fails", "exit 2\n", "exec /usr/bin/tr \"$@\"\n",
       "extract_normalized_words: grep ended with exit status 2 (input in)\n"},
      {"tr fails", nullptr, "/bin/cat >/dev/null; exit 3\n",
       "extract_normalized_words: tr ended with exit status 3 (input in)\n"},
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
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(vmtest::files_in(dir.file("tmp")), Files{}) << c.label << ": no file is left";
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

TEST(VerbamillMapper, TheMapFileOfAnotherIndexIsAnInputLikeAnyOther) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_map_1.tmp"), "old 1\n");
  const auto r = mapper(dir, {"0", "tmp", "0", "tmp/_map_1.tmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "old 1\n");
}

TEST(VerbamillMapper, FailedReadsAndWritesAreNamedInterruptedOnesRetried) {
  // A failed step leaves the earlier map file as it was, and no partial
  // file; an interrupted one is repeated.
  static const struct {
    Fault fault;
    int status;
    std::string err;
  } cases[] = {
      {{.call = "read", .err = "EIO", .path = "_norm_"}, 1, "emit_map_file: Input/output error\n"},
      {{.call = "read", .times = 0, .err = "EIO", .path = "_norm_"},
       1,
       "emit_map_file: Input/output error\n"},
      {{.call = "read", .nth = 3, .err = "EIO", .path = "_norm_"},
       1,
       "emit_map_file: Input/output error\n"},
      {{.call = "write", .err = "ENOSPC", .path = "_map_"},
       1,
       "emit_map_file: No space left on device\n"},
      {{.call = "close", .err = "EIO", .path = "_map_"}, 1, "emit_map_file: Input/output error\n"},
      {{.call = "rename", .err = "EIO", .path = "_map_"}, 1, "emit_map_file: Input/output error\n"},
      {{.call = "rename", .err = "EIO", .path = "_norm_"},
       1,
       "extract_normalized_words: Input/output error\n"},
      {{.call = "read", .nth = 1, .err = "EINTR", .path = "_norm_"}, 0, ""},
      {{.call = "write", .nth = 1, .err = "EINTR", .path = "_map_"}, 0, ""},
      {{.call = "rename", .nth = 1, .err = "EINTR", .path = "_map_"}, 0, ""},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_inputs(dir);
    vmtest::make_dir(dir.file("tmp"));
    write_file(dir.file("tmp/_map_0.tmp"), kEarlierMap);
    const std::string log = dir.file("faults.log");
    Fault fault = c.fault;
    fault.exe = kExe;
    const auto r = mapper(dir, kArgs, vmtest::fault_env(fault, log));
    const std::string label =
        fault.call + " " + fault.err + " nth " + std::to_string(fault.nth) + " on " + fault.path;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, c.status == 0 ? kCountLine : "") << label;
    EXPECT_EQ(vmtest::files_in(dir.file("tmp")),
              map_dir_with(c.status == 0 ? kRecords : kEarlierMap))
        << label;
    EXPECT_FALSE(vmtest::fault_log_lines(log).empty()) << label << ": the fault did not fire";
  }
}

TEST(VerbamillMapper, WriteCutShortByAFullFileLeavesTheEarlierMapFile) {
  // A file size limit lets only some of the records in (the write is cut
  // short, and the next one fails): the run fails, and the map file an
  // earlier run left stays as it was.
  ScratchDir dir;
  std::string first, second;
  for (int i = 0; i < 50; ++i) {
    first += "abcd\n";
    second += "efgh\n";
  }
  write_file(dir.file("in0"), first);
  write_file(dir.file("in1"), second);
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_map_0.tmp"), kEarlierMap);
  const auto r = vmtest::run("/bin/sh",
                             {"-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\"", kProgram, "0",
                              "tmp", "0", "in0", "in1"},
                             dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "emit_map_file: File too large\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(vmtest::files_in(dir.file("tmp")), map_dir_with());
}

// The lock of a directory as another program holds it: flock(2) on the
// directory open, given up when the object goes away.
class HeldDirLock {
 public:
  HeldDirLock(const std::string &dir, int operation)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << dir << ": " << std::strerror(errno);
    EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0) << dir << ": " << std::strerror(errno);
  }
  ~HeldDirLock() { ::close(fd_); }
  HeldDirLock(const HeldDirLock &) = delete;
  HeldDirLock &operator=(const HeldDirLock &) = delete;

 private:
  const int fd_;
};

TEST(VerbamillMapper, HoldsTheSharedLockOfItsWorkDirectory) {
  // An exclusive lock, as a chain run holds it for its whole run, refuses
  // the mapper before it opens or creates anything there; a shared one, as
  // a mapper of another index holds it, does not.
  const std::string pid = std::to_string(::getpid());
  static const struct {
    const char *label;
    int operation;
    int status;
  } cases[] = {{"exclusive", LOCK_EX, 1}, {"shared", LOCK_SH, 0}};
  for (const auto &c : cases) {
    ScratchDir dir;
    write_inputs(dir);
    vmtest::make_dir(dir.file("tmp"));
    write_file(dir.file("tmp/_map_0.tmp"), "old 1\n");
    const HeldDirLock lock(dir.file("tmp"), c.operation);
    const auto r = mapper(dir, kArgs);
    EXPECT_EQ(r.status, c.status) << c.label;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.label;
      EXPECT_EQ(r.out, kCountLine) << c.label;
      EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), kRecords) << c.label;
    } else {
      EXPECT_EQ(r.err, "VerbamillMapper: the work directory 'tmp' is in use by another run (pid " +
                           pid + "); wait for it or run elsewhere\n")
          << c.label;
      EXPECT_EQ(r.out, "") << c.label;
      EXPECT_EQ(vmtest::files_in(dir.file("tmp")),
                (std::map<std::string, std::string>{{"_map_0.tmp", "old 1\n"}}))
          << c.label;
    }
  }
}

TEST(VerbamillMapper, ChainRunIsRefusedWhileAMapperUsesTheDirectory) {
  // The stand-in grep starts a chain run in the same directory while the
  // mapper runs, then does grep's work: the chain is refused, naming the
  // mapper, and the mapper's run is as usual.
  ScratchDir dir;
  write_inputs(dir);
  const std::string path =
      fake_grep_path(dir,
                     "\"$CHAIN\" -q in0 >chain.out 2>chain.err; echo $? >chain.status\n"
                     "echo $PPID >mapper.pid\n"
                     "exec /usr/bin/grep \"$@\"\n");
  const auto r =
      mapper(dir, {"0", "tmp", "0", "in0"}, {path, "CHAIN=" + vmtest::bin_path("VerbamillChain")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "the 1\ncat 1\nthe 1\ndog 1\n");
  const std::vector<std::string> pid = lines_of(read_file(dir.file("mapper.pid")));
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(read_file(dir.file("chain.status")), "1\n");
  EXPECT_EQ(read_file(dir.file("chain.err")),
            "VerbamillChain: the work directory 'tmp' is in use by another run (pid " + pid[0] +
                "); wait for it or run elsewhere\n");
  EXPECT_EQ(read_file(dir.file("chain.out")), "");
  EXPECT_FALSE(file_exists(dir.file("Result")));
}

TEST(VerbamillMapper, ARunOfTheSameIndexIsRefusedOneOfAnotherIndexRunsBeside) {
  // While the mapper of index 0 runs, its stand-in grep starts two more
  // mappers in the same work directory (with the real tools): one of index
  // 0, which is refused at once, naming the first, and changes nothing in
  // the directory; one of index 1, which runs as usual. Then it does grep's
  // work, and the first run ends as usual.
  ScratchDir dir;
  write_inputs(dir);
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_map_0.tmp"), kEarlierMap);
  const std::string path = fake_grep_path(
      dir,
      "ls -A tmp >before.ls\n"
      "PATH=/usr/bin:/bin \"$MAPPER\" 0 tmp 0 in1 >same.out 2>same.err; echo $? >same.status\n"
      "ls -A tmp >after.ls\n"
      "PATH=/usr/bin:/bin \"$MAPPER\" 0 tmp 1 in1 >other.out 2>other.err; echo $? >other.status\n"
      "echo $PPID >mapper.pid\n"
      "exec /usr/bin/grep \"$@\"\n");
  const auto r = mapper(dir, {"0", "tmp", "0", "in0"}, {path, "MAPPER=" + kProgram});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "[Verbamill:map] Processed 4 words.\n");
  const std::vector<std::string> pid = lines_of(read_file(dir.file("mapper.pid")));
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(read_file(dir.file("same.status")), "1\n");
  EXPECT_EQ(read_file(dir.file("same.err")),
            "VerbamillMapper: the map file 'tmp/_map_0.tmp' is being written by another run (pid " +
                pid[0] + "); wait for it or run elsewhere\n");
  EXPECT_EQ(read_file(dir.file("same.out")), "");
  EXPECT_EQ(read_file(dir.file("after.ls")), read_file(dir.file("before.ls")));
  EXPECT_EQ(read_file(dir.file("other.status")), "0\n");
  EXPECT_EQ(read_file(dir.file("other.err")), "");
  EXPECT_EQ(
      vmtest::files_in(dir.file("tmp")),
      (Files{{"_map_0.tmp", "the 1\ncat 1\nthe 1\ndog 1\n"}, {"_map_1.tmp", "one 1\ntwo 1\n"}}));
}

}  // namespace
