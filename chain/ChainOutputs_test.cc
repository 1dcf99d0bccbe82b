// End-to-end tests of VerbamillChain's everyday options, with the real
// program in fresh scratch directories: standard input as an input, -R
// walks, --files0-from lists, the result on standard output, the --top
// formats, -q, the banners of many inputs summed unless -v, --color, the
// progress bar on a terminal, --plot, and write errors of the program's own
// output.

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChainParallel.h"
#include "Plot.h"
#include "Progress.h"
#include "WorkFiles.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::StdFd;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");

// Every run names its locale and says nothing of NO_COLOR (an empty value
// is no request), whatever the environment of the test program holds.
const std::vector<std::string> kEnv = {"LC_ALL=C", "NO_COLOR="};

// The small input most tests count: 9 words, 5 distinct.
constexpr const char kSmallText[] = "b a c b a d e e e\n";

// Where a default run leaves things, relative to its directory.
constexpr const char *kTmp = workfiles::kTmpDirName;
constexpr const char kResultDir[] = "Result";
constexpr const char *kResult = workfiles::kDefaultResultFile + 2;  // no "./"
constexpr const char *kMapFile = workfiles::kSingleMapFile + 2;

// ANSI sequences of the stage banners and the --top table.
constexpr const char kGreen[] = "\033[0;32m";
constexpr const char kLightGreen[] = "\033[0;92m";
constexpr const char kReset[] = "\033[0m";
constexpr const char kBold[] = "\033[1m";
constexpr const char kEraseToEnd[] = "\033[K";

// The status of a bad command line or input, and of other failures.
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

std::string usage_error(const std::string &message) {
  return "VerbamillChain: " + message + "\nTry 'VerbamillChain --help' for more information.\n";
}

// The work files of a run in dir (the lock file, which holds a pid, left out).
std::map<std::string, std::string> work_files(const ScratchDir &dir) {
  return vmtest::files_in(dir.file(kTmp));
}

// text with the pids and the seconds of the stage banners masked.
std::string masked(const std::string &text) {
  static const std::regex kPid("(Mapper|Suflle|Reducer)_[0-9]+ ");
  static const std::regex kSeconds("in [0-9]+\\.[0-9]+ secs");
  return std::regex_replace(std::regex_replace(text, kPid, "$1_<pid> "), kSeconds, "in <t> secs");
}

// The stage banners, masked, of a one-reducer run over the input "in"
// holding kSmallText: with their colours, or plain. The map combines its
// one piece (5 distinct words of 9), so the shuffle reads 5 records.
std::string small_banners(bool color) {
  static const struct {
    bool bright;
    const char *text;
  } kLines[] = {
      {false, "[Map Stage]\tStart Mapper to process 1 input files.\n"},
      {true, "\t\tMapper_<pid> processed 9 words from in file.\n"},
      {false, "[Map Stage]\tMapper Done. Processed 9 words from 1 input files in <t> secs.\n"},
      {false,
       "[Suffle Stage]\tStart Suffle to process 1 input files and generate 1 output files.\n"},
      {true, "\t\tSuflle_<pid> processed 5 tuples from ./tmp/_map.tmp file.\n"},
      {false, "[Suffle Stage]\tEnd Suffle: Processed 5 tupples in <t> secs.\n"},
      {false, "[Reduce Stage]\tStart Reduceer to process 1 input files.\n"},
      {true, "\t\tReducer_<pid> processed 5 words from tmp/_suffle_0.tmp file.\n"},
      {false,
       "[Reduce Stage]\tReducer Done. Processed 5 diferent words with 1 reducers in <t> secs.\n"},
  };
  std::string out;
  for (const auto &line : kLines) {
    if (color) out += line.bright ? kLightGreen : kGreen;
    out += line.text;
    if (color) out += kReset;
  }
  return out;
}

// The result of the small input.
constexpr const char kSmallResult[] = "a 2\nb 2\nc 1\nd 1\ne 3\n";

// The line -v begins with under kEnv's locale, whose character set is
// ASCII: the map stage's word rule, by default.
constexpr const char kRuleNote[] =
    "VerbamillChain: word rule: latin1, the ASCII and Latin-1 letters (the default under a "
    "locale whose character set is ANSI_X3.4-1968)\n";

// The closing line of a run that counted words words (distinct of them
// distinct) in files files, its time masked (vmtest::masked_run_time),
// the result shown as label; in the stages' green with color.
// n with a comma before every group of three digits from the right.
std::string grouped(long long n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

std::string closing(long long words, long long distinct, int files, const std::string &label,
                    bool color = false) {
  const std::string line = "Counted " + grouped(words) + " words (" + grouped(distinct) +
                           " distinct) in " + grouped(files) + (files == 1 ? " file" : " files") +
                           " in <t>: " + label;
  return color ? kGreen + line + kReset + "\n" : line + "\n";
}

// The closing line of a run over the small input.
std::string small_closing(const std::string &label = "./Result/vm.txt", bool color = false) {
  return closing(9, 5, 1, label, color);
}

// What a run on a terminal wrote there without the frames of the progress
// bar (each "\r", a line, then an erase to its end), its time masked and
// every newline as "\n".
std::string without_bar(const std::string &terminal) {
  static const std::regex kFrame("\r[^\r\n]*\033\\[K");
  static const std::regex kCrLf("\r\n");
  return vmtest::masked_run_time(
      std::regex_replace(std::regex_replace(terminal, kFrame, ""), kCrLf, "\n"));
}

// Bars of the --top table: the largest count takes all its columns, a count
// of two thirds of it two thirds of them, rounded.
constexpr std::size_t kFullBar = 40;
constexpr std::size_t kTwoThirdsBar = 27;

// The --top 2 table of the small input under the C locale (bars of '#'),
// the result shown as label: plain or coloured.
std::string small_table(bool color, const std::string &label = "./Result/vm.txt") {
  const std::string bold = color ? kBold : "";
  const std::string green = color ? kGreen : "";
  const std::string reset = color ? kReset : "";
  return "\nTop 2 of 9 words (5 distinct) in " + label + ":\n" + bold +
         "rank  word  count    share" + reset + "\n" + "   1  e         3   33.33%  " + green +
         std::string(kFullBar, '#') + reset + "\n" + "   2  a         2   22.22%  " + green +
         std::string(kTwoThirdsBar, '#') + reset + "\n";
}

// A directory holding the small input as "in".
struct SmallRun {
  ScratchDir dir;
  SmallRun() { write_file(dir.file("in"), kSmallText); }
};

vmtest::Stdio stdio_of(StdFd in, StdFd out, StdFd err) {
  vmtest::Stdio s;
  s.in = in;
  s.out = out;
  s.err = err;
  return s;
}

// Words made of letters only, different for every i.
std::string letters_of(int i) {
  std::string w;
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return w;
}

// ---------------------------------------------------------------------------
// Standard input.

// Text larger than a pipe's buffer, with letters of U+00C0..U+00FF, and no
// newline at its end.
std::string stdin_text() {
  std::string text = "Hello hello HELLO, \xC3\x89t\xC3\xA9 \xC3\xA9t\xC3\xA9\n";
  for (int i = 0; i < 30000; ++i) text += letters_of(i * 7919) + (i % 13 == 0 ? "\n" : " ");
  return text + "last";
}

TEST(ChainOutputs, StandardInputMapsLikeAFileOfTheSameBytes) {
  static const struct {
    std::vector<std::string> with_stdin;  // the operands, "-" for standard input
    std::vector<std::string> with_file;   // the same run over the file "same"
  } cases[] = {
      {{"-"}, {"same"}},
      {{}, {"same"}},
      {{"before", "-", "after"}, {"before", "same", "after"}},
      {{"-m", "before", "-", "after"}, {"-m", "before", "same", "after"}},
      {{"-j", "1", "before", "-"}, {"-j", "1", "before", "same"}},
  };
  const std::string text = stdin_text();
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.with_stdin) label += "[" + a + "]";
    ScratchDir want_dir, got_dir;
    for (const ScratchDir *d : {&want_dir, &got_dir}) {
      write_file(d->file("same"), text);
      write_file(d->file("before"), "First words\n");
      write_file(d->file("after"), "Words after\n");
    }
    std::vector<std::string> want_args = {"-q", "-r", "2"};
    want_args.insert(want_args.end(), c.with_file.begin(), c.with_file.end());
    const RunResult want = vmtest::run(kChain, want_args, want_dir.path(), kEnv);
    ASSERT_EQ(want.status, 0) << label << want.err;

    std::vector<std::string> got_args = {"-q", "-r", "2"};
    got_args.insert(got_args.end(), c.with_stdin.begin(), c.with_stdin.end());
    const RunResult got = vmtest::run_with_input(kChain, got_args, got_dir.path(), kEnv, text);
    EXPECT_EQ(got.status, 0) << label;
    EXPECT_EQ(got.err, "") << label;
    EXPECT_EQ(got.out, "") << label;
    const auto want_files = work_files(want_dir);
    ASSERT_FALSE(want_files.empty()) << label;
    vmtest::expect_same_files(want_files, work_files(got_dir), label);
    EXPECT_EQ(read_file(got_dir.file(kResult)), read_file(want_dir.file(kResult))) << label;
  }
}

TEST(ChainOutputs, NoFileWithATerminalOnStandardInputIsAUsageError) {
  SmallRun run;
  const RunResult r =
      vmtest::run_with(kChain, {"-q"}, run.dir.path(), kEnv,
                       stdio_of(StdFd::kTerminal, StdFd::kDefault, StdFd::kDefault));
  EXPECT_EQ(r.status, kUsageStatus);
  EXPECT_EQ(r.err, usage_error("no input file"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.terminal, "");
  EXPECT_FALSE(file_exists(run.dir.file(kTmp)));
  EXPECT_FALSE(file_exists(run.dir.file(kResultDir)));
}

// ---------------------------------------------------------------------------
// -R, --recursive.

// One file of the walk test tree and the word it holds.
struct TreeFile {
  const char *path;
  const char *word;
};

// The files a walk of the tree finds, in byte order of their whole paths
// ('-' < '.' < '/'), not in the order of a walk that sorts each directory's
// entries or takes a directory before its files.
constexpr TreeFile kTreeOrder[] = {
    {"t/a/b-c", "dash"}, {"t/a/b.d", "dot"}, {"t/a/b/x", "slash"},
    {"t/sub/m", "emm"},  {"t/z", "zed"},
};

// The result of counting every file of the tree.
constexpr const char kTreeResult[] = "dash 1\ndot 1\nemm 1\nslash 1\nzed 1\n";

// Builds the tree under dir: the files above, and links a walk does not
// follow: t/sub/lz to t/z, one to a directory, one up the tree (a loop).
void build_tree(const ScratchDir &dir) {
  for (const char *d : {"t", "t/a", "t/a/b", "t/sub"}) vmtest::make_dir(dir.file(d));
  for (const TreeFile &f : kTreeOrder) write_file(dir.file(f.path), std::string(f.word) + "\n");
  ASSERT_EQ(::symlink("../z", dir.file("t/sub/lz").c_str()), 0);
  ASSERT_EQ(::symlink("../a", dir.file("t/sub/ld").c_str()), 0);
  ASSERT_EQ(::symlink("..", dir.file("t/sub/up").c_str()), 0);
}

TEST(ChainOutputs, RecursiveWalksTheTreeInByteOrderOfWholePaths) {
  ScratchDir dir;
  build_tree(dir);
  // One map file per input: the files in walk order.
  const RunResult per_input = vmtest::run(kChain, {"-q", "-R", "-m", "t"}, dir.path(), kEnv);
  // The links are summed into one note (not with -q).
  ASSERT_EQ(per_input.status, 0) << per_input.err;
  EXPECT_EQ(per_input.out + per_input.err, "");
  std::map<std::string, std::string> want;
  std::string all;
  for (std::size_t i = 0; i < std::size(kTreeOrder); ++i) {
    const std::string record = std::string(kTreeOrder[i].word) + " 1\n";
    want["_map_" + std::to_string(i) + ".tmp"] = record;
    all += record;
  }
  auto got = work_files(dir);
  for (auto it = got.begin(); it != got.end();) {
    it = it->first.rfind("_map_", 0) == 0 ? std::next(it) : got.erase(it);
  }
  EXPECT_EQ(got, want);

  // One map file: the records in the same order; the banners of -v name
  // the files in it.
  ScratchDir one;
  build_tree(one);
  const RunResult r = vmtest::run(kChain, {"-R", "--color=never", "t"}, one.path(), kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vmtest::masked_run_time(r.err),
            "VerbamillChain: 3 symbolic links skipped (-L follows them, -v names them)\n"
            "Counted 5 words (5 distinct) in 5 files in <t>: ./Result/vm.txt\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(one.file(kMapFile)), all);
  const RunResult v = vmtest::run(kChain, {"-v", "-R", "--color=never", "t"}, one.path(), kEnv);
  ASSERT_EQ(v.status, 0) << v.err;
  std::string named;
  for (const std::string &line : lines_of(masked(v.err))) {
    const std::string head = "\t\tMapper_<pid> processed 1 words from ";
    if (line.rfind(head, 0) == 0) named += line.substr(head.size()) + "\n";
  }
  std::string want_named;
  for (const TreeFile &f : kTreeOrder) want_named += std::string(f.path) + " file.\n";
  EXPECT_EQ(named, want_named);
  EXPECT_EQ(read_file(one.file(kResult)), kTreeResult);
}

// What a walk cannot count is named on standard error, as "PATH: reason",
// and skipped; the rest is counted, the result written, and the status is
// 1 (as wc, grep -r and du end). The walk follows links (-L), to say where
// they lead.
TEST(ChainOutputs, RecursiveEntryThatCannotBeReadIsNamedAndSkipped) {
  // Root reads everything whatever the permission bits, so the unreadable
  // entries are links that lead nowhere and opens the fault library fails.
  constexpr const char kWithoutSlash[] = "dash 1\ndot 1\nemm 1\nzed 1\n";
  static const struct {
    const char *label;
    const char *link;  // a link to add to the tree, or nullptr
    const char *target;
    const char *fifo;       // a FIFO to add, or nullptr
    const char *fail_path;  // the open to fail with EACCES, or nullptr
    const char *message;
    const char *result;
  } cases[] = {
      {"dangling link", "t/sub/dangle", "nowhere", nullptr, nullptr,
       "t/sub/dangle: dangling symbolic link", kTreeResult},
      {"link to itself", "t/sub/self", "self", nullptr, nullptr,
       "t/sub/self: Too many levels of symbolic links", kTreeResult},
      {"FIFO", nullptr, nullptr, "t/sub/fifo", nullptr, "t/sub/fifo: not a regular file (a FIFO)",
       kTreeResult},
      {"link to a FIFO", "t/a/lf", "../sub/fifo", "t/sub/fifo", nullptr,
       "t/a/lf: not a regular file (a FIFO)\n"
       "VerbamillChain: t/sub/fifo: not a regular file (a FIFO)",
       kTreeResult},
      {"character device", "t/sub/null", "/dev/null", nullptr, nullptr,
       "t/sub/null: not a regular file (a character device)", kTreeResult},
      {"directory that cannot be opened", nullptr, nullptr, nullptr, "t/a/b",
       "t/a/b: Permission denied", kWithoutSlash},
      {"file that cannot be opened", nullptr, nullptr, nullptr, "b/x", "t/a/b/x: Permission denied",
       kWithoutSlash},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    build_tree(dir);
    if (c.fifo != nullptr) {
      ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0644), 0) << c.label;
    }
    if (c.link != nullptr) {
      ASSERT_EQ(::symlink(c.target, dir.file(c.link).c_str()), 0) << c.label;
    }
    std::vector<std::string> env = kEnv;
    const std::string log = dir.file("fault.log");
    if (c.fail_path != nullptr) {
      vmtest::Fault fault;
      fault.call = "open";
      fault.err = "EACCES";
      fault.path = c.fail_path;
      fault.exe = "VerbamillChain";
      const auto fenv = vmtest::fault_env(fault, log);
      env.insert(env.end(), fenv.begin(), fenv.end());
    }
    const RunResult r = vmtest::run(kChain, {"-q", "-L", "t"}, dir.path(), env);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, std::string("VerbamillChain: ") + c.message + "\n") << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_EQ(read_file(dir.file(kResult)), c.result) << c.label;
    if (c.fail_path != nullptr) {
      EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u) << c.label;
    }
  }
}

// A FIFO named as an input and a file of /proc (whose size says nothing of
// its bytes) are read in sequence, each by one thread: the work files and
// the result are those of regular files of the same bytes, read by
// position, beside a regular file of two map pieces.
TEST(ChainOutputs, AFifoAndAProcFileMapLikeRegularFilesOfTheSameBytes) {
  const std::string proc = "/proc/version";
  const std::string proc_text = read_file(proc);
  ASSERT_FALSE(proc_text.empty());
  std::string fifo_text = stdin_text();
  std::string big;
  while (big.size() <= ParallelTuning{}.combine_chunk) big += stdin_text();
  for (const char *threads : {"1", "4"}) {
    ScratchDir want_dir, got_dir;
    for (const ScratchDir *d : {&want_dir, &got_dir}) write_file(d->file("big"), big);
    write_file(want_dir.file("fifo"), fifo_text);
    write_file(want_dir.file("proc"), proc_text);
    const RunResult want = vmtest::run(
        kChain, {"-q", "-j", threads, "-r", "2", "fifo", "big", "proc"}, want_dir.path(), kEnv);
    ASSERT_EQ(want.status, 0) << threads << want.err;

    ASSERT_EQ(::mkfifo(got_dir.file("fifo").c_str(), 0644), 0);
    std::thread writer([&] {
      const int fd = ::open(got_dir.file("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      for (std::size_t at = 0; at < fifo_text.size();) {
        const ssize_t n = ::write(fd, fifo_text.data() + at, fifo_text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    const RunResult got = vmtest::run(kChain, {"-q", "-j", threads, "-r", "2", "fifo", "big", proc},
                                      got_dir.path(), kEnv);
    writer.join();
    EXPECT_EQ(got.status, 0) << threads << got.err;
    EXPECT_EQ(got.err, "") << threads;
    vmtest::expect_same_files(work_files(want_dir), work_files(got_dir),
                              std::string("-j ") + threads);
    EXPECT_EQ(read_file(got_dir.file(kResult)), read_file(want_dir.file(kResult))) << threads;
  }
}

// ---------------------------------------------------------------------------
// --files0-from.

// More inputs than any fixed table of a few dozen would hold.
constexpr int kManyInputs = 200;

// n inputs, named so that some hold spaces and newlines, each with a word
// of its own; returns their names in order.
std::vector<std::string> many_inputs(const ScratchDir &dir, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    std::string name = "in " + std::to_string(i);
    if (i % 3 == 0) name += "\nsecond line";
    if (i % 7 == 0) name = " " + name + " ";
    write_file(dir.file(name), "Word" + letters_of(i) + " common\n");
    names.push_back(name);
  }
  return names;
}

std::string nul_list(const std::vector<std::string> &names, bool last_nul) {
  std::string list;
  for (const std::string &n : names) list += n + '\0';
  if (!last_nul) list.pop_back();
  return list;
}

TEST(ChainOutputs, Files0FromReadsAnyNumberOfNamesFromAFileOrStandardInput) {
  ScratchDir dir;
  const std::vector<std::string> names = many_inputs(dir, kManyInputs);
  std::vector<std::string> operands = {"-q"};
  operands.insert(operands.end(), names.begin(), names.end());
  const RunResult want = vmtest::run(kChain, operands, dir.path(), kEnv);
  ASSERT_EQ(want.status, 0) << want.err;
  const std::string want_map = read_file(dir.file(kMapFile));
  const std::string want_result = read_file(dir.file(kResult));
  ASSERT_NE(want_result.find("common 200\n"), std::string::npos) << want_result;

  write_file(dir.file("list"), nul_list(names, true));
  const RunResult from_file = vmtest::run(kChain, {"-q", "--files0-from=list"}, dir.path(), kEnv);
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out + from_file.err, "");
  EXPECT_EQ(read_file(dir.file(kMapFile)), want_map) << "list in a file";
  EXPECT_EQ(read_file(dir.file(kResult)), want_result) << "list in a file";

  const RunResult from_stdin = vmtest::run_with_input(kChain, {"-q", "--files0-from", "-"},
                                                      dir.path(), kEnv, nul_list(names, false));
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out + from_stdin.err, "");
  EXPECT_EQ(read_file(dir.file(kMapFile)), want_map) << "list on standard input";
  EXPECT_EQ(read_file(dir.file(kResult)), want_result) << "list on standard input";
}

TEST(ChainOutputs, Files0FromBadListsAreUsageErrors) {
  const std::string nul(1, '\0');
  // More names than -m takes, each a file of its own (a file named twice
  // is one input).
  std::vector<std::string> names;
  for (int i = 0; i <= workfiles::kMaxMapFiles; ++i) names.push_back("in" + std::to_string(i));
  const std::string many = nul_list(names, true);
  const struct {
    const char *label;
    std::string list;  // written to "list", and given on standard input
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"empty name in the middle",
       "in" + nul + nul + "in",
       {"--files0-from=list"},
       "list: invalid zero-length file name (name 2)"},
      {"empty first name",
       nul + "in",
       {"--files0-from=list"},
       "list: invalid zero-length file name (name 1)"},
      {"empty name on standard input",
       "in" + nul + "in" + nul + nul,
       {"--files0-from=-"},
       "-: invalid zero-length file name (name 3)"},
      {"standard input named on standard input",
       "in" + nul + "-",
       {"--files0-from=-"},
       "when reading file names from standard input, no file name of '-' allowed"},
      {"operands besides the list",
       "in",
       {"--files0-from=list", "in"},
       "file operands cannot be combined with --files0-from"},
      {"no names", "", {"--files0-from=list"}, "no input file in 'list'"},
      {"-m with 33 names",
       many,
       {"-m", "--files0-from=list"},
       "--map-per-input needs 2 to 32 input files (33 given)"},
      {"-m with 33 names on standard input",
       many,
       {"-m", "--files0-from=-"},
       "--map-per-input needs 2 to 32 input files (33 given)"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "word\n");
    for (const std::string &name : names) write_file(dir.file(name), "word\n");
    write_file(dir.file("list"), c.list);
    const RunResult r = vmtest::run_with_input(kChain, c.args, dir.path(), kEnv, c.list);
    EXPECT_EQ(r.status, kUsageStatus) << c.label;
    EXPECT_EQ(r.err, usage_error(c.message)) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_FALSE(file_exists(dir.file(kTmp))) << c.label;
    EXPECT_FALSE(file_exists(dir.file(kResultDir))) << c.label;
  }
}

// A listed name that cannot be counted is named and skipped, as a walk's
// entries are; a list that cannot be read is an input that cannot be read.
TEST(ChainOutputs, Files0FromEntriesThatCannotBeReadAreNamedAndSkipped) {
  const std::string nul(1, '\0');
  ScratchDir dir;
  write_file(dir.file("in"), "word\n");
  vmtest::make_dir(dir.file("d"));
  write_file(dir.file("d/f"), "deep\n");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("dangle").c_str()), 0);
  write_file(dir.file("list"), "gone" + nul + "in" + nul + "d" + nul + "fifo" + nul + "dangle");
  const RunResult r = vmtest::run(kChain, {"-q", "--files0-from=list"}, dir.path(), kEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "VerbamillChain: gone: No such file or directory\n"
            "VerbamillChain: d: is a directory (use -R to count its files)\n"
            "VerbamillChain: fifo: not a regular file (a FIFO)\n"
            "VerbamillChain: dangle: dangling symbolic link\n");
  EXPECT_EQ(read_file(dir.file(kResult)), "word 1\n");

  // With -R, a listed directory is walked.
  const RunResult walked =
      vmtest::run(kChain, {"-q", "-R", "--files0-from=list"}, dir.path(), kEnv);
  EXPECT_EQ(walked.status, 1);
  EXPECT_EQ(read_file(dir.file(kResult)), "deep 1\nword 1\n");

  ScratchDir none;
  const RunResult missing = vmtest::run(kChain, {"-q", "--files0-from=missing"}, none.path(), kEnv);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "VerbamillChain: cannot read 'missing': No such file or directory\n");
  EXPECT_FALSE(file_exists(none.file(kTmp)));
  EXPECT_FALSE(file_exists(none.file(kResultDir)));
}

TEST(ChainOutputs, Files0FromMapPerInputCountsTheListedInputs) {
  ScratchDir dir;
  const std::vector<std::string> names = many_inputs(dir, kManyInputs);
  write_file(dir.file("list"), nul_list(names, true));
  const RunResult r = vmtest::run(kChain, {"-m", "--files0-from=list"}, dir.path(), kEnv);
  EXPECT_EQ(r.status, kUsageStatus);
  EXPECT_EQ(r.err, usage_error("--map-per-input needs 2 to 32 input files (200 given)"));
  EXPECT_FALSE(file_exists(dir.file(kTmp)));

  // As many as -m takes: one map file each.
  constexpr int kMost = workfiles::kMaxMapFiles;
  const std::vector<std::string> most(names.begin(), names.begin() + kMost);
  write_file(dir.file("list"), nul_list(most, true));
  const RunResult ok = vmtest::run(kChain, {"-q", "-m", "--files0-from=list"}, dir.path(), kEnv);
  EXPECT_EQ(ok.status, 0) << ok.err;
  const auto map_name = [&](int i) { return dir.file("tmp/_map_" + std::to_string(i) + ".tmp"); };
  EXPECT_EQ(read_file(map_name(kMost - 1)), "word" + letters_of(kMost - 1) + " 1\ncommon 1\n");
  EXPECT_FALSE(file_exists(map_name(kMost)));
}

// ---------------------------------------------------------------------------
// -o -: the result on standard output.

TEST(ChainOutputs, ResultOnStandardOutputAloneTheConsoleOnStandardError) {
  SmallRun file_run;
  const RunResult to_file = vmtest::run(kChain, {"-r", "1", "in"}, file_run.dir.path(), kEnv);
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  ASSERT_EQ(read_file(file_run.dir.file(kResult)), kSmallResult);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(vmtest::masked_run_time(to_file.err), small_closing());

  static const struct {
    std::vector<std::string> args;
    std::string err;  // masked
  } cases[] = {
      {{"-r", "1", "-o", "-", "in"}, small_closing("standard output")},
      {{"-v", "-r", "1", "--output=-", "in"},
       kRuleNote + small_banners(false) + small_closing("standard output")},
      {{"-q", "-r", "1", "-o", "-", "in"}, ""},
      {{"-q", "-v", "-r", "1", "-o", "-", "in"}, ""},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    SmallRun run;
    const RunResult r = vmtest::run(kChain, c.args, run.dir.path(), kEnv);
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, kSmallResult) << label;
    EXPECT_EQ(vmtest::masked_run_time(masked(r.err)), c.err) << label;
    EXPECT_FALSE(file_exists(run.dir.file(kResultDir))) << label;
  }
}

// Standard output carries one thing: a command line that sends both the
// result and a listing there is refused before anything is written.
TEST(ChainOutputs, TheResultAndAListingCannotBothGoToStandardOutput) {
  const std::string tail =
      ") cannot both go to standard output: write the result to a file, or leave out the listing";
  static const struct {
    std::vector<std::string> args;  // run by sh -c with $0 the chain, unless shell is set
    const char *shell;
    std::string listing;  // the result and the listing, as the message names them
  } cases[] = {
      {{"-o", "-", "--top", "2", "--format=json", "in"}, nullptr, "-o -) and the listing (--top"},
      {{"-o", "-", "--top", "2", "in"}, nullptr, "-o -) and the listing (--top"},
      {{"--format=tsv", "--output=-", "in"}, nullptr, "-o -) and the listing (--format=tsv"},
      {{"-o", "/dev/stdout", "-t", "1", "in"}, nullptr, "-o /dev/stdout) and the listing (--top"},
      {{},
       "\"$0\" -o out.txt --format=csv in >out.txt",
       "-o out.txt) and the listing (--format=csv"},
  };
  for (const auto &c : cases) {
    std::string label = c.shell != nullptr ? c.shell : "";
    for (const auto &a : c.args) label += a + " ";
    SmallRun run;
    const RunResult r = c.shell != nullptr
                            ? vmtest::run("/bin/sh", {"-c", c.shell, kChain}, run.dir.path(), kEnv)
                            : vmtest::run(kChain, c.args, run.dir.path(), kEnv);
    EXPECT_EQ(r.status, kUsageStatus) << label;
    EXPECT_EQ(r.err, usage_error("the result (" + c.listing + tail)) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(file_exists(run.dir.file(kTmp))) << label;
    EXPECT_FALSE(file_exists(run.dir.file(kResultDir))) << label;
    if (c.shell != nullptr) {
      EXPECT_EQ(read_file(run.dir.file("out.txt")), "") << label;
    }
  }
}

// A listing for programs (tsv, csv, json) has standard output to itself,
// with or without -q: the closing line, and the banners of -v, go to
// standard error, coloured by its colour rule.
TEST(ChainOutputs, MachineListingsHaveStandardOutputToThemselves) {
  const std::string json =
      "[{\"rank\":1,\"word\":\"e\",\"count\":3,\"share\":33.33},"
      "{\"rank\":2,\"word\":\"a\",\"count\":2,\"share\":22.22}]\n";
  const std::string tsv = "rank\tword\tcount\tshare\n1\te\t3\t33.33\n2\ta\t2\t22.22\n";
  static const struct {
    std::vector<std::string> args;
    bool json;
    bool colored;
    bool verbose;
  } cases[] = {
      {{"--format=json"}, true, false, false},
      {{"--format=json", "--color=always"}, true, true, false},
      {{"--format=json", "-v"}, true, false, true},
      {{"--format=json", "-v", "--color=always"}, true, true, true},
      {{"--format=tsv", "-j", "1"}, false, false, false},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    SmallRun run;
    std::vector<std::string> args = {"-r", "1", "--top", "2", "in"};
    args.insert(args.begin(), c.args.begin(), c.args.end());
    const RunResult r = vmtest::run(kChain, args, run.dir.path(), kEnv);
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, c.json ? json : tsv) << label;
    const std::string banners = c.verbose ? kRuleNote + small_banners(c.colored) : "";
    EXPECT_EQ(vmtest::masked_run_time(masked(r.err)),
              banners + small_closing("./Result/vm.txt", c.colored))
        << label;
    EXPECT_EQ(read_file(run.dir.file(kResult)), kSmallResult) << label;
    if (c.json) {
      const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << label;
      EXPECT_EQ(parsed.size(), 2u) << label;
    }
  }
}

// --format=json without --top: every word of the result, parsed from
// standard output, while the closing line stands on standard error.
TEST(ChainOutputs, AWholeJsonListingParsesFromStandardOutputAlone) {
  SmallRun run;
  const RunResult r = vmtest::run(kChain, {"--format=json", "in"}, run.dir.path(), kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(rows.is_discarded()) << r.out;
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows[0].value("word", std::string()), "e");
  EXPECT_EQ(vmtest::masked_run_time(r.err), small_closing());
}

// Other names of standard output are standard output, whatever it is (the
// shell's pipe, or a file it was redirected to): the result goes there and
// the closing line to standard error.
TEST(ChainOutputs, OtherNamesOfStandardOutputAreStandardOutput) {
  static const struct {
    const char *shell;  // run by sh -c with $0 the chain
    bool to_file;       // the pipeline's output is left in out.txt
  } cases[] = {
      {"\"$0\" -r 1 -o /dev/stdout in | cat", false},
      {"\"$0\" -r 1 -o /proc/self/fd/1 in | cat", false},
      {"\"$0\" -r 1 -o /dev/stdout in >out.txt", true},
      {"\"$0\" -r 1 -o out.txt in >out.txt", true},
  };
  for (const auto &c : cases) {
    SmallRun run;
    const RunResult r = vmtest::run("/bin/sh", {"-c", c.shell, kChain}, run.dir.path(), kEnv);
    EXPECT_EQ(r.status, 0) << c.shell << ": " << r.err;
    EXPECT_EQ(c.to_file ? read_file(run.dir.file("out.txt")) : r.out, kSmallResult) << c.shell;
    EXPECT_EQ(vmtest::masked_run_time(r.err), small_closing("standard output")) << c.shell;
    EXPECT_FALSE(file_exists(run.dir.file(kResultDir))) << c.shell;
  }
}

// ---------------------------------------------------------------------------
// --format with --top.

TEST(ChainOutputs, ListingEachFormatWritesItsExactBytes) {
  static const struct {
    const char *format;
    std::string out;
  } cases[] = {
      {"table",  // nothing stands before it with -q: no empty line
       "Top 3 of 9 words (5 distinct) in ./Result/vm.txt:\n"
       "rank  word  count    share\n"
       "   1  e         3   33.33%  ########################################\n"
       "   2  a         2   22.22%  ###########################\n"
       "   3  b         2   22.22%  ###########################\n"},
      {"tsv", "rank\tword\tcount\tshare\n1\te\t3\t33.33\n2\ta\t2\t22.22\n3\tb\t2\t22.22\n"},
      {"csv", "rank,word,count,share\r\n1,e,3,33.33\r\n2,a,2,22.22\r\n3,b,2,22.22\r\n"},
      {"json",
       "[{\"rank\":1,\"word\":\"e\",\"count\":3,\"share\":33.33},"
       "{\"rank\":2,\"word\":\"a\",\"count\":2,\"share\":22.22},"
       "{\"rank\":3,\"word\":\"b\",\"count\":2,\"share\":22.22}]\n"},
  };
  for (const auto &c : cases) {
    SmallRun run;
    const RunResult r = vmtest::run(
        kChain, {"-q", "-r", "1", "--top", "3", std::string("--format=") + c.format, "in"},
        run.dir.path(), kEnv);
    EXPECT_EQ(r.status, 0) << c.format << r.err;
    EXPECT_EQ(r.out, c.out) << c.format;
    EXPECT_EQ(r.err, "") << c.format;
  }
}

TEST(ChainOutputs, JsonHoldsValidUtf8WhateverTheWordsBytes) {
  struct Row {
    std::string word;
    long long count;
    double share;
  };
  static const struct {
    const char *locale;
    std::string text;
    std::string line;  // of the most frequent word in the result file, as written
    std::vector<Row> rows;
  } cases[] = {
      {"en_US.UTF-8",
       "\xC3\x89t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\x89T\xC3\x89 stra\xC3\x9F"
       "e ni\xC3\xB1o NI\xC3\x91O\n",
       "\xC3\xA9t\xC3\xA9 3",
       {{"\xC3\xA9t\xC3\xA9", 3, 50.0},
        {"ni\xC3\xB1o", 2, 33.33},
        {"stra\xC3\x9F"
         "e",
         1, 16.67}}},
      // Latin-1 bytes: the result holds them as they are, the JSON decodes
      // them with the locale's character set (0xFC is u with diaeresis).
      {"es_ES.ISO-8859-1",
       "M\xFCLL m\xFCll m\xFCll \xB5 \xB5 \xFE\xFF\n",
       "m\xFCll 3",
       {{"m\xC3\xBCll", 3, 50.0}, {"\xC2\xB5", 2, 33.33}, {"\xC3\xBE\xC3\xBF", 1, 16.67}}},
  };
  for (const auto &c : cases) {
    {
      // The locale must exist, or the program would run under C.
      SCOPED_LOCALE_OR_SKIP(guard, c.locale);
    }
    ScratchDir dir;
    write_file(dir.file("in"), c.text);
    const RunResult r = vmtest::run(kChain, {"-q", "--top", "5", "--format=json", "in"}, dir.path(),
                                    {std::string("LC_ALL=") + c.locale, "NO_COLOR="});
    ASSERT_EQ(r.status, 0) << c.locale << r.err;
    const std::vector<std::string> result = lines_of(read_file(dir.file(kResult)));
    EXPECT_NE(std::find(result.begin(), result.end(), c.line), result.end()) << c.locale;
    ASSERT_FALSE(r.out.empty()) << c.locale;
    EXPECT_EQ(r.out.back(), '\n') << c.locale;
    // Parsing fails on anything but valid UTF-8 JSON.
    const nlohmann::json rows = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(rows.is_discarded()) << c.locale << ": " << r.out;
    ASSERT_TRUE(rows.is_array()) << c.locale;
    ASSERT_EQ(rows.size(), c.rows.size()) << c.locale << ": " << r.out;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const nlohmann::json &row = rows[i];
      EXPECT_EQ(row.size(), 4u) << c.locale << " row " << i;
      EXPECT_EQ(row.value("rank", 0), static_cast<int>(i) + 1) << c.locale << " row " << i;
      EXPECT_EQ(row.value("word", std::string()), c.rows[i].word) << c.locale << " row " << i;
      EXPECT_EQ(row.value("count", 0LL), c.rows[i].count) << c.locale << " row " << i;
      EXPECT_DOUBLE_EQ(row.value("share", 0.0), c.rows[i].share) << c.locale << " row " << i;
    }
  }
}

TEST(ChainOutputs, AnUnknownListingFormatIsAUsageError) {
  for (const char *format : {"xml", "", "TSV", "table,csv"}) {
    SmallRun run;
    const RunResult r = vmtest::run(kChain, {"--top", "2", std::string("--format=") + format, "in"},
                                    run.dir.path(), kEnv);
    EXPECT_EQ(r.status, kUsageStatus) << format;
    EXPECT_EQ(r.err, usage_error(std::string("invalid listing format '") + format +
                                 "' (table, tsv, csv or json)"))
        << format;
    EXPECT_EQ(r.out, "") << format;
    EXPECT_FALSE(file_exists(run.dir.file(kTmp))) << format;
  }
}

// ---------------------------------------------------------------------------
// -q and the stage banners.

// By default a run prints its closing line alone; -v the stage banners
// before it, on standard error, whatever the number of threads.
TEST(ChainOutputs, BannersOfVerboseAreTheKnownLines) {
  for (const char *threads : {"1", "4"}) {
    SmallRun run;
    const RunResult plain =
        vmtest::run(kChain, {"-j", threads, "-r", "1", "in"}, run.dir.path(), kEnv);
    EXPECT_EQ(plain.status, 0) << threads << plain.err;
    EXPECT_EQ(plain.out, "") << "-j " << threads;
    EXPECT_EQ(vmtest::masked_run_time(plain.err), small_closing()) << "-j " << threads;
    const RunResult r =
        vmtest::run(kChain, {"-v", "-j", threads, "-r", "1", "in"}, run.dir.path(), kEnv);
    EXPECT_EQ(r.status, 0) << threads << r.err;
    EXPECT_EQ(r.out, "") << "-j " << threads;
    EXPECT_EQ(vmtest::masked_run_time(masked(r.err)),
              kRuleNote + small_banners(false) + small_closing())
        << "-j " << threads;
    // The table then stands after the banners: an empty line sets it off.
    const RunResult top = vmtest::run(kChain, {"-v", "-j", threads, "-r", "1", "--top", "2", "in"},
                                      run.dir.path(), kEnv);
    EXPECT_EQ(top.status, 0) << threads << top.err;
    EXPECT_EQ(top.out, small_table(false)) << "-j " << threads;
    EXPECT_EQ(vmtest::masked_run_time(masked(top.err)),
              kRuleNote + small_banners(false) + small_closing())
        << "-j " << threads;
  }
}

// The closing line says, in grouped digits, what the result holds: the
// sum of its counts and its number of lines (before the filters, whose
// kept words it adds), the inputs, the time and the result as given.
TEST(ChainOutputs, TheClosingLineTellsTheResultsNumbers) {
  const std::regex kLine(std::string("Counted ([0-9,]+) words? \\(([0-9,]+) distinct(, ([0-9,]+) "
                                     "after filters)?\\) in ([0-9,]+) files? in ") +
                         vmtest::kRunTimePattern + ": (.*)\n");
  const auto number = [](const std::string &grouped_text) {
    std::string digits;
    for (const char c : grouped_text) {
      if (c != ',') digits += c;
    }
    return std::stoll(digits);
  };
  static const struct {
    const char *label;
    std::vector<std::string> args;  // before the inputs
    int inputs;                     // of big, in, one
    const char *shown;              // the result as the line shows it
    bool filtered;
  } cases[] = {
      {"one input", {}, 1, "./Result/vm.txt", false},
      {"three inputs, -o", {"-o", "out dir/r.txt"}, 3, "'out dir/r.txt'", false},
      {"one word", {"-o", "r.txt"}, -1, "r.txt", false},
      {"standard output", {"-o", "-"}, 3, "standard output", false},
      {"--min-count", {"--min-count", "2"}, 3, "./Result/vm.txt", true},
      {"--stop-words", {"--stop-words", "one"}, 3, "./Result/vm.txt", true},
  };
  // Thousands of words and more than a thousand distinct ones: digits in
  // groups.
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += vmtest::numbered_word(i % 1200) + (i % 9 == 8 ? "\n" : " ");
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("big"), many);
    write_file(dir.file("in"), kSmallText);
    write_file(dir.file("one"), "single\n");
    std::vector<std::string> inputs = {"big", "in", "one"};
    if (c.inputs == -1) {
      inputs = {"one"};
    } else {
      inputs.resize(static_cast<std::size_t>(c.inputs));
    }
    std::vector<std::string> args = {"-j", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    const RunResult r = vmtest::run(kChain, args, dir.path(), kEnv);
    ASSERT_EQ(r.status, 0) << c.label << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, kLine)) << c.label << ": " << r.err;
    // The numbers before the filters: those of the same run without them.
    std::vector<std::string> plain = {"-q", "-o", "-"};
    plain.insert(plain.end(), inputs.begin(), inputs.end());
    const std::string all = vmtest::run(kChain, plain, dir.path(), kEnv).out;
    long long words = 0;
    for (const auto &[word, n] : vmtest::result_counts(all)) words += n;
    EXPECT_EQ(number(m[1]), words) << c.label;
    EXPECT_EQ(m[1].str(), grouped(words)) << c.label;
    EXPECT_EQ(number(m[2]), static_cast<long long>(lines_of(all).size())) << c.label;
    EXPECT_EQ(number(m[5]), static_cast<long long>(inputs.size())) << c.label;
    EXPECT_EQ(m[7].str(), c.shown) << c.label;
    EXPECT_EQ(m[3].matched, c.filtered) << c.label;
    if (c.filtered) {
      const std::string kept = read_file(dir.file(kResult));
      EXPECT_EQ(number(m[4]), static_cast<long long>(lines_of(kept).size())) << c.label;
    }
    if (c.inputs == -1) {
      EXPECT_EQ(r.err.rfind("Counted 1 word (1 distinct) in 1 file in ", 0), 0u) << r.err;
    } else {
      EXPECT_NE(m[1].str().find(','), std::string::npos) << c.label << ": " << r.err;
    }
  }
}

// Inputs in0 .. in<n-1> for the tests of per-file lines: input i holds i + 1
// words, one of its own and i times "common", so that every file's count
// differs and the map files report in input order.
std::vector<std::string> counted_inputs(const ScratchDir &dir, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    std::string text = "own" + letters_of(i);
    for (int k = 0; k < i; ++k) text += " common";
    names.push_back("in" + std::to_string(i));
    write_file(dir.file(names.back()), text + "\n");
  }
  return names;
}

// The banners, masked, of a one-reducer run (with --no-combine: the
// shuffle reads a record per word) over the n counted inputs, with one map
// file per input or one for all (per_input), a line for every file;
// coloured or plain.
std::string counted_banners(int n, bool per_input, bool color) {
  const long long words = static_cast<long long>(n) * (n + 1) / 2;
  const std::string total = std::to_string(words);
  const std::string files = std::to_string(n);
  const std::string distinct = std::to_string(n + 1);
  std::vector<std::pair<bool, std::string>> lines;  // bright, text
  lines.emplace_back(false, "[Map Stage]\tStart Mapper to process " + files + " input files.\n");
  for (int i = 0; i < n; ++i) {
    lines.emplace_back(true, "\t\tMapper_<pid> processed " + std::to_string(i + 1) +
                                 " words from in" + std::to_string(i) + " file.\n");
  }
  lines.emplace_back(false, "[Map Stage]\tMapper Done. Processed " + total + " words from " +
                                files + " input files in <t> secs.\n");
  lines.emplace_back(false, "[Suffle Stage]\tStart Suffle to process " +
                                std::string(per_input ? files : "1") +
                                " input files and generate 1 output files.\n");
  if (!per_input) {
    lines.emplace_back(
        true, "\t\tSuflle_<pid> processed " + total + " tuples from ./tmp/_map.tmp file.\n");
  } else {
    for (int i = 0; i < n; ++i) {
      lines.emplace_back(true, "\t\tSuflle_<pid> processed " + std::to_string(i + 1) +
                                   " tuples from tmp/_map_" + std::to_string(i) + ".tmp file.\n");
    }
  }
  lines.emplace_back(false,
                     "[Suffle Stage]\tEnd Suffle: Processed " + total + " tupples in <t> secs.\n");
  lines.emplace_back(false, "[Reduce Stage]\tStart Reduceer to process 1 input files.\n");
  lines.emplace_back(
      true, "\t\tReducer_<pid> processed " + distinct + " words from tmp/_suffle_0.tmp file.\n");
  lines.emplace_back(false, "[Reduce Stage]\tReducer Done. Processed " + distinct +
                                " diferent words with 1 reducers in <t> secs.\n");
  std::string out;
  for (const auto &[bright, text] : lines) {
    if (color) out += bright ? kLightGreen : kGreen;
    out += text;
    if (color) out += kReset;
  }
  return out;
}

// With -v every input gets its line in the map stage's banners, and with
// -m every map file its line in the shuffle's, however many there are; the
// closing line counts them all. Any number of threads gives the same lines.
TEST(ChainOutputs, VerboseGivesEveryInputItsBannerLine) {
  static const struct {
    const char *label;
    int inputs;
    std::vector<std::string> options;
    bool from_list;  // the inputs named by --files0-from, not as operands
    bool per_input;
    bool color;
  } cases[] = {
      {"8 inputs", 8, {"-v"}, false, false, false},
      {"9 inputs", 9, {"--verbose"}, false, false, false},
      {"9 inputs, coloured", 9, {"-v", "--color=always"}, false, false, true},
      {"9 inputs listed by --files0-from", 9, {"-v", "--files0-from=list"}, true, false, false},
      {"9 inputs, -m", 9, {"-v", "-m"}, false, true, false},
      {"9 inputs, -m, coloured", 9, {"-v", "-m", "--color=always"}, false, true, true},
      {"32 inputs, -m", workfiles::kMaxMapFiles, {"-v", "-m"}, false, true, false},
  };
  for (const auto &c : cases) {
    const long long words = static_cast<long long>(c.inputs) * (c.inputs + 1) / 2;
    const std::string want = kRuleNote + counted_banners(c.inputs, c.per_input, c.color) +
                             closing(words, c.inputs + 1, c.inputs, "./Result/vm.txt", c.color);
    for (const char *threads : {"1", "4"}) {
      const std::string label = std::string(c.label) + ", -j " + threads;
      ScratchDir dir;
      const std::vector<std::string> names = counted_inputs(dir, c.inputs);
      std::vector<std::string> args = {"-j", threads, "-r", "1", "--no-combine"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      if (c.from_list) {
        write_file(dir.file("list"), nul_list(names, true));
      } else {
        args.insert(args.end(), names.begin(), names.end());
      }
      const RunResult r = vmtest::run(kChain, args, dir.path(), kEnv);
      EXPECT_EQ(r.status, 0) << label << r.err;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_EQ(vmtest::masked_run_time(masked(r.err)), want) << label;
    }
  }
}

TEST(ChainOutputs, QuietLeavesOnlyErrorsAndWhatWasAskedFor) {
  static const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-q", "-r", "1", "in"}, 0, "", ""},
      // -q wins over -v.
      {{"-q", "-v", "-r", "1", "in"}, 0, "", ""},
      // Nothing stands before the table: no empty line sets it off.
      {{"--quiet", "-r", "1", "--top", "2", "in"}, 0, small_table(false).substr(1), ""},
      {{"-q", "-r", "1", "-o", "-", "in"}, 0, kSmallResult, ""},
      // No note of a named binary file either.
      {{"-q", "-r", "1", "in", "/bin/sh"}, 0, "", ""},
      {{"-q", "in", "missing"},
       1,
       "",
       "VerbamillChain: cannot read 'missing': No such file or directory\n"},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    SmallRun run;
    const RunResult r = vmtest::run(kChain, c.args, run.dir.path(), kEnv);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// ---------------------------------------------------------------------------
// --color.

// The colour rule's inputs (a --color option or none, NO_COLOR, whether the
// output in question is a terminal) and whether that output is coloured.
struct ColourChoice {
  const char *option;  // nullptr: none
  const char *no_color;
  bool terminal;
  bool colored;
};

constexpr ColourChoice kColourChoices[] = {
    {nullptr, "", true, true},           {nullptr, "", false, false},
    {nullptr, "1", true, false},         {nullptr, "1", false, false},
    {"--color", "", false, true},        {"--color=auto", "", true, true},
    {"--color=auto", "1", true, false},  {"--color=auto", "", false, false},
    {"--color=always", "", false, true}, {"--color=always", "1", false, true},
    {"--color=never", "", true, false},  {"--color=never", "", false, false},
};

std::string colour_label(const ColourChoice &c) {
  return std::string(c.option != nullptr ? c.option : "(no option)") + " NO_COLOR=" + c.no_color +
         (c.terminal ? " terminal" : " pipe");
}

// Runs the chain in dir with args and the choice c, its descriptor fd (1 or
// 2) on a terminal when c.terminal says so.
RunResult run_coloured(const ColourChoice &c, std::vector<std::string> args, const std::string &dir,
                       int fd) {
  if (c.option != nullptr) args.insert(args.begin(), c.option);
  const StdFd chosen = c.terminal ? StdFd::kTerminal : StdFd::kDefault;
  return vmtest::run_with(kChain, args, dir, {"LC_ALL=C", std::string("NO_COLOR=") + c.no_color},
                          stdio_of(StdFd::kDefault, fd == 1 ? chosen : StdFd::kDefault,
                                   fd == 2 ? chosen : StdFd::kDefault));
}

// The table of --top follows the colour rule of standard output.
TEST(ChainOutputs, TopTableIsColouredOnATerminalOrWhenAskedFor) {
  for (const ColourChoice &c : kColourChoices) {
    const std::string label = colour_label(c);
    SmallRun run;
    const RunResult r = run_coloured(c, {"-q", "-r", "1", "--top", "2", "in"}, run.dir.path(), 1);
    EXPECT_EQ(r.status, 0) << label << r.err;
    // With -q nothing stands before the table: no empty line.
    EXPECT_EQ(c.terminal ? r.terminal : r.out, small_table(c.colored).substr(1)) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

// The console (the banners of -v and the closing line) follows the colour
// rule of standard error.
TEST(ChainOutputs, TheConsoleIsColouredOnATerminalOrWhenAskedFor) {
  for (const ColourChoice &c : kColourChoices) {
    for (const bool verbose : {false, true}) {
      const std::string label = colour_label(c) + (verbose ? " -v" : "");
      SmallRun run;
      std::vector<std::string> args = {"-r", "1", "in"};
      if (verbose) args.insert(args.begin(), "-v");
      const RunResult r = run_coloured(c, args, run.dir.path(), 2);
      EXPECT_EQ(r.status, 0) << label << r.err;
      EXPECT_EQ(r.out, "") << label;
      const std::string want = (verbose ? kRuleNote + small_banners(c.colored) : "") +
                               small_closing("./Result/vm.txt", c.colored);
      EXPECT_EQ(
          c.terminal ? masked(without_bar(r.terminal)) : vmtest::masked_run_time(masked(r.err)),
          want)
          << label;
    }
  }
}

// A failed stage's line follows the colour rule of standard error.
TEST(ChainOutputs, StageErrorsAreRedOnATerminalOrWhenAskedFor) {
  const std::string line =
      "[Map:map_process_file] Error reading mapper input file /proc/self/mem\n: "
      "Input/output error";
  for (const ColourChoice &c : kColourChoices) {
    const std::string label = colour_label(c);
    ScratchDir dir;
    const RunResult r = run_coloured(c, {"-q", "/proc/self/mem"}, dir.path(), 2);
    EXPECT_EQ(r.status, kFailureStatus) << label;
    const std::string want =
        c.colored ? std::string("\033[1;31m") + line + kReset + "\n" : line + "\n";
    // A terminal shows the newline as CR LF.
    std::string got = c.terminal ? r.terminal : r.err;
    got = std::regex_replace(got, std::regex("\r\n"), "\n");
    EXPECT_EQ(got, want) << label;
  }
}

TEST(ChainOutputs, AnUnknownColourChoiceIsAUsageError) {
  SmallRun run;
  const RunResult r = vmtest::run(kChain, {"--color=sometimes", "in"}, run.dir.path(), kEnv);
  EXPECT_EQ(r.status, kUsageStatus);
  EXPECT_EQ(r.err, usage_error("invalid colour choice 'sometimes' (auto, always or never)"));
  EXPECT_FALSE(file_exists(run.dir.file(kTmp)));
}

// ---------------------------------------------------------------------------
// The progress bar.

// The next value of a xorshift32 generator: fixed inputs from a fixed seed.
std::uint32_t next_random(std::uint32_t *state) {
  std::uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

// Words in lines, of a vocabulary large enough for many distinct words: the
// input of the progress bar's runs, which are held in their shuffle for as
// long as a test needs, so that their size does not matter.
void write_bar_input(const std::string &path) {
  constexpr std::size_t kBytes = 64 * 1024;
  constexpr int kVocabulary = 5000;
  constexpr int kSpread = 31;  // spreads the vocabulary over longer words
  constexpr int kLineColumns = 70;
  std::string text;
  text.reserve(kBytes + kLineColumns);
  std::uint32_t seed = 2463534242u;
  int column = 0;
  while (text.size() < kBytes) {
    const std::string w = letters_of(static_cast<int>(next_random(&seed) % kVocabulary) * kSpread);
    text += w;
    column += static_cast<int>(w.size()) + 1;
    if (column > kLineColumns) {
      text += '\n';
      column = 0;
    } else {
      text += ' ';
    }
  }
  write_file(path, text);
}

// The environment of a run whose shuffle waits at its first read of the map
// file (for a signal, or until the gate opens), its fault logged at log.
std::vector<std::string> held_shuffle_env(const std::string &log, const std::string &gate = "") {
  vmtest::Fault fault;
  fault.call = "read";
  fault.path = "_map.tmp";
  fault.pause = true;
  fault.exe = "VerbamillChain";
  fault.gate = gate;
  std::vector<std::string> env = kEnv;
  const std::vector<std::string> fenv = vmtest::fault_env(fault, log);
  env.insert(env.end(), fenv.begin(), fenv.end());
  return env;
}

// Runs args in dir with standard error on a terminal and env (which holds
// the run in its shuffle: held_shuffle_env); once the shuffle's bar is on the
// terminal, act(pid) is called, once: it lets the run go on or ends it. So
// that a run that never draws the bar cannot hang the test, act is called
// after a minute without it too (and the test fails on what the terminal
// shows).
RunResult run_until_shuffle_bar(const ScratchDir &dir, const std::vector<std::string> &args,
                                const std::vector<std::string> &env,
                                const std::function<void(int pid)> &act) {
  constexpr auto kLimit = std::chrono::seconds(60);
  std::mutex mutex;
  std::condition_variable shown;
  bool acted = false;
  const auto act_once = [&](int pid) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (acted) return;
    acted = true;
    act(pid);
    shown.notify_all();
  };
  vmtest::Stdio stdio = stdio_of(StdFd::kDefault, StdFd::kDefault, StdFd::kTerminal);
  stdio.on_terminal = [&](int pid, const std::string &terminal) {
    if (terminal.find("shuffle ") != std::string::npos) act_once(pid);
  };
  stdio.while_running = [&](int pid) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (shown.wait_for(lock, kLimit, [&] { return acted; })) return;
    }
    act_once(pid);
  };
  return vmtest::run_with(kChain, args, dir.path(), env, stdio);
}

// The pieces of what the progress display wrote to its terminal, split at
// every carriage return (the first piece is what came before the first).
std::vector<std::string> frames_of(const std::string &tty) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cr = tty.find('\r', start);
    pieces.push_back(tty.substr(start, cr == std::string::npos ? std::string::npos : cr - start));
    if (cr == std::string::npos) return pieces;
    start = cr + 1;
  }
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ChainOutputs, ProgressBarIsDrawnOnATerminalThenTheClosingLine) {
  ScratchDir tty_dir, plain_dir, aside;
  write_bar_input(tty_dir.file("big"));
  write_bar_input(plain_dir.file("big"));
  const std::vector<std::string> args = {"-j", "1", "-r", "4", "big"};
  // The shuffle goes on once its bar is on the terminal: a frame is drawn
  // however fast the run.
  const std::string log = aside.file("faults.log");
  vmtest::Gate gate(aside.file("gate"));
  const RunResult on_tty = run_until_shuffle_bar(tty_dir, args, held_shuffle_env(log, gate.path()),
                                                 [&](int) { gate.open(); });
  ASSERT_EQ(on_tty.status, 0) << on_tty.err;
  EXPECT_EQ(on_tty.err, "");
  EXPECT_EQ(on_tty.out, "");
  ASSERT_FALSE(vmtest::fault_log_lines(log).empty()) << "the run never reached the shuffle";

  // The closing line comes last, on a line of its own: the bar is erased
  // before it (the terminal may show its newline as CR LF).
  const std::string result = read_file(tty_dir.file(kResult));
  const vmtest::Counts counts = vmtest::result_counts(result);
  long long words = 0;
  for (const auto &[word, n] : counts) words += n;
  const std::string last =
      closing(words, static_cast<long long>(counts.size()), 1, "./Result/vm.txt", true);
  // In green: standard error is a terminal.
  std::string tty = vmtest::masked_run_time(on_tty.terminal);
  if (ends_with(tty, "\r\n")) tty.replace(tty.size() - 2, 2, "\n");
  ASSERT_TRUE(ends_with(tty, last)) << tty.substr(tty.size() > 300 ? tty.size() - 300 : 0);
  tty.resize(tty.size() - last.size());

  // Frames only before it: each piece after a carriage return is a bar line
  // or nothing, then the erase to the end of the line; the last is an erase
  // alone, which leaves the cursor at the start of an empty line.
  const std::vector<std::string> pieces = frames_of(tty);
  ASSERT_GE(pieces.size(), 3u) << tty;
  EXPECT_EQ(pieces.front(), "");
  EXPECT_EQ(pieces.back(), kEraseToEnd);
  const std::size_t erase_len = std::string(kEraseToEnd).size();
  int bars = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].find('\n'), std::string::npos) << "frame " << i << ": " << pieces[i];
    if (!ends_with(pieces[i], kEraseToEnd)) {
      ADD_FAILURE() << "frame " << i << " is not erased to its end: " << pieces[i];
      continue;
    }
    const std::string line = pieces[i].substr(0, pieces[i].size() - erase_len);
    if (line.empty()) continue;
    ++bars;
    bool known = false;
    for (const char *phase : {"map ", "shuffle ", "merge ", "reduce "}) {
      known = known || line.rfind(phase, 0) == 0;
    }
    EXPECT_TRUE(known) << "frame " << i << ": " << line;
  }
  EXPECT_GE(bars, 1) << tty;

  // Standard output, the result and every work file are those of a run
  // without a terminal, which prints the closing line alone, uncoloured.
  const RunResult plain = vmtest::run(kChain, args, plain_dir.path(), kEnv);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(vmtest::masked_run_time(plain.err),
            closing(words, static_cast<long long>(counts.size()), 1, "./Result/vm.txt"));
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(read_file(plain_dir.file(kResult)), result);
  vmtest::expect_same_files(work_files(plain_dir), work_files(tty_dir), "on a terminal");
}

// Ctrl-C (or SIGTERM) during a run takes the bar off the terminal before
// the process ends, and the earlier result stays.
TEST(ChainOutputs, ASignalErasesTheProgressBarBeforeTheRunEnds) {
  for (const int sig : {SIGINT, SIGTERM}) {
    ScratchDir dir;
    write_bar_input(dir.file("big"));
    vmtest::make_dir(dir.file(kResultDir));
    write_file(dir.file(kResult), "earlier 1\n");
    // The shuffle waits at its first read of the map file; the signal comes
    // once the shuffle's bar is on the terminal.
    const std::string log = dir.file("faults.log");
    const RunResult r = run_until_shuffle_bar(dir, {"-j", "2", "-r", "2", "big"},
                                              held_shuffle_env(log), [&](int pid) {
                                                vmtest::wait_for_fault(log, pid);
                                                ::kill(pid, sig);
                                              });
    EXPECT_EQ(r.signal, sig) << r.err;
    ASSERT_FALSE(read_file(log).empty()) << "the run never reached the shuffle";
    // The shuffle's bar was drawn, and the last thing on the terminal erases it.
    EXPECT_NE(r.terminal.find("shuffle "), std::string::npos) << r.terminal;
    EXPECT_TRUE(ends_with(r.terminal, std::string("\r") + kEraseToEnd)) << r.terminal;
    EXPECT_EQ(read_file(dir.file(kResult)), "earlier 1\n");
  }
}

TEST(ChainOutputs, NoProgressBarWithoutATerminalOrWithQuiet) {
  ScratchDir dir, aside;
  write_bar_input(dir.file("big"));
  // Each run is held in its shuffle for a few frames of the display: a bar
  // would be drawn by then.
  const auto held_run = [&](const std::vector<std::string> &args, const vmtest::Stdio &how) {
    const std::string log = aside.file("faults.log");
    std::remove(log.c_str());
    vmtest::Gate gate(aside.file("gate"));
    vmtest::Stdio stdio = how;
    stdio.while_running = [&](int pid) {
      if (vmtest::wait_for_fault(log, pid)) std::this_thread::sleep_for(3 * kProgressFrameInterval);
      gate.open();
    };
    RunResult r =
        vmtest::run_with(kChain, args, dir.path(), held_shuffle_env(log, gate.path()), stdio);
    std::remove(gate.path().c_str());
    return r;
  };
  // Standard error is no terminal: no bar there, nothing at all on the
  // terminal standard output.
  const RunResult no_tty = held_run({"-v", "-j", "1", "-r", "4", "big"},
                                    stdio_of(StdFd::kDefault, StdFd::kTerminal, StdFd::kDefault));
  EXPECT_EQ(no_tty.status, 0) << no_tty.err;
  EXPECT_EQ(no_tty.terminal, "");
  EXPECT_EQ(no_tty.err.find('\r'), std::string::npos);
  EXPECT_NE(no_tty.err.find("[Map Stage]"), std::string::npos) << no_tty.err;

  // -q: the terminal on both outputs stays empty.
  const RunResult quiet = held_run({"-q", "-j", "1", "-r", "4", "big"},
                                   stdio_of(StdFd::kDefault, StdFd::kTerminal, StdFd::kTerminal));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.terminal, "");
}

// ---------------------------------------------------------------------------
// --plot.

TEST(ChainOutputs, PlotIsAPngOrAnSvgOfTheChartsSize) {
  SmallRun run;
  const RunResult png =
      vmtest::run(kChain, {"-q", "--plot", "chart.png", "in"}, run.dir.path(), kEnv);
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(png.out + png.err, "");
  cairo_surface_t *const image =
      cairo_image_surface_create_from_png(run.dir.file("chart.png").c_str());
  EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), kPlotLayout.width);
  EXPECT_EQ(cairo_image_surface_get_height(image), kPlotLayout.height);
  cairo_surface_destroy(image);

  const RunResult svg = vmtest::run(kChain, {"-q", "--plot=chart.SVG", "in"}, run.dir.path(), kEnv);
  ASSERT_EQ(svg.status, 0) << svg.err;
  const std::string text = read_file(run.dir.file("chart.SVG"));
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text.substr(0, 80);
  const std::string w = std::to_string(kPlotLayout.width);
  const std::string h = std::to_string(kPlotLayout.height);
  EXPECT_NE(text.find("<svg "), std::string::npos);
  EXPECT_NE(
      text.find("width=\"" + w + "px\" height=\"" + h + "px\" viewBox=\"0 0 " + w + " " + h + "\""),
      std::string::npos)
      << text.substr(0, 300);
  EXPECT_TRUE(ends_with(text, "</svg>\n")) << text.substr(text.size() > 40 ? text.size() - 40 : 0);
  EXPECT_EQ(read_file(run.dir.file(kResult)), kSmallResult);
}

TEST(ChainOutputs, PlotWithAnotherExtensionIsAUsageErrorBeforeAnyWork) {
  for (const char *name : {"x.jpg", "chart", ".png", "x.png.txt"}) {
    SmallRun run;
    const RunResult r = vmtest::run(kChain, {"--plot", name, "in"}, run.dir.path(), kEnv);
    EXPECT_EQ(r.status, kUsageStatus) << name;
    EXPECT_EQ(r.err,
              usage_error(std::string("the plot file '") + name + "' must end in .png or .svg"))
        << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_FALSE(file_exists(run.dir.file(kTmp))) << name;
    EXPECT_FALSE(file_exists(run.dir.file(kResultDir))) << name;
  }
}

TEST(ChainOutputs, PlotInAMissingDirectoryIsDrawnThereAsTheResultIsWritten) {
  // The chart's missing directories are made, as the result's are.
  SmallRun run;
  const RunResult r =
      vmtest::run(kChain, {"-q", "-o", "counts/c.txt", "--plot", "charts/new/x.svg", "in"},
                  run.dir.path(), kEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(run.dir.file("charts/new/x.svg")).rfind("<?xml", 0), 0u);
  EXPECT_EQ(read_file(run.dir.file("counts/c.txt")), kSmallResult);
  // One that cannot be made is refused before the run.
  write_file(run.dir.file("file"), "not a directory\n");
  const RunResult under_file =
      vmtest::run(kChain, {"-q", "--plot", "file/x.png", "in"}, run.dir.path(), kEnv);
  EXPECT_EQ(under_file.status, kFailureStatus);
  EXPECT_EQ(under_file.err, "VerbamillChain: cannot create directory 'file': Not a directory\n");
  EXPECT_EQ(under_file.out, "");
  EXPECT_FALSE(file_exists(run.dir.file(kResult)));
}

// The chart is drawn by a module the program loads from beside itself
// (../lib/verbamill/): a program whose module is missing ends a run that
// draws with status 1, naming it, and keeps the earlier result and chart;
// it counts without --plot, and a link to the program finds the module of
// the program it names.
TEST(ChainOutputs, APlotRunWithoutTheChartModuleEndsWithStatusOneAndKeepsTheEarlierFiles) {
  SmallRun run;
  vmtest::make_dir(run.dir.file("bin"));
  const std::string alone = run.dir.file("bin/VerbamillChain");
  write_file(alone, read_file(kChain));
  ASSERT_EQ(::chmod(alone.c_str(), 0755), 0);
  vmtest::make_dir(run.dir.file(kResultDir));
  write_file(run.dir.file(kResult), "earlier result\n");
  write_file(run.dir.file("chart.png"), "earlier chart");
  const RunResult r = vmtest::run(alone, {"-q", "--plot", "chart.png", "in"}, run.dir.path(), kEnv);
  EXPECT_EQ(r.status, kFailureStatus);
  EXPECT_EQ(r.err,
            "VerbamillChain: cannot draw the plot 'chart.png': cannot load the chart's "
            "drawing module: " +
                run.dir.file("bin/../" VERBAMILL_PLOT_MODULE) +
                ": cannot open shared object file: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(run.dir.file(kResult)), "earlier result\n");
  EXPECT_EQ(read_file(run.dir.file("chart.png")), "earlier chart");
  EXPECT_EQ(vmtest::files_in(run.dir.file(kResultDir)).size(), 1u) << "no temporary";
  EXPECT_EQ(vmtest::files_in(run.dir.path()).size(), 2u) << "no temporary chart";

  const RunResult counted = vmtest::run(alone, {"-q", "in"}, run.dir.path(), kEnv);
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(read_file(run.dir.file(kResult)), kSmallResult);

  const std::string link = run.dir.file("bin/link");
  ASSERT_EQ(::symlink(kChain.c_str(), link.c_str()), 0);
  const RunResult linked =
      vmtest::run(link, {"-q", "--plot", "chart.svg", "in"}, run.dir.path(), kEnv);
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(read_file(run.dir.file("chart.svg")).rfind("<?xml", 0), 0u);
}

// ---------------------------------------------------------------------------
// Write errors of the program's own output.

TEST(ChainOutputs, FullStandardOutputEndsWithStatusOneAndAMessage) {
  static const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--help"}, "write error: No space left on device"},
      {{"--version"}, "write error: No space left on device"},
      {{"--top", "2", "in"}, "write error: No space left on device"},
      {{"-q", "--top", "2", "in"}, "write error: No space left on device"},
      {{"-q", "--top", "2", "--format=json", "in"}, "write error: No space left on device"},
      {{"-q", "-o", "-", "in"},
       "cannot write the result to 'standard output': No space left on device"},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    SmallRun run;
    const RunResult r =
        vmtest::run_with(kChain, c.args, run.dir.path(), kEnv,
                         stdio_of(StdFd::kDefault, StdFd::kDevFull, StdFd::kDefault));
    EXPECT_EQ(r.status, kFailureStatus) << label;
    EXPECT_EQ(r.err, std::string("VerbamillChain: ") + c.message + "\n") << label;
  }
}

}  // namespace
