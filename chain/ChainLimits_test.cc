// End-to-end tests of VerbamillChain at the limits of what it counts and of
// what the system gives it: counts past what an int holds (the chain's own
// reduce, and VerbamillReducer over a combining run's shuffle files); runs
// under an address-space limit (each succeeds, or fails with a message and
// keeps the earlier result; the default threads fit wherever one thread
// does); runs under a descriptor limit (refused before the map with the
// limit and the need, or run to the end).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChainStages.h"
#include "ChainTestSupport.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Routing.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

using chaintest::end_on_failure;

const std::string kChain = vmtest::bin_path("VerbamillChain");
const std::string kReducer = vmtest::bin_path("VerbamillReducer");
const std::string kSample = vmtest::source_path("samples/kjv-genesis-exodus.txt");
constexpr const char kEarlier[] = "earlier 1\n";

// Opt-in tests that need many GiB of disk: VERBAMILL_BIG_TESTS=1.
bool big_tests_asked() {
  const char *const v = std::getenv("VERBAMILL_BIG_TESTS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The sample text repeated times.
std::string sample_times(int times) {
  const std::string sample = read_file(kSample);
  std::string text;
  text.reserve(sample.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) text += sample;
  return text;
}

// The names of the shuffle files in dir/tmp.
std::vector<std::string> shuffle_files(const ScratchDir &dir) {
  std::vector<std::string> names;
  for (int r = 0; r < 16; ++r) {
    const std::string name = "tmp/_suffle_" + std::to_string(r) + ".tmp";
    if (file_exists(dir.file(name))) names.push_back(name);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Counts.

// 2^31 words "a": 4 GiB of "a\n", as one zstd frame of 1 MiB of it over and
// over (a few hundred KB; the chain reads every frame of a file).
constexpr long long kCount = 1LL << 31;
void write_many_a(const ScratchDir &dir) {
  constexpr std::size_t kFrameText = std::size_t{1} << 20;
  std::string text;
  for (std::size_t i = 0; i < kFrameText / 2; ++i) text += "a\n";
  write_file(dir.file("frame.txt"), text);
  const RunResult z = vmtest::run("/usr/bin/zstd", {"-q", "-c", "frame.txt"}, dir.path());
  ASSERT_EQ(z.status, 0) << z.err;
  std::string all;
  for (long long i = 0; i < kCount * 2 / static_cast<long long>(kFrameText); ++i) all += z.out;
  write_file(dir.file("a.zst"), all);
}

// The chain's run over a.zst with extra_args, its listing, its chart, and
// VerbamillReducer over the shuffle files it left: the count whole
// everywhere. With counted, the shuffle files' records (counted ones) are
// each no more than an int holds, and add up to the count.
void expect_count_of_2_to_31(const std::vector<std::string> &extra_args, bool counted) {
  ScratchDir dir;
  write_many_a(dir);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> args = {"-q", "-z", "--top", "1", "--format=tsv", "--plot", "p.svg"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back("a.zst");
  const RunResult r = vmtest::run(kChain, args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "rank\tword\tcount\tshare\n1\ta\t2147483648\t100.00\n");
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "a 2147483648\n");
  EXPECT_FALSE(read_file(dir.file("p.svg")).empty());
  const std::vector<std::string> shuffles = shuffle_files(dir);
  ASSERT_FALSE(shuffles.empty());
  if (counted) {
    long long total = 0;
    for (const std::string &name : shuffles) {
      for (const std::string &line : vmtest::lines_of(read_file(dir.file(name)))) {
        const long long n = std::atoll(line.c_str() + line.rfind(' ') + 1);
        EXPECT_LE(n, 2147483647LL) << name << ": " << line;
        total += n;
      }
    }
    EXPECT_EQ(total, kCount);
  }
  const RunResult red =
      vmtest::run(kReducer, {"-r", std::to_string(shuffles.size()), "-o", "red.txt"}, dir.path());
  EXPECT_EQ(red.status, 0) << red.err;
  EXPECT_EQ(read_file(dir.file("red.txt")), "a 2147483648\n");
}

// With -c the pieces' counted records of "a" meet in one batch, whose sum
// passes what an int holds: the shuffle holds it as records of at most
// 2147483647, which VerbamillReducer reads too, and the result, the listing
// and VerbamillReducer's result hold the whole count.
TEST(ChainCounts, ACountPast2To31WithCombiningIsCountedWhole) {
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "4 GiB of text to scan: seconds here, many minutes under the sanitizers";
#endif
  expect_count_of_2_to_31({"-c"}, true);
}

// With --no-combine the same count takes 2^31 records "a 1": about 24 GiB
// of work files (opt-in: VERBAMILL_BIG_TESTS=1).
TEST(ChainCounts, ACountPast2To31WithoutCombiningIsCountedWhole) {
  if (!big_tests_asked()) GTEST_SKIP() << "needs about 24 GiB of disk: VERBAMILL_BIG_TESTS=1";
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "2^31 records to sort and merge: hours under the sanitizers";
#endif
  expect_count_of_2_to_31({"--no-combine"}, false);
}

// The chain's reduce reads any 64-bit count of its shuffle files, on one
// thread and on several, in stretches of any size; the stages' own reduce
// (VerbamillReducer) keeps refusing a count that is no int.
TEST(ChainCounts, TheChainsReduceReads64BitCounts) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_suffle_0.tmp"), "a 2147483648\na 4294967296\nb 1\n");
  write_file(dir.file("tmp/_suffle_1.tmp"),
             "c 3000000000\nc 3000000000\nd 9223372036854775807\nd 1\ne 5\n");
  for (const int threads : {1, 3}) {
    const RunResult r = vmtest::run_in_child(
        [threads] {
          ChainRun run;
          run.threads = threads;
          run.tuning.reduce_stretch = 8;
          run.tuning.reduce_min_stretch = 1;
          const int fd = ::open("result", O_WRONLY | O_CREAT | O_TRUNC, 0644);
          end_on_failure(chain_reduce(run, fd, 2));
          chain_done(run);
          ::close(fd);
        },
        dir.path());
    EXPECT_EQ(r.status, 0) << threads << ": " << r.err;
    EXPECT_EQ(read_file(dir.file("result")),
              "a 6442450944\nb 1\nc 6000000000\nd 9223372036854775807\ne 5\n")
        << threads;
  }
  const RunResult red = vmtest::run(kReducer, {"-r", "2", "-o", "red.txt"}, dir.path());
  EXPECT_EQ(red.status, EINVAL);
  EXPECT_NE(red.err.find("Count out of range in shuffle line"), std::string::npos) << red.err;
  EXPECT_FALSE(file_exists(dir.file("red.txt")));
}

// ---------------------------------------------------------------------------
// Memory.

// Runs the chain with args in dir under ulimit -v kib.
RunResult chain_within(const ScratchDir &dir, long kib, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$@\"",
                                   "sh", kChain};
  argv.insert(argv.end(), args.begin(), args.end());
  return vmtest::run("/bin/sh", argv, dir.path());
}

// The least limit, in steps of step from kib, from which the program
// starts (--version) three times in a row: below some limit the system
// cannot even load it (the loader fails, or the kernel kills it before
// its first instruction).
long least_limit_to_start(const ScratchDir &dir, long kib, long step) {
  for (int in_a_row = 0; in_a_row < 3; kib += step) {
    in_a_row = chain_within(dir, kib, {"--version"}).status == 0 ? in_a_row + 1 : 0;
  }
  return kib - 3 * step;
}

// Whether err is the one line of a failure for want of memory.
bool says_out_of_memory(const std::string &err) {
  const bool one_message = !err.empty() && err.back() == '\n';
  return one_message && (err.find("out of memory") != std::string::npos ||
                         err.find("Out of memory") != std::string::npos ||
                         err.find("Cannot allocate memory") != std::string::npos);
}

// Under every address-space limit, from too low for anything to enough, a
// run succeeds with the right result or fails with status 1 and a line
// saying what ran out; it never ends by a
// signal or an abort, leaves no partial file, and the earlier result
// stays.
TEST(ChainMemory, EveryRunUnderAnAddressSpaceLimitSucceedsOrSaysItRanOutOfMemory) {
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space: ulimit -v stops them";
#endif
  ScratchDir dir;
  write_file(dir.file("in.txt"), sample_times(4));  // 1.5 MB: two map chunks
  const RunResult want = vmtest::run(kChain, {"-q", "-o", "want.txt", "in.txt"}, dir.path());
  ASSERT_EQ(want.status, 0) << want.err;
  const std::string want_result = read_file(dir.file("want.txt"));
  vmtest::make_dir(dir.file("Result"));
  constexpr long kStep = 2000;
  constexpr long kHighest = 200000;
  constexpr long kEnough = 1000000;
  // A little above where it starts at all: that limit itself is a matter
  // of where the system places the program.
  const long lowest = least_limit_to_start(dir, 20000, kStep) + 2 * kStep;
  int succeeded = 0;
  int failed = 0;
  for (const char *threads : {"1", "4", "8"}) {
    for (long kib = lowest; kib <= kEnough; kib = kib < kHighest ? kib + kStep : kEnough + 1) {
      write_file(dir.file("Result/vm.txt"), kEarlier);
      const RunResult r = chain_within(dir, kib, {"-q", "-j", threads, "in.txt"});
      const std::string label = std::string("-j ") + threads + ", ulimit -v " + std::to_string(kib);
      ASSERT_EQ(r.signal, 0) << label << ": " << r.err;
      ASSERT_TRUE(r.status == 0 || r.status == 1)
          << label << ": status " << r.status << ": " << r.err;
      const auto results = vmtest::files_in(dir.file("Result"));
      EXPECT_EQ(results.size(), 1u) << label << ": a temporary is left";
      for (const auto &[name, bytes] : vmtest::files_in(dir.file("tmp"))) {
        EXPECT_NE(name.rfind(".part.", 0), 0u) << label << ": " << name;
      }
      if (r.status == 0) {
        ++succeeded;
        EXPECT_TRUE(read_file(dir.file("Result/vm.txt")) == want_result) << label;
        continue;
      }
      ++failed;
      EXPECT_TRUE(says_out_of_memory(r.err)) << label << ": " << r.err;
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << label;
    }
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
}

// With the default number of threads, every run succeeds under an
// address-space limit wherever a run on one thread succeeds: the default
// takes no more threads than the limit leaves room for.
TEST(ChainMemory, TheDefaultThreadsFitWhereOneThreadFits) {
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space: ulimit -v stops them";
#endif
  ScratchDir dir;
  write_file(dir.file("in.txt"), sample_times(30));  // 11 MB
  for (const bool combine : {false, true}) {
    const char *const mode = combine ? "-c" : "--no-combine";
    const RunResult want =
        vmtest::run(kChain, {"-q", mode, "-o", "want.txt", "in.txt"}, dir.path());
    ASSERT_EQ(want.status, 0) << want.err;
    const std::string want_result = read_file(dir.file("want.txt"));
    // One thread: the least limit it is taken to need, past the few where
    // the layout of its mappings decides (it succeeds there twice in a row).
    constexpr long kStep = 8000;
    long kib = 60000;
    for (int in_a_row = 0; in_a_row < 2 && kib < 400000; kib += kStep) {
      const RunResult one =
          chain_within(dir, kib, {"-q", "-j", "1", mode, "-o", "one.txt", "in.txt"});
      in_a_row = one.status == 0 ? in_a_row + 1 : 0;
    }
    ASSERT_LT(kib, 400000) << mode << ": one thread never ran";
    constexpr long kWindow = 400000;
    constexpr long kWindowStep = 20000;
    for (const long end = kib + kWindow; kib <= end; kib += kWindowStep) {
      const RunResult r = chain_within(dir, kib, {"-q", mode, "in.txt"});
      const std::string label = std::string(mode) + ", ulimit -v " + std::to_string(kib);
      EXPECT_EQ(r.status, 0) << label << ": " << r.err;
      if (r.status == 0) {
        EXPECT_TRUE(read_file(dir.file("Result/vm.txt")) == want_result) << label;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptors.

#ifdef VERBAMILL_SANITIZED
constexpr long kSanitizerDescriptors = 2;
#else
constexpr long kSanitizerDescriptors = 0;
#endif

// Under every descriptor limit from too low to enough, at any number of
// threads, with one map file or one per input: a run is refused before
// the map, with the limit and what it needs, exactly where the limit is
// below that need, and succeeds everywhere else.
TEST(ChainDescriptors, ARunIsRefusedBeforeTheMapOrRunsToTheEnd) {
  ScratchDir dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < 32; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::string text;
    for (int w = 0; w < 200; ++w) text += vmtest::numbered_word(w * 32 + i) + " alpha beta\n";
    write_file(dir.file(name), text);
    inputs.push_back(name);
  }
  vmtest::make_dir(dir.file("Result"));
  const std::string refusal = "VerbamillChain: the limit of open files (ulimit -n ";
  const struct {
    const char *label;
    std::vector<std::string> args;
  } cases[] = {
      {"-j 1", {"-j", "1"}},
      {"-j 4", {"-j", "4"}},
      {"-j 8, one reducer", {"-j", "8", "-r", "1"}},
      {"-j 1 -m", {"-j", "1", "-m"}},
      {"-j 4 -m", {"-j", "4", "-m"}},
      // Sixteen batches spilled at the end, while every map file is open.
      {"-j 8 -m -r 16", {"-j", "8", "-m", "-r", "16"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> want_args = {"-q", "-o", "want.txt"};
    want_args.insert(want_args.end(), c.args.begin(), c.args.end());
    want_args.insert(want_args.end(), inputs.begin(), inputs.end());
    const RunResult want = vmtest::run(kChain, want_args, dir.path());
    ASSERT_EQ(want.status, 0) << c.label << ": " << want.err;
    const std::string want_result = read_file(dir.file("want.txt"));
    long need = -1;
    for (int limit = 8; limit <= 64; ++limit) {
      const std::string label = std::string(c.label) + ", ulimit -n " + std::to_string(limit);
      write_file(dir.file("Result/vm.txt"), kEarlier);
      std::filesystem::remove_all(dir.file("tmp"));
      std::vector<std::string> args = {"--nofile=" + std::to_string(limit), kChain, "-q"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), inputs.begin(), inputs.end());
      const RunResult r = vmtest::run("/usr/bin/prlimit", args, dir.path());
      // The sanitizers' runtime opens descriptors of its own (a pipe to
      // check memory before it reports on it): right at the need it may
      // find none.
      if (kSanitizerDescriptors > 0 && need > 0 && limit < need + kSanitizerDescriptors) continue;
      if (r.status == 0) {
        EXPECT_TRUE(read_file(dir.file("Result/vm.txt")) == want_result) << label;
        EXPECT_LE(need, limit) << label << ": succeeds below the need it gave";
        continue;
      }
      EXPECT_EQ(r.status, 1) << label << ": " << r.err;
      ASSERT_EQ(
          r.err.rfind(refusal + std::to_string(limit) + ") is too low: the run needs at least ", 0),
          0u)
          << label << ": " << r.err;
      const long said = std::atol(r.err.c_str() + r.err.rfind(' ') + 1);
      EXPECT_GT(said, limit) << label;
      if (need < 0) need = said;
      EXPECT_EQ(said, need) << label;
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << label;
      EXPECT_FALSE(file_exists(dir.file("tmp/_map.tmp"))) << label << ": refused after the map";
      EXPECT_FALSE(file_exists(dir.file("tmp/_map_0.tmp"))) << label << ": refused after the map";
    }
    EXPECT_GT(need, 0) << c.label << ": never refused";
    EXPECT_LE(need, 64) << c.label;
  }
}

}  // namespace
