// Tests of VerbamillMapper, run as the real program in scratch directories:
// argument checks, the work directory, the map file's records, the grep/tr
// children and their failures.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kProgram = vmtest::bin_path("VerbamillMapper");

vmtest::RunResult mapper(const ScratchDir &dir, const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {}) {
  return vmtest::run(kProgram, args, dir.path(), env);
}

TEST(VerbamillMapper, RefusesBadArgumentsBeforeTouchingAnyFile) {
  const std::string usage = "Uso: " + kProgram +
                            " <multi_map:0|1> <tmp_dir> <map_index> <input1> [input2 ...]\n";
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
  auto env = vmtest::fault_env({.call = "fork", .nth = 2, .err = "EAGAIN", .exe = "VerbamillMapper"}, log);
  env.push_back("PATH=" + dir.file("bin") + ":/usr/bin:/bin");
  vmtest::ScopedSubreaper reaper;
  const auto r = mapper(dir, {"0", "tmp", "0", "in"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "extract_normalized_words: Resource temporarily unavailable\n");
  // The first fork, the grep's, was made; the second failed.
  EXPECT_EQ(vmtest::fault_log_lines(log), (std::vector<std::string>{"fork - EAGAIN"}));
  EXPECT_EQ(reaper.leftovers(), std::vector<int>{}) << "the grep child was left behind";
}

}  // namespace
