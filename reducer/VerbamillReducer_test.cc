// Tests of the VerbamillReducer command line, run as the real program in a
// scratch directory: which options count, the defaults, the errors, and
// console lines that cannot be written.

#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::StdFd;

const std::string kProgram = vmtest::bin_path("VerbamillReducer");
// The error cases compare standard output byte for byte with this text, so the spelling, the tabs
// and the space before each newline must match what the program prints.
const std::string kHelp =
    "   Sintax: \tVerbamillReducer [-r <nreducers=1>] [-o <output_file>] \n"
    "   Example: \tVerbamillReducer -r 1 -o ./Result/vm.txt \n";

// A working directory with Result/ and five shuffle files, word i in file i.
void prepare(const ScratchDir &dir) {
  // Paths are relative to the program's working directory, so each run sees only the files of its
  // own scratch directory.
  vmtest::make_dir(dir.file("tmp"));
  vmtest::make_dir(dir.file("Result"));
  // Each file holds one distinct word, so the result shows exactly which files were read. Indexes
  // stop at 4, which is why a run with six reducers finds no file 5.
  for (int i = 0; i < 5; ++i) {
    vmtest::write_file(dir.file("tmp/_suffle_" + std::to_string(i) + ".tmp"),
                       "w" + std::to_string(i) + " 1\n");
  }
}

// Result lines of reducers 0 .. n-1.
std::string words_of(int n) {
  // For n = 3 this is w0, w1 and w2, each with count 1, in file order; the exact comparison
  // therefore checks the order of the result too.
  std::string s;
  for (int i = 0; i < n; ++i) s += "w" + std::to_string(i) + " 1\n";
  return s;
}

TEST(VerbamillReducerCommandLine, OptionsSelectReducersAndResultFile) {
  // In these rows the last of a repeated option wins, options may come in either order, and a
  // first argument without a dash leaves the later ones unused. Only the letter after the dash
  // selects the option ("-rx", "-output"), and " +2z" reads as 2: leading blank, sign and trailing
  // text are accepted.
  static const struct {
    std::vector<std::string> args;
    int reducers;
    const char *result;
  } cases[] = {
      {{}, 1, "Result/vm.txt"},
      {{"-r", "3", "-o", "out.txt"}, 3, "out.txt"},
      {{"-o", "out.txt", "-r", "3"}, 3, "out.txt"},
      {{"-o"}, 1, "Result/vm.txt"},
      {{"-r"}, 1, "Result/vm.txt"},  // no value: the default stands
      {{"-r", "2", "-r", "5"}, 5, "Result/vm.txt"},
      {{"-o", "a", "-o", "b"}, 1, "b"},
      {{"x", "-r", "5"}, 1, "Result/vm.txt"},
      {{"-r", "2", "x", "y"}, 2, "Result/vm.txt"},
      {{"-r", "2", "-o"}, 2, "Result/vm.txt"},
      {{"-rx", "4"}, 4, "Result/vm.txt"},
      {{"-output", "f"}, 1, "f"},
      {{"-r", " +2z"}, 2, "Result/vm.txt"},
  };
  for (const auto &c : cases) {
    std::string label;
    // Quotes keep blanks inside an argument visible in a failure message.
    for (const auto &a : c.args) label += "'" + a + "' ";
    // A fresh directory per case keeps a result left by one row from satisfying the next.
    ScratchDir dir;
    prepare(dir);
    const auto r = vmtest::run(kProgram, c.args, dir.path());
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(read_file(dir.file(c.result)), words_of(c.reducers)) << label;
    const std::string banner = "[Reduce Stage]\tStart Reduceer to process " +
                               std::to_string(c.reducers) + " input files.\n";
    EXPECT_NE(r.out.find(banner), std::string::npos) << label << r.out;
    // The text stops after "in " so that whatever follows is not compared. Words and reducers are
    // equal because each file adds one new word.
    const std::string done = "Processed " + std::to_string(c.reducers) + " diferent words with " +
                             std::to_string(c.reducers) + " reducers in ";
    EXPECT_NE(r.out.find(done), std::string::npos) << label << r.out;
  }
}

// A name of /proc or /dev/fd that leads to a pipe gets the result as the
// pipe's bytes.
TEST(VerbamillReducerCommandLine, ResultToAPipeNamedThroughProc) {
  ScratchDir dir;
  prepare(dir);
  // The shell takes redirections left to right: descriptor 3 first becomes the pipe, then standard
  // output is discarded, so the banner cannot mix with the result. The status is that of cat, the
  // last command, so the reducer's success shows in the output.
  const auto r = vmtest::run(
      "/bin/sh", {"-c", "\"$0\" -r 3 -o /dev/fd/3 3>&1 >/dev/null | cat", kProgram}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, words_of(3));
  EXPECT_EQ(r.err, "");
}

TEST(VerbamillReducerCommandLine, ErrorsShowTheHelpInRedAndEndWithStatus1) {
  // Argument positions count from 1.
  static const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-x"}, "Error optional argument 1 is incorrect (-x).\n" + kHelp},
      {{"-"}, "Error optional argument 1 is incorrect (-).\n" + kHelp},
      {{"-r", "2", "-x", "1"}, "Error optional argument 3 is incorrect (-x).\n" + kHelp},
      {{"a", "b", "c", "d", "e"},
       "Error number of arguments (5 arguments passed, 0-4 required).\n" + kHelp + "\n"},
      {{"-r", "x"}, "Error number of reducers is incorrect (x).\n" + kHelp},
      {{"-o", "Result/vm.txt", "-r", ""}, "Error number of reducers is incorrect ().\n" + kHelp},
      {{"-r", "99999999999"}, "Error number of reducers is incorrect (99999999999).\n" + kHelp},
      // No shuffle file to reduce, or more than any run writes.
      {{"-r", "0"}, "Error number of reducers is incorrect (0).\n" + kHelp},
      {{"-r", "-1"}, "Error number of reducers is incorrect (-1).\n" + kHelp},
      {{"-r", "17"}, "Error number of reducers is incorrect (17).\n" + kHelp},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    prepare(dir);
    const auto r = vmtest::run(kProgram, c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "\033[0;31m" + c.text + "\033[0m");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(dir.file("Result/vm.txt"))) << c.text;
    // A command-line error writes nothing: an earlier result stays.
    vmtest::write_file(dir.file("Result/vm.txt"), "earlier 1\n");
    // The second run starts with a result in place, which would expose a program that truncates
    // its output file before checking the arguments.
    const auto again = vmtest::run(kProgram, c.args, dir.path());
    EXPECT_EQ(again.status, 1) << c.text;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "earlier 1\n") << c.text;
  }
}

TEST(VerbamillReducerCommandLine, StageFailuresGiveTheErrorCodeAsStatus) {
  // On Linux 2 is ENOENT and 28 is ENOSPC, which /dev/full returns for every write.
  static const struct {
    std::vector<std::string> args;
    bool with_result_dir;
    int status;
    const char *message;
  } cases[] = {
      {{}, false, 2, "Error opening reducer output file ./Result/vm.txt\n"},
      {{"-r", "6"}, true, 2, "Error opening reducer input file tmp/_suffle_5.tmp\n"},
      {{"-o", "/dev/full"}, true, 28, "Error writting reduce result (final).\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    prepare(dir);
    // The removal works because prepare leaves Result empty.
    if (!c.with_result_dir) ::rmdir(dir.file("Result").c_str());
    const auto r = vmtest::run(kProgram, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << r.err;
  }
}

// Console lines that cannot be written (standard output on a full device)
// are no success: the lines are written as ever, the result is made as
// ever, and the run ends with status 1 and one line naming the write error.
TEST(VerbamillReducerConsole, LinesThatCannotBeWrittenEndWithStatus1AndTheWriteError) {
  static const struct {
    const char *label;
    std::vector<std::string> args;
    StdFd out;
    std::string err;
    bool result_written;
  } cases[] = {
      {"banners on a full device",
       {"-r", "2"},
       StdFd::kDevFull,
       "VerbamillReducer: write error: No space left on device\n",
       true},
      {"a command-line error on a full device",
       {"-x"},
       StdFd::kDevFull,
       "VerbamillReducer: write error: No space left on device\n",
       false},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    prepare(dir);
    vmtest::Stdio stdio;
    stdio.out = c.out;
    const auto r = vmtest::run_with(kProgram, c.args, dir.path(), {}, stdio);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    if (c.result_written) {
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), words_of(2)) << c.label;
    } else {
      EXPECT_FALSE(file_exists(dir.file("Result/vm.txt"))) << c.label;
    }
  }
}

}  // namespace
