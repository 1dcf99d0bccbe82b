// Tests of Verbamill, run as the real program in scratch directories with the
// real tools, or with stand-ins placed first on PATH.

#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kProgram = vmtest::bin_path("Verbamill");
const std::string kSuccess = "[Verbamill:verbamill] Verbamill completed successfully.\n";
const char *const kWorkFiles[] = {"tmp1.txt", "tmp2.txt", "tmp3.txt", "tmp4.txt",
                                  "result.txt"};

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
  static const char *const kCreated[] = {"[Verbamill:map] Created grep process ",
                                         "[Verbamill:map] Created tr process ",
                                         "[Verbamill:suffle] Created sort process ",
                                         "[Verbamill:reduce] Created uniq process ",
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
    EXPECT_EQ(ranked(read_file(dir.file("result.txt"))),
              (std::vector<std::pair<int, std::string>>{
                  {2 * static_cast<int>(c.inputs.size()), "word"}}))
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
    std::vector<std::string> real;                             // tools linked
    std::vector<std::pair<std::string, std::string>> fake;     // stand-ins
    bool tmp1_is_dir;
    std::vector<std::string> inputs;
    std::string err;
    int started;  // progress lines before the failure
  } cases[] = {
      {"missing input among several", {"grep", "tr", "sort", "uniq"}, {}, false,
       {"good", "missing", "good"},
       "[Verbamill:map] Error in grep (non-zero exit status).\n", 1},
      {"tool missing", {"grep", "tr", "sort"}, {}, false, {"good"},
       "uniq: No such file or directory\n"
       "[Verbamill:reduce] Error in uniq (non-zero exit status).\n", 4},
      {"tmp1.txt cannot be opened", {"grep", "tr", "sort", "uniq"}, {}, true, {"good"},
       "redirect output: Is a directory\n"
       "[Verbamill:map] Error in grep (non-zero exit status).\n", 1},
      {"tool killed", {"grep", "tr", "uniq"}, {{"sort", "kill -9 $$\n"}}, false, {"good"},
       "[Verbamill:suffle] Error in sort (terminated by signal).\n", 3},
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

}  // namespace
