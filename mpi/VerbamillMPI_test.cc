// End-to-end tests of VerbamillMPI under mpirun, each in a fresh scratch
// directory, for what takes ranks that are processes of their own: the
// result against the real VerbamillChain -r N (also with the unicode word
// rule, inputs whose size cannot be trusted, compressed inputs), a list on
// standard input, the banners, a listing and the console through mpirun,
// standard output, the colour choice, the program's own output where
// mpirun's is closed, full or a file, a result on a device or a FIFO, and
// the failures: a refused run ending every rank with nothing written, a
// rank that sees other inputs, a failed read, a full disk and killed
// ranks, each keeping an earlier result. The logic of a run (any number
// of ranks, tiny rounds, walks and lists, filters and listings, the
// console, refusals said once, failures of one rank) is MpiProgram_test's,
// over ranks that are threads.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "MpiTestSupport.h"
#include "test_support.h"

namespace {

using mpitest::describe;
using mpitest::Launch;
using mpitest::run_mpi;
using vmtest::file_exists;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

constexpr const char kEarlier[] = "earlier 1\n";
constexpr const char kResult[] = "Result/vm.txt";

std::string this_host() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Files in dir/Result, one per line ("" when it does not exist).
std::string result_dir_listing(const ScratchDir &dir) {
  return vmtest::run("/bin/ls", {"-A", "Result"}, dir.path()).out;
}

// Waits for every child of this process to end.
void reap_children() {
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// An earlier result the failed runs must leave alone.
void plant_earlier_result(const ScratchDir &dir) {
  vmtest::make_dir(dir.file("Result"));
  write_file(dir.file(kResult), kEarlier);
}

// ---------------------------------------------------------------------------
// The same result as the chain.

struct ChainCase {
  const char *locale;
  int ranks;
};

std::string case_name(const ::testing::TestParamInfo<ChainCase> &info) {
  std::string name =
      std::string(info.param.locale) + "_" + std::to_string(info.param.ranks) + "_ranks";
  for (char &c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return name;
}

class SameAsChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(SameAsChain, ResultIsTheChainsByteForByte) {
  const ChainCase c = GetParam();
  SCOPED_LOCALE_OR_SKIP(locale, c.locale);
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  const std::vector<std::string> env = {std::string("LC_ALL=") + c.locale};
  const std::string want = mpitest::chain_result(c.ranks, inputs, dir.path(), env);
  ASSERT_FALSE(want.empty());
  const RunResult r = run_mpi(c.ranks, concat({"-q"}, inputs), dir.path(), env);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file(kResult)), want) << c.locale << ", " << c.ranks << " ranks";
}

INSTANTIATE_TEST_SUITE_P(Ranks, SameAsChain,
                         ::testing::Values(ChainCase{"C.UTF-8", 1}, ChainCase{"C.UTF-8", 2},
                                           ChainCase{"C.UTF-8", 3}, ChainCase{"C.UTF-8", 4},
                                           ChainCase{"C.UTF-8", 7}, ChainCase{"C.UTF-8", 16},
                                           ChainCase{"en_US.UTF-8", 1}, ChainCase{"en_US.UTF-8", 2},
                                           ChainCase{"en_US.UTF-8", 3}, ChainCase{"en_US.UTF-8", 4},
                                           ChainCase{"en_US.UTF-8", 7},
                                           ChainCase{"en_US.UTF-8", 16}),
                         case_name);

// Cyrillic, Greek (with a final sigma and accents), CJK, combining marks
// after a letter and on their own, a Latin ligature and Turkish dotted I.
constexpr const char kUnicodeText[] =
    "Привет МИР, мир! Ёлка ёлка ЁЛКА. Ἀθῆναι ΑΘΗΝΑ αθηνα ΣΟΦΊΑ σοφία σοφίας\n"
    "中文字 漢字、かな カタカナ 한국어 café cafe\xcc\x81 \xcc\x81"
    "alone ﬁne İstanbul ıi\n"
    "ÀÉÎÕÜ àéîõü Straße STRASSE ǅemal ǆemal\n";

class UnicodeSameAsChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(UnicodeSameAsChain, UnicodeLettersGiveTheChainsResult) {
  const ChainCase c = GetParam();
  SCOPED_LOCALE_OR_SKIP(locale, c.locale);
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 50; ++i) text += kUnicodeText;  // long enough to split anywhere
  write_file(dir.file("unicode.txt"), text);
  write_file(dir.file("short.txt"), "Ωμέγα ωμέγα\n");
  const std::vector<std::string> inputs = {"unicode.txt", "short.txt"};
  const std::vector<std::string> env = {std::string("LC_ALL=") + c.locale};
  const std::string want =
      mpitest::chain_result(c.ranks, inputs, dir.path(), env, {"--letters=unicode"});
  ASSERT_NE(want.find("привет"), std::string::npos) << want;
  const RunResult r =
      run_mpi(c.ranks, concat({"-q", "--letters=unicode"}, inputs), dir.path(), env);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file(kResult)), want) << c.locale << ", " << c.ranks << " ranks";
}

INSTANTIATE_TEST_SUITE_P(Ranks, UnicodeSameAsChain,
                         ::testing::Values(ChainCase{"C.UTF-8", 1}, ChainCase{"C.UTF-8", 3},
                                           ChainCase{"en_US.UTF-8", 2},
                                           ChainCase{"en_US.UTF-8", 5}),
                         case_name);

// Without --letters every rank takes rank 0's default: under a UTF-8
// locale the words of every script, as the chain's default takes them.
TEST(VerbamillMPI, WithoutLettersEveryRankTakesRank0sDefaultRule) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 50; ++i) text += kUnicodeText;  // long enough to split anywhere
  write_file(dir.file("unicode.txt"), text + "Dvo\u0159\u00E1k\n");
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  const std::string want =
      mpitest::chain_result(3, {"unicode.txt"}, dir.path(), env, {"--letters=unicode"});
  ASSERT_NE(want.find("dvo\u0159\u00E1k 1\n"), std::string::npos) << want;
  const RunResult r = run_mpi(3, {"-q", "unicode.txt"}, dir.path(), env);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(read_file(dir.file(kResult)), want);
}

// ---------------------------------------------------------------------------
// Walks and name lists: the chain's inputs, notes, status and result.

// The list of names on standard input, which mpirun hands rank 0: the
// chain's notes, status and result. (The other walks and lists are
// MpiProgram_test's.)
TEST(VerbamillMPI, AListOnStandardInputGivesTheChainsResultNotesAndStatus) {
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  const std::vector<std::string> args = {"--files0-from=-"};
  ScratchDir dir;
  mpitest::write_walk_tree(dir, "chain");
  mpitest::write_walk_tree(dir, "mpi");
  vmtest::Stdio stdio;
  stdio.in = vmtest::StdFd::kPipe;
  stdio.input = read_file(dir.file("chain/names"));
  const RunResult chain = vmtest::run_with(
      mpitest::chain_program(), concat({"-q", "-r", "3"}, args), dir.file("chain"), env, stdio);
  EXPECT_EQ(chain.status, 1) << chain.err;
  Launch launch;
  launch.stdio = stdio;
  const RunResult r = run_mpi(3, concat({"-q"}, args), dir.file("mpi"), env, launch);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, mpitest::as_mpi(chain.err));
  const std::string want = read_file(dir.file("chain/Result/vm.txt"));
  EXPECT_NE(want, kEarlier);
  EXPECT_EQ(read_file(dir.file("mpi/Result/vm.txt")), want);
}

TEST(VerbamillMPI, WithVerboseTheNotesOfSkippedFilesPrecedeTheBanners) {
  ScratchDir dir;
  mpitest::write_walk_tree(dir, "t");
  const RunResult r = run_mpi(2, {"-v", "-R", "."}, dir.file("t"), {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  // -v names each link; then the word rule, the banners, the closing line.
  const std::string notes =
      "VerbamillMPI: ./Result/vm.txt: the run's result file, skipped\n"
      "VerbamillMPI: ./books/a.out: binary file skipped\n"
      "VerbamillMPI: ./books/dangling.txt: symbolic link skipped (-L follows it)\n"
      "VerbamillMPI: ./books/deep-link: symbolic link skipped (-L follows it)\n"
      "VerbamillMPI: ./names: binary file skipped\n"
      "VerbamillMPI: word rule: unicode, the letters of every script (the default under a "
      "UTF-8 locale)\n";
  ASSERT_EQ(r.err.substr(0, notes.size()), notes) << r.err;
  // The sample, the notes and the empty file.
  EXPECT_EQ(r.err.find("[Map Stage]\tStart mapping 3 input files"), notes.size()) << r.err;
  const std::string console = vmtest::before_closing_line(r.err);
  EXPECT_NE(console.find("[Result Stage]\tWrote "), std::string::npos) << r.err;
}

TEST(VerbamillMPI, AWalkLeavesOutTheFileMpirunsOutputGoesTo) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("t"));
  write_file(dir.file("t/in.txt"), "alpha beta alpha\n");
  std::string mpirun;
  for (const std::string &word :
       concat(mpitest::mpirun_command(), {"-n", "2", mpitest::mpi_program()})) {
    mpirun += "'" + word + "' ";
  }
  // The listing goes to t/log as the walk runs; counted, it would change
  // under the ranks.
  const RunResult r =
      vmtest::run("/bin/sh", {"-c", mpirun + "--top 1 -R . > log"}, dir.file("t"), {"LC_ALL=C"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(vmtest::masked_run_time(r.err),
            "VerbamillMPI: ./log: the run's standard output, skipped\n"
            "Counted 3 words (2 distinct) in 1 file in <t>: ./Result/vm.txt\n");
  EXPECT_EQ(read_file(dir.file("t/Result/vm.txt")), "alpha 2\nbeta 1\n");
  EXPECT_EQ(read_file(dir.file("t/log")).rfind("Top 1 of 3 words", 0), 0u);
}

TEST(VerbamillMPI, AListOfManyLongNamesReachesEveryRank) {
  // More than a piece of the list (1 MiB) of names: 600 files at a depth
  // of some 1800 bytes.
  constexpr int kFiles = 600;
  ScratchDir dir;
  std::string deep = "t";
  vmtest::make_dir(dir.file(deep));
  for (int level = 0; level < 8; ++level) {
    deep += "/" + std::string(200, static_cast<char>('a' + level));
    vmtest::make_dir(dir.file(deep));
  }
  for (int i = 0; i < kFiles; ++i) {
    write_file(dir.file(deep + "/" + std::string(150, 'f') + std::to_string(i)),
               "word" + std::string(1 + i % 7, 'x') + " shared\n");
  }
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  const RunResult r = run_mpi(3, {"-R", "t"}, dir.path(), env);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(vmtest::before_closing_line(r.err), "");
  EXPECT_NE(r.err.find(") in 600 files in "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file(kResult)), mpitest::chain_result(3, {"t"}, dir.path(), env, {"-R"}));
}

// ---------------------------------------------------------------------------
// Banners, listing, standard output.

TEST(VerbamillMPI, BannersNameEveryStageAndAddUpToTheInput) {
  constexpr int kRanks = 3;
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  const RunResult r = run_mpi(kRanks, concat({"-v"}, inputs), dir.path(), {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  // The word rule's line, the banners, then the closing line.
  std::vector<std::string> lines = vmtest::lines_of(vmtest::before_closing_line(r.err));
  ASSERT_EQ(lines.size(), 9u) << r.err;
  EXPECT_EQ(lines[0],
            "VerbamillMPI: word rule: unicode, the letters of every script (the default under a "
            "UTF-8 locale)");
  lines.erase(lines.begin());
  std::uint64_t bytes = 0;
  for (const std::string &in : inputs) bytes += read_file(dir.file(in)).size();
  EXPECT_EQ(lines[0], "[Map Stage]\tStart mapping 5 input files (" + std::to_string(bytes) +
                          " bytes) on 3 ranks.");
  const std::regex rank_line(
      "\t\tRank_([0-9]+) on " + this_host() +
      " mapped ([0-9]+) words \\(([0-9]+) different\\) from ([0-9]+) bytes in "
      "[0-9]+\\.[0-9]{3} secs\\.");
  std::uint64_t words = 0;
  std::uint64_t distinct = 0;
  std::uint64_t scanned = 0;
  for (int rank = 0; rank < kRanks; ++rank) {
    std::smatch m;
    const std::string &line = lines[static_cast<std::size_t>(1 + rank)];
    ASSERT_TRUE(std::regex_match(line, m, rank_line)) << line;
    EXPECT_EQ(std::stoi(m[1]), rank);
    words += std::stoull(m[2]);
    distinct += std::stoull(m[3]);
    scanned += std::stoull(m[4]);
  }
  EXPECT_EQ(scanned, bytes);
  std::uint64_t counted = 0;
  for (const std::string &line : vmtest::lines_of(read_file(dir.file(kResult)))) {
    counted += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(words, counted);
  const std::string num = "[0-9]+\\.[0-9]{3}";
  const std::string secs = num + " secs";
  EXPECT_TRUE(std::regex_match(
      lines[4], std::regex("\\[Map Stage\\]\tMap Done\\. Mapped " + std::to_string(words) +
                           " words from 5 input files in " + secs + "\\.")))
      << lines[4];
  EXPECT_TRUE(std::regex_match(
      lines[5], std::regex("\\[Exchange Stage\\]\tExchanged " + std::to_string(distinct) +
                           " word counts among 3 ranks in 1 rounds in " + secs + "\\.")))
      << lines[5];
  const std::string results = std::to_string(vmtest::lines_of(read_file(dir.file(kResult))).size());
  EXPECT_TRUE(
      std::regex_match(lines[6], std::regex("\\[Reduce Stage\\]\tSorted and reduced " + results +
                                            " different words on 3 ranks in " + secs + "\\.")))
      << lines[6];
  EXPECT_TRUE(std::regex_match(lines[7], std::regex("\\[Result Stage\\]\tWrote " + results +
                                                    " different words to \\./Result/vm\\.txt in " +
                                                    secs + " \\(" + num + " in all\\)\\.")))
      << lines[7];
  // -q silences every banner, and the closing line.
  const RunResult quiet =
      run_mpi(kRanks, concat({"-q", "-v"}, inputs), dir.path(), {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(quiet.status, 0) << describe(quiet);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

TEST(VerbamillMPI, FiltersAndWholeListingsAreTheChains) {
  SCOPED_LOCALE_OR_SKIP(locale, "en_US.UTF-8");
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  write_file(dir.file("stop.txt"), "The\nand OF\n\nLord, unto\n");
  const std::vector<std::string> env = {"LC_ALL=en_US.UTF-8"};
  std::vector<std::string> absolute;
  for (const std::string &in : inputs) absolute.push_back(dir.file(in));
  // The other filters and listings are MpiProgram_test's: this row takes
  // the stop words to every process and every process's tally to rank 0.
  static const struct {
    int ranks;
    std::vector<std::string> options;
  } cases[] = {
      {4, {"--stop-words", "STOP", "--min-count=2", "--top", "6"}},
  };
  for (const auto &c : cases) {
    std::string label = std::to_string(c.ranks) + " ranks";
    std::vector<std::string> mpi_options = {"-q"};
    std::vector<std::string> chain_options = {"-q", "-r", std::to_string(c.ranks)};
    for (const std::string &o : c.options) {
      label += " " + o;
      mpi_options.push_back(o == "STOP" ? "stop.txt" : o);
      chain_options.push_back(o == "STOP" ? dir.file("stop.txt") : o);
    }
    ScratchDir chain_dir;
    const RunResult want = vmtest::run(mpitest::chain_program(), concat(chain_options, absolute),
                                       chain_dir.path(), env);
    ASSERT_EQ(want.status, 0) << label << want.err;
    const RunResult r = run_mpi(c.ranks, concat(mpi_options, inputs), dir.path(), env);
    ASSERT_EQ(r.status, 0) << label << describe(r);
    EXPECT_EQ(read_file(dir.file(kResult)), read_file(chain_dir.file(kResult))) << label;
    EXPECT_EQ(r.out, want.out) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

TEST(VerbamillMPI, ResultOnStandardOutputAloneTheConsoleOnStandardError) {
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  const RunResult r = run_mpi(4, concat({"-v", "-o", "-"}, inputs), dir.path(), env);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, mpitest::chain_result(4, inputs, dir.path(), env));
  EXPECT_EQ(r.err.rfind("VerbamillMPI: word rule: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\n[Map Stage]\tStart mapping 5 input files"), std::string::npos) << r.err;
  EXPECT_NE(vmtest::before_closing_line(r.err).find(
                "[Result Stage]\tWrote 3336 different words to standard output in"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": standard output\n"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir.file("Result")));
}

// The console follows the colour rule of the launcher's standard error.
TEST(VerbamillMPI, ColoursFollowTheLaunchersTerminal) {
  ScratchDir dir;
  write_file(dir.file("in.txt"), "alpha beta alpha\n");
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> env;
    bool terminal;  // mpirun's standard error is a pseudo-terminal
    bool colored;
  } cases[] = {
      {{}, {}, false, false},  // the ranks' own terminals do not count
      {{"--color=always"}, {}, false, true},
      {{"--color=never"}, {}, true, false},
      {{}, {}, true, true},
      {{"--color=auto"}, {"NO_COLOR=1"}, true, false},
      {{"--color=always"}, {"NO_COLOR=1"}, false, true},
  };
  for (const auto &c : cases) {
    Launch launch;
    if (c.terminal) launch.stdio.err = vmtest::StdFd::kTerminal;
    const RunResult r = run_mpi(2, concat(c.options, {"-v", "in.txt"}), dir.path(),
                                concat({"LC_ALL=C.UTF-8"}, c.env), launch);
    const std::string label = (c.options.empty() ? "auto" : c.options[0]) +
                              (c.env.empty() ? "" : " " + c.env[0]) +
                              (c.terminal ? " on a terminal" : " into a file");
    ASSERT_EQ(r.status, 0) << label << describe(r);
    const std::string &err = c.terminal ? r.terminal : r.err;
    ASSERT_NE(err.find("[Map Stage]"), std::string::npos) << label << err;
    ASSERT_NE(err.find("Counted 3 words"), std::string::npos) << label << err;
    // A colour's sequence (the bar's erase sequences are none).
    EXPECT_EQ(std::regex_search(err, std::regex("\033\\[[0-9;]*m")), c.colored) << label << err;
  }
}

// Rank 0 draws the chain's progress bar of its own share on mpirun's
// terminal while it maps, and takes it off before the closing line; not
// with -q, and not where standard error is no terminal.
TEST(VerbamillMPI, Rank0DrawsTheProgressBarOnMpirunsTerminal) {
  ScratchDir dir;
  const std::string sample = read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt"));
  std::string text;
  for (int i = 0; i < 8; ++i) text += sample;  // 3 MB
  write_file(dir.file("in.txt"), text);
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  Launch launch;
  launch.stdio.err = vmtest::StdFd::kTerminal;
  launch.stdio.columns = 70;
  const RunResult r = run_mpi(2, {"in.txt"}, dir.path(), env, launch);
  ASSERT_EQ(r.status, 0) << describe(r);
  // Frames, each "\r", a line of the map (fitted to the terminal), then an
  // erase to its end; the last an erase alone; then the closing line.
  static const std::regex kFrame("\r([^\r\n]*)\033\\[K");
  // The terminal is mpirun's: the bar and the closing line are green.
  static const std::regex kColour("\033\\[[0-9;]*m");
  std::string rest = std::regex_replace(r.terminal, kColour, "");
  EXPECT_NE(rest, r.terminal);
  int bars = 0;
  std::smatch m;
  while (std::regex_search(rest, m, kFrame) && m.position(0) == 0) {
    const std::string line = m[1];
    if (!line.empty()) {
      ++bars;
      EXPECT_EQ(line.rfind("map ", 0), 0u) << line;
      EXPECT_LT(line.size(), 70u) << line;
    }
    rest = m.suffix();
  }
  EXPECT_GE(bars, 1) << r.terminal;
  EXPECT_EQ(std::regex_replace(vmtest::masked_run_time(rest), std::regex("\r\n"), "\n"),
            "Counted 570,272 words (3,327 distinct) in 1 file in <t>: ./Result/vm.txt\n")
      << r.terminal;
  // -q: nothing at all; standard error no terminal: no bar.
  const RunResult quiet = run_mpi(2, {"-q", "in.txt"}, dir.path(), env, launch);
  EXPECT_EQ(quiet.status, 0) << describe(quiet);
  EXPECT_EQ(quiet.terminal, "");
  const RunResult plain = run_mpi(2, {"in.txt"}, dir.path(), env);
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
}

// ---------------------------------------------------------------------------
// The console and -z, against the chain's.

// Runs a shell command in dir; true when it succeeded.
bool shell(const std::string &dir, const std::string &command) {
  const RunResult r = vmtest::run("/bin/sh", {"-c", command}, dir);
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return r.status == 0;
}

// What VerbamillMPI prints on standard error and standard output through
// mpirun is what the chain prints with as many reducers, its name aside:
// the notes of named binary and compressed files, a listing, the closing
// line. (The other rows are MpiProgram_test's.)
TEST(VerbamillMPI, TheConsoleIsTheChainsLineForLine) {
  constexpr int kRanks = 2;
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  static const struct {
    std::vector<std::string> args;
  } rows[] = {
      {{"--top", "2", "in.txt", "bin", "c.gz"}},
  };
  for (const auto &row : rows) {
    std::string label;
    for (const std::string &a : row.args) label += a + " ";
    ScratchDir dir;
    mpitest::write_console_inputs(dir.file("chain"));
    mpitest::write_console_inputs(dir.file("mpi"));
    const RunResult chain =
        vmtest::run(mpitest::chain_program(), concat({"-r", std::to_string(kRanks)}, row.args),
                    dir.file("chain"), env);
    ASSERT_EQ(chain.status, 0) << label << chain.err;
    const RunResult r = run_mpi(kRanks, row.args, dir.file("mpi"), env);
    EXPECT_EQ(r.status, 0) << label << describe(r);
    EXPECT_EQ(vmtest::masked_run_time(r.err), mpitest::as_mpi(vmtest::masked_run_time(chain.err)))
        << label;
    EXPECT_EQ(r.out, chain.out) << label;
    EXPECT_EQ(read_file(dir.file("mpi/Result/vm.txt")), read_file(dir.file("chain/Result/vm.txt")))
        << label;
  }
}

// -z: every rank decompresses the compressed files it is given, whole, with
// the chain's decoders; the result is the chain's, for any number of ranks,
// and the compressed bytes are shared among the ranks.
TEST(VerbamillMPI, CompressedInputsGiveTheChainsResult) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("t"));
  const std::string sample = read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt"));
  write_file(dir.file("t/a.txt"), sample.substr(0, 60000));
  write_file(dir.file("t/b.txt"), sample.substr(60000, 60000));
  write_file(dir.file("t/c.txt"), sample.substr(120000, 60000));
  write_file(dir.file("t/d.txt"), sample.substr(180000));
  write_file(dir.file("t/plain.txt"), "Plain words, read as they are\n");
  ASSERT_TRUE(
      shell(dir.path(), "cd t && gzip a.txt && bzip2 b.txt && xz c.txt && zstd -q --rm d.txt"));
  const std::vector<std::string> inputs = {"t/a.txt.gz", "t/b.txt.bz2", "t/c.txt.xz", "t/d.txt.zst",
                                           "t/plain.txt"};
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  for (const int ranks : {1, 3}) {
    const std::string want = mpitest::chain_result(ranks, inputs, dir.path(), env, {"-z"});
    ASSERT_NE(want.find("pharaoh"), std::string::npos);
    const RunResult r = run_mpi(ranks, concat({"-v", "-z"}, inputs), dir.path(), env);
    ASSERT_EQ(r.status, 0) << ranks << " ranks" << describe(r);
    EXPECT_EQ(read_file(dir.file(kResult)), want) << ranks << " ranks";
    // Each rank read a compressed file: its bytes are more than a share of
    // the plain one.
    std::uint64_t bytes = 0;
    for (const std::string &in : inputs) bytes += read_file(dir.file(in)).size();
    const std::regex rank_line(
        "\t\tRank_[0-9]+ on [^ ]+ mapped [0-9]+ words \\([0-9]+ different\\) "
        "from ([0-9]+) bytes");
    std::uint64_t scanned = 0;
    int lines = 0;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), rank_line), end; it != end; ++it) {
      const std::uint64_t n = std::stoull((*it)[1]);
      EXPECT_GT(n, 40u) << ranks << " ranks: " << it->str();
      scanned += n;
      ++lines;
    }
    EXPECT_EQ(lines, ranks) << r.err;
    EXPECT_EQ(scanned, bytes) << r.err;
  }
  // A walk with -z takes them too; without it they are skipped.
  EXPECT_EQ((run_mpi(2, {"-q", "-z", "-R", "t"}, dir.path(), env).status), 0);
  EXPECT_EQ(read_file(dir.file(kResult)),
            mpitest::chain_result(2, {"t"}, dir.path(), env, {"-z", "-R"}));
  // A corrupt file ends the run: the decoder's line, from the rank that
  // read it, and status 1.
  const std::string whole = read_file(dir.file("t/a.txt.gz"));
  write_file(dir.file("cut.gz"), whole.substr(0, whole.size() / 2));
  plant_earlier_result(dir);
  const RunResult cut = run_mpi(2, {"-q", "-z", "cut.gz"}, dir.path(), env);
  EXPECT_EQ(cut.status, 1) << describe(cut);
  EXPECT_EQ(cut.err, "VerbamillMPI: rank 0 (host " + this_host() +
                         "): cannot decompress 'cut.gz': truncated gzip data\n");
  EXPECT_EQ(read_file(dir.file(kResult)), kEarlier);
}

// A reader of standard output that has gone (| head) ends the run as it
// ends any program, by SIGPIPE, without a message, under mpirun (whose
// status is then the shell's 141 for SIGPIPE) and without it; nothing of
// the run stays behind.
TEST(VerbamillMPI, AReaderThatGoesAwayEndsTheRunBySigpipe) {
  static const struct {
    bool mpirun;
    std::vector<std::string> args;
    bool result;  // the result file is written (before the listing)
  } cases[] = {
      {true, {"-o", "-", "in.txt"}, false},
      {true, {"--top", "3", "in.txt"}, true},
      {false, {"-o", "-", "in.txt"}, false},
      {false, {"--format=tsv", "in.txt"}, true},
  };
  for (const auto &c : cases) {
    std::string label = c.mpirun ? "mpirun:" : "alone:";
    for (const std::string &a : c.args) label += " " + a;
    ScratchDir dir;
    write_file(dir.file("in.txt"), "alpha beta alpha\n");
    vmtest::make_dir(dir.file("tmpdir"));
    std::vector<std::string> argv =
        c.mpirun ? concat(mpitest::mpirun_command(), {"-n", "2", mpitest::mpi_program()})
                 : std::vector<std::string>{mpitest::mpi_program()};
    argv = concat(argv, c.args);
    const RunResult r = vmtest::run_to_gone_reader(
        argv, dir.path(), {"LC_ALL=C", "TMPDIR=" + dir.file("tmpdir")}, STDOUT_FILENO);
    if (c.mpirun) {
      EXPECT_TRUE(r.status == 128 + SIGPIPE || r.signal == SIGPIPE) << label << describe(r);
    } else {
      EXPECT_EQ(r.signal, SIGPIPE) << label << describe(r);
    }
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(read_file(dir.file(kResult)), c.result ? "alpha 2\nbeta 1\n" : "") << label;
    EXPECT_EQ(result_dir_listing(dir), c.result ? "vm.txt\n" : "") << label;
    // Nothing but Open MPI's own session directory ("ompi.<host>.<uid>").
    for (const std::string &name :
         vmtest::lines_of(vmtest::run("/bin/ls", {"-A", "tmpdir"}, dir.path()).out)) {
      EXPECT_EQ(name.rfind("ompi.", 0), 0u) << label << ": " << name;
    }
    reap_children();
  }
}

// ---------------------------------------------------------------------------
// Refusals: one line, nothing written, every rank ended. Each refusal and
// its message is tested in-process (MpiSetup_test); here the two points at
// which rank 0's verdict ends every rank: before the locale is taken (an
// input it may not open) and after (a result it cannot create).

TEST(VerbamillMPI, ARefusedRunEndsEveryRankWithOneLineAndWritesNothing) {
  const struct {
    int ranks;
    std::vector<std::string> args;
    bool fault;  // the open of secret.txt fails with EACCES (root reads any file)
    int status;
    std::string err;
  } cases[] = {
      {3,
       {"in.txt", "secret.txt"},
       true,
       1,
       "VerbamillMPI: cannot read 'secret.txt': Permission denied\n"},
      {1,
       {"in.txt", "secret.txt"},
       true,
       1,
       "VerbamillMPI: cannot read 'secret.txt': Permission denied\n"},
      {3,
       {"-o", "adir", "in.txt"},
       false,
       1,
       "VerbamillMPI: cannot write the result to 'adir': Is a directory\n"},
      {3,
       {"--stop-words", "nothere", "in.txt"},
       false,
       2,
       "VerbamillMPI: cannot read the stop-word file 'nothere': No such file or directory\n"
       "Try 'VerbamillMPI --help' for more information.\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in.txt"), "alpha\n");
    write_file(dir.file("secret.txt"), "beta\n");
    vmtest::make_dir(dir.file("adir"));
    std::vector<std::string> env = {"LC_ALL=C"};
    if (c.fault) {
      vmtest::Fault fault;
      fault.call = "open";
      fault.err = "EACCES";
      fault.path = "secret.txt";
      fault.exe = "VerbamillMPI";
      fault.times = 0;
      env = concat(env, vmtest::fault_env(fault, dir.file("faults.log")));
    }
    const RunResult r = run_mpi(c.ranks, c.args, dir.path(), env);
    std::string label = std::to_string(c.ranks) + " ranks:";
    for (const std::string &a : c.args) label += " " + a;
    EXPECT_EQ(r.status, c.status) << label << describe(r);
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(file_exists(dir.file("Result"))) << label;
  }
}

// ---------------------------------------------------------------------------
// Inputs whose size cannot be trusted: read whole by rank 0, counted as
// the chain counts them.

TEST(VerbamillMPI, InputsWhoseSizeCannotBeTrustedAreCountedAsTheChainCountsThem) {
  ScratchDir dir;
  const std::vector<std::string> standard = mpitest::write_standard_inputs(dir);
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  struct Case {
    int ranks;
    std::vector<std::string> inputs;
    std::string word;  // a word the result must hold
  };
  // Shared inputs, an empty file, procfs and a character device at once,
  // each rank a process that reads its shares; the other files of procfs,
  // sysfs and cgroups are MpiProgram_test's.
  std::vector<Case> cases = {
      {3, concat(standard, {"/proc/version", "/dev/null"}), "linux"},
  };
  for (const Case &c : cases) {
    std::string label = std::to_string(c.ranks) + " ranks:";
    for (const std::string &in : c.inputs) label += " " + in;
    const std::string want = mpitest::chain_result(c.ranks, c.inputs, dir.path(), env);
    if (!c.word.empty()) {
      EXPECT_NE(want.find(c.word + " "), std::string::npos) << label << want;
    }
    const RunResult r = run_mpi(c.ranks, concat({"-q"}, c.inputs), dir.path(), env);
    ASSERT_EQ(r.status, 0) << label << describe(r);
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(read_file(dir.file(kResult)), want) << label;
  }
}

TEST(VerbamillMPI, AnEntryOfAWalkThatVanishesIsSkippedAndTheRestCounted) {
  // An empty file (read whole by rank 0) found by the walk is gone when
  // rank 0 opens it to read: skipped as the chain skips an entry that
  // vanished during its walk, the rest counted, status 1. Named, it ends
  // the run before any work, with status 1 too.
  for (const bool named : {false, true}) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("t"));
    write_file(dir.file("t/a.txt"), "alpha beta\n");
    write_file(dir.file("t/empty.txt"), "");
    plant_earlier_result(dir);
    vmtest::Fault gone;
    gone.call = "open";
    gone.err = "ENOENT";
    gone.path = "t/empty.txt";
    gone.nth = 2;  // the walk's open succeeds
    gone.exe = "VerbamillMPI";
    const std::string log = dir.file("faults.log");
    const std::vector<std::string> args =
        named ? std::vector<std::string>{"-q", "t/a.txt", "t/empty.txt"}
              : std::vector<std::string>{"-q", "-R", "t"};
    const RunResult r =
        run_mpi(2, args, dir.path(), concat({"LC_ALL=C"}, vmtest::fault_env(gone, log)));
    EXPECT_EQ(r.status, 1) << named << describe(r);
    EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u) << named;
    if (named) {
      EXPECT_EQ(r.err, "VerbamillMPI: cannot read 't/empty.txt': No such file or directory\n");
      EXPECT_EQ(read_file(dir.file(kResult)), kEarlier);
    } else {
      EXPECT_EQ(r.err, "VerbamillMPI: t/empty.txt: No such file or directory\n");
      EXPECT_EQ(read_file(dir.file(kResult)), "alpha 1\nbeta 1\n");
    }
  }
}

TEST(VerbamillMPI, AFailedReadOfAnInputReadWholeEndsTheRunAsTheChainsDoes) {
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  plant_earlier_result(dir);
  ScratchDir chain_dir;
  const RunResult chain =
      vmtest::run(mpitest::chain_program(), {"-q", "/proc/self/mem"}, chain_dir.path());
  ASSERT_EQ(chain.status, 1) << chain.err;
  const RunResult r = run_mpi(3, concat(inputs, {"/proc/self/mem"}), dir.path(), {"LC_ALL=C"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "VerbamillMPI: rank 0 (host " + this_host() +
                       "): cannot read '/proc/self/mem' at byte 0: Input/output error\n");
  EXPECT_EQ(read_file(dir.file(kResult)), kEarlier);
  EXPECT_EQ(result_dir_listing(dir), "vm.txt\n");
}

// ---------------------------------------------------------------------------
// The program's own output where mpirun's standard output is closed or
// full: what the user asked for is a write error, as the chain's is.

TEST(VerbamillMPI, OutputThatCannotReachMpirunsStandardOutputIsAWriteError) {
  using vmtest::StdFd;
  const std::string nowhere = "VerbamillMPI: write error: Bad file descriptor\n";
  const std::string full = "VerbamillMPI: write error: No space left on device\n";
  const struct {
    std::vector<std::string> args;
    StdFd out;
    int status;
    std::string err;
    bool result;  // Result/vm.txt is written
  } cases[] = {
      {{"-q", "-o", "-", "in.txt"},
       StdFd::kClosed,
       1,
       "VerbamillMPI: cannot write the result to 'standard output': Bad file descriptor\n",
       false},
      {{"-q", "-o", "-", "in.txt"},
       StdFd::kDevFull,
       1,
       "VerbamillMPI: cannot write the result to 'standard output': No space left on device\n",
       false},
      {{"-q", "-o", "/dev/stdout", "in.txt"},
       StdFd::kDevFull,
       1,
       "VerbamillMPI: cannot write the result to '/dev/stdout': No space left on device\n",
       false},
      {{"-q", "--top", "3", "in.txt"}, StdFd::kClosed, 1, nowhere, true},
      {{"-q", "--top", "3", "in.txt"}, StdFd::kDevFull, 1, full, true},
      {{"--version"}, StdFd::kClosed, 1, nowhere, false},
      {{"--version"}, StdFd::kDevFull, 1, full, false},
      {{"--help"}, StdFd::kClosed, 1, nowhere, false},
      {{"--help"}, StdFd::kDevFull, 1, full, false},
      // Nothing was asked for there: where nobody reads it, as the chain.
      {{"in.txt"}, StdFd::kDevFull, 0, "", true},
      {{"in.txt"}, StdFd::kClosed, 0, "", true},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in.txt"), "alpha beta alpha\n");
    Launch launch;
    launch.stdio.out = c.out;
    const RunResult r = run_mpi(2, c.args, dir.path(), {"LC_ALL=C"}, launch);
    std::string label = c.out == StdFd::kClosed ? "closed:" : "full:";
    for (const std::string &a : c.args) label += " " + a;
    EXPECT_EQ(r.status, c.status) << label << describe(r);
    // Before the closing line of a run that succeeded.
    EXPECT_EQ(c.status == 0 ? vmtest::before_closing_line(r.err) : r.err, c.err) << label;
    EXPECT_EQ(read_file(dir.file(kResult)), c.result ? "alpha 2\nbeta 1\n" : "") << label;
  }
}

TEST(VerbamillMPI, WithoutMpirunTheOwnOutputIsAWriteErrorToo) {
  using vmtest::StdFd;
  const struct {
    std::vector<std::string> args;
    StdFd out;
    StdFd err;
    std::string message;
  } cases[] = {
      {{"--version"},
       StdFd::kClosed,
       StdFd::kDefault,
       "VerbamillMPI: write error: Bad file descriptor\n"},
      {{"-q", "--top", "3", "in.txt"},
       StdFd::kDevFull,
       StdFd::kDefault,
       "VerbamillMPI: write error: No space left on device\n"},
      // The closing line on a full standard error: its message goes there too.
      {{"in.txt"}, StdFd::kDefault, StdFd::kDevFull, ""},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in.txt"), "alpha beta alpha\n");
    vmtest::Stdio stdio;
    stdio.out = c.out;
    stdio.err = c.err;
    const RunResult r = vmtest::run_with(mpitest::mpi_program(), c.args, dir.path(), {}, stdio);
    std::string label;
    for (const std::string &a : c.args) label += " " + a;
    EXPECT_EQ(r.status, 1) << label << describe(r);
    EXPECT_EQ(r.err, c.message) << label;
  }
}

// A shell command line of words, each quoted.
std::string shell_words(const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &w : words) {
    line += " '";
    for (const char ch : w) line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    line += "'";
  }
  return line;
}

TEST(VerbamillMPI, OutputIntoMpirunsFileLandsWhereMpirunsWouldBetweenTheShellsLines) {
  ScratchDir dir;
  write_file(dir.file("in.txt"), "alpha beta alpha\n");
  const std::string mpirun =
      shell_words(concat(mpitest::mpirun_command(), {"-n", "2", mpitest::mpi_program()}));
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  const struct {
    std::vector<std::string> options;
    const char *redirect;
  } cases[] = {
      {{"-q", "-o", "-"}, ">"},
      {{"-q", "-o", "-"}, ">>"},
      {{"-q", "--top", "2"}, ">"},
  };
  for (const auto &c : cases) {
    // What the chain prints, between the shell's lines.
    ScratchDir chain_dir;
    const RunResult chain =
        vmtest::run(mpitest::chain_program(), concat(c.options, {"-r", "2", dir.file("in.txt")}),
                    chain_dir.path(), env);
    ASSERT_EQ(chain.status, 0) << chain.err;
    ASSERT_NE(chain.out, "");
    write_file(dir.file("out"), "before\n");
    const std::string command = "{ echo head;" + mpirun + shell_words(c.options) +
                                " in.txt; echo tail; } " + c.redirect + " out";
    const RunResult r = vmtest::run("/bin/sh", {"-c", command}, dir.path(), env);
    std::string label = c.redirect;
    for (const std::string &o : c.options) label += " " + o;
    EXPECT_EQ(r.status, 0) << label << describe(r);
    EXPECT_EQ(r.err, "") << label;
    const bool append = std::strcmp(c.redirect, ">>") == 0;
    EXPECT_EQ(read_file(dir.file("out")),
              std::string(append ? "before\n" : "") + "head\n" + chain.out + "tail\n")
        << label;
  }
}

TEST(VerbamillMPI, AProgramBetweenMpirunAndRank0GetsRank0sOutput) {
  ScratchDir dir;
  write_file(dir.file("in.txt"), "alpha beta alpha\n");
  // The shell reads rank 0's standard output itself; mpirun only copies
  // the shell's.
  const RunResult r = mpitest::run_mpi_apps(
      {{"-n", "1", "/bin/sh", "-c", "x=$(\"$0\" -q -o - in.txt) && printf '[%s]\\n' \"$x\"",
        mpitest::mpi_program()}},
      dir.path(), {"LC_ALL=C"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "[alpha 2\nbeta 1]\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// A result written to a device or a FIFO: directly, as the chain writes it.

TEST(VerbamillMPI, AResultOnADeviceOrAFifoIsWrittenAsTheChainWritesIt) {
  const struct {
    const char *output;
    bool reader;  // the FIFO has a reader
    int status;
  } cases[] = {
      {"/dev/null", false, 0},
      {"/dev/full", false, 1},  // ENOSPC
      {"fifo", true, 0},
      {"fifo", false, 1},  // ENXIO: nobody reads it
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in.txt"), "alpha beta alpha\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string label = std::string(c.output) + (c.reader ? " with a reader" : "");
    const auto run_one = [&](const std::string &program, bool mpi, std::string *read) {
      // Held for reading and writing, the FIFO has a reader from the start
      // and its bytes wait there (a result of a few bytes fits).
      const int fifo = c.reader ? ::open(dir.file("fifo").c_str(), O_RDWR | O_NONBLOCK) : -1;
      const std::vector<std::string> args = {"-q", "-o", c.output, "in.txt"};
      RunResult r = mpi ? run_mpi(2, args, dir.path(), {"LC_ALL=C"})
                        : vmtest::run(program, concat({"-r", "2"}, args), dir.path(), {"LC_ALL=C"});
      if (fifo >= 0) {
        char buf[256];
        const ssize_t n = ::read(fifo, buf, sizeof buf);
        if (n > 0) read->assign(buf, static_cast<std::size_t>(n));
        ::close(fifo);
      }
      return r;
    };
    std::string chain_read;
    const RunResult chain = run_one(mpitest::chain_program(), false, &chain_read);
    std::string mpi_read;
    const RunResult r = run_one("", true, &mpi_read);
    EXPECT_EQ(chain.status, c.status) << label << chain.err;
    EXPECT_EQ(r.status, c.status) << label << describe(r);
    std::string want_err = chain.err;
    if (want_err.rfind("VerbamillChain", 0) == 0) want_err.replace(0, 14, "VerbamillMPI");
    EXPECT_EQ(r.err, want_err) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(mpi_read, chain_read) << label;
    if (c.reader) {
      EXPECT_EQ(mpi_read, "alpha 2\nbeta 1\n") << label;
    }
    EXPECT_FALSE(file_exists(dir.file("Result"))) << label;
  }
}

// ---------------------------------------------------------------------------
// Ranks that differ from rank 0.

TEST(VerbamillMPI, ARankThatSeesOtherInputsEndsTheRun) {
  const struct {
    const char *other;  // in.txt where rank 1 runs, or nullptr for none
    int status;
    std::string err;
  } cases[] = {
      {"short\n", 1,
       "'in.txt' has 6 bytes on this host but 24 on rank 0's; every rank must read the same "
       "inputs\n"},
      {nullptr, 1,
       "cannot read 'in.txt' on this host: No such file or directory; every rank must read the "
       "same inputs\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("a"));
    vmtest::make_dir(dir.file("b"));
    write_file(dir.file("a/in.txt"), "alpha beta gamma delta\n\n");
    if (c.other != nullptr) write_file(dir.file("b/in.txt"), c.other);
    plant_earlier_result(dir);
    const std::string program = mpitest::mpi_program();
    const RunResult r = mpitest::run_mpi_apps(
        {{"-n", "1", "-wdir", dir.file("a"), program, "-o", dir.file(kResult), "in.txt"},
         {"-n", "1", "-wdir", dir.file("b"), program, "-o", dir.file(kResult), "in.txt"}},
        dir.path(), {"LC_ALL=C"});
    const std::string label = c.other != nullptr ? "other size" : "missing";
    EXPECT_EQ(r.status, c.status) << label << describe(r);
    EXPECT_EQ(r.err, "VerbamillMPI: rank 1 (host " + this_host() + "): " + c.err) << label;
    EXPECT_EQ(read_file(dir.file(kResult)), kEarlier) << label;
    EXPECT_EQ(result_dir_listing(dir), "vm.txt\n") << label;
  }
}

// ---------------------------------------------------------------------------
// Failures during the count.

// Inputs of which only the last rank of two reads the second.
std::vector<std::string> write_two_inputs(const ScratchDir &dir) {
  write_file(dir.file("in1.txt"),
             vmtest::read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt")));
  write_file(dir.file("in2.txt"), "tail words here\n");
  return {"in1.txt", "in2.txt"};
}

TEST(VerbamillMPI, AFailedReadOnOneRankEndsTheRunAndKeepsTheEarlierResult) {
  ScratchDir dir;
  const std::vector<std::string> inputs = write_two_inputs(dir);
  plant_earlier_result(dir);
  vmtest::Fault fault;
  fault.call = "read";
  fault.err = "EIO";
  fault.path = "in2.txt";
  fault.exe = "VerbamillMPI";
  fault.env = "OMPI_COMM_WORLD_RANK=1";  // rank 0 reads the first bytes of its inputs too
  const std::string log = dir.file("faults.log");
  const RunResult r =
      run_mpi(2, inputs, dir.path(), concat({"LC_ALL=C"}, vmtest::fault_env(fault, log)));
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "VerbamillMPI: rank 1 (host " + this_host() +
                       "): cannot read 'in2.txt' at byte 0: Input/output error\n");
  EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u);
  EXPECT_EQ(read_file(dir.file(kResult)), kEarlier);
  EXPECT_EQ(result_dir_listing(dir), "vm.txt\n");
}

TEST(VerbamillMPI, AFailedSyncOfTheResultKeepsTheEarlierOne) {
  ScratchDir dir;
  const std::vector<std::string> inputs = write_two_inputs(dir);
  plant_earlier_result(dir);
  vmtest::Fault fault;
  fault.call = "fsync";
  fault.err = "ENOSPC";
  fault.exe = "VerbamillMPI";
  const std::string log = dir.file("faults.log");
  const RunResult r = run_mpi(3, concat({"-q"}, inputs), dir.path(),
                              concat({"LC_ALL=C"}, vmtest::fault_env(fault, log)));
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err,
            "VerbamillMPI: cannot write the result './Result/vm.txt': No space left on device\n");
  EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u);
  EXPECT_EQ(read_file(dir.file(kResult)), kEarlier);
  EXPECT_EQ(result_dir_listing(dir), "vm.txt\n");
}

TEST(VerbamillMPI, AFullDiskKeepsTheEarlierResult) {
  ScratchDir dir;
  const std::vector<std::string> inputs = write_two_inputs(dir);
  vmtest::make_dir(dir.file("Result"));
  // A file system of four pages in a mount namespace of the run's own: the
  // earlier result takes one, the new one needs about eight.
  std::string command =
      "mount -t tmpfs -o size=16k tmpfs Result || exit 99\n"
      "printf 'earlier 1\\n' > Result/vm.txt\n";
  for (const std::string &word :
       concat(mpitest::mpirun_command(), {"-n", "2", mpitest::mpi_program(), "-q"})) {
    command += "'" + word + "' ";
  }
  command += "in1.txt in2.txt\nstatus=$?\ncat Result/vm.txt\nls -A Result\nexit $status\n";
  const RunResult probe = vmtest::run("/usr/bin/unshare", {"--mount", "true"}, dir.path());
  if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  const RunResult r = vmtest::run("/usr/bin/unshare", {"--mount", "/bin/sh", "-c", command},
                                  dir.path(), {"LC_ALL=C"});
  if (r.status == 99) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.err;
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err,
            "VerbamillMPI: cannot write the result './Result/vm.txt' (the lines of rank 0): "
            "No space left on device\n");
  EXPECT_EQ(r.out, std::string(kEarlier) + "vm.txt\n");
}

// A point where the test kills a rank: the rank waits in its first call of
// a class on a path (a paused fault) until the test sends it SIGKILL.
struct KillGate {
  const char *label;
  int rank;  // the rank killed
  const char *call;
  const char *path;  // exactly this path: the new result is an unnamed file opened as "."
};

// Kills one rank of a run of 3 over write_two_inputs (rank 2 alone reads
// in2.txt) at gate. Returns what mpirun did.
RunResult run_killed_at(const ScratchDir &dir, const KillGate &gate, const Launch &launch) {
  const std::vector<std::string> inputs = write_two_inputs(dir);
  vmtest::Fault fault;
  fault.call = gate.call;
  fault.path = gate.path;
  fault.exact = true;
  fault.exe = "VerbamillMPI";
  fault.env = "OMPI_COMM_WORLD_RANK=" + std::to_string(gate.rank);
  fault.pause = true;
  const std::string log = dir.file("faults.log");
  vmtest::Started mpirun =
      mpitest::start_mpi(3, concat({"-q"}, inputs), dir.path(),
                         concat({"LC_ALL=C"}, vmtest::fault_env(fault, log)), launch);
  if (vmtest::wait_for_fault(log, mpirun)) {
    const int pid = mpitest::rank_pid(mpirun.pid(), gate.rank);
    EXPECT_GT(pid, 0) << gate.label;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  return mpirun.wait();
}

// The points a rank is killed at: another rank while it counts, and rank
// 0 as it writes its own lines into the new result.
constexpr KillGate kKillGates[] = {
    {"rank 1 killed while it reads its share", 1, "read", "in1.txt"},
    {"rank 2 killed while it reads its share", 2, "read", "in2.txt"},
    {"rank 0 killed as it writes the new result", 0, "write", "."},
};

TEST(VerbamillMPI, AKilledRankEndsTheRunAndKeepsTheEarlierResult) {
  for (const KillGate &gate : kKillGates) {
    ScratchDir dir;
    plant_earlier_result(dir);
    vmtest::ScopedSubreaper reaper;
    Launch launch;
    launch.quiet = false;  // mpirun's own report of the killed rank
    launch.grace = true;   // without it, mpirun's SIGKILL may end rank 0 before its line
    const RunResult r = run_killed_at(dir, gate, launch);
    EXPECT_NE(r.status, 0) << gate.label << describe(r);
    if (gate.rank == 0) {
      // Rank 0 cannot speak: the report is mpirun's.
      EXPECT_NE(r.err.find("process rank 0 with PID"), std::string::npos) << gate.label << r.err;
      EXPECT_NE(r.err.find("exited on signal 9 (Killed)"), std::string::npos)
          << gate.label << r.err;
    } else {
      // Rank 0's line, among mpirun's text (naming the killed rank or rank
      // 0's status, whichever mpirun saw first, before or after the line
      // it passes on), which mpirun -q leaves out.
      EXPECT_NE(r.err.find("VerbamillMPI: rank " + std::to_string(gate.rank) + " (host " +
                           this_host() + ") ended during the count; no result was written\n"),
                std::string::npos)
          << gate.label << r.err;
    }
    EXPECT_EQ(read_file(dir.file(kResult)), kEarlier) << gate.label;
    EXPECT_EQ(result_dir_listing(dir), "vm.txt\n") << gate.label;
    // mpirun ends without waiting for the ranks it killed; they come here.
    // Each must end (a rank left running would keep this test waiting
    // until its time limit).
    reap_children();
  }
}

// mpirun -q leaves the report of a rank that ends to rank 0: one line,
// whatever the stage, and the earlier result kept.
TEST(VerbamillMPI, ARankThatEndsDuringTheCountIsNamedInOneLineOfRank0s) {
  const std::string ended =
      " (host " + this_host() + ") ended during the count; no result was written\n";
  for (const KillGate &gate : kKillGates) {
    if (gate.rank == 0) continue;  // rank 0 cannot speak
    ScratchDir dir;
    plant_earlier_result(dir);
    vmtest::ScopedSubreaper reaper;
    Launch launch;
    launch.grace = true;  // mpirun's default: SIGTERM, then SIGKILL a second later
    launch.mpirun_extra = {"-q"};
    const RunResult r = run_killed_at(dir, gate, launch);
    EXPECT_NE(r.status, 0) << gate.label << describe(r);
    EXPECT_EQ(r.err, "VerbamillMPI: rank " + std::to_string(gate.rank) + ended) << gate.label;
    EXPECT_EQ(r.out, "") << gate.label;
    EXPECT_EQ(read_file(dir.file(kResult)), kEarlier) << gate.label;
    EXPECT_EQ(result_dir_listing(dir), "vm.txt\n") << gate.label;
    reap_children();
  }
}

}  // namespace
