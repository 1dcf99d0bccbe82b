// Fault tables of VerbamillChain, run as the real program in scratch
// directories with the fault library preloaded: every open, read, write,
// fsync, close and rename the program makes is made to fail in turn (EIO,
// ENOSPC), to be interrupted (EINTR) or to be cut short, on one thread and on
// four, over one map file and over one map file per input. A run either
// gives exactly the result of a clean run, or ends non-zero with a message
// and leaves the earlier result as it was, with no temporary beside it.
// The stages also run in process, in a forked child under the tests' Env
// (FaultEnv.h): a fault on one work file ends a run on four threads as it
// ends a run on one, and a power cut at any call leaves the earlier result
// or the new one, whole.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ChainInputs.h"
#include "ChainStages.h"
#include "ChainTestSupport.h"
#include "Env.h"
#include "Errors.h"
#include "FaultEnv.h"
#include "FileIo.h"
#include "InputSize.h"
#include "ResultFile.h"
#include "Routing.h"
#include "WorkDir.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");
const std::string kExe = "VerbamillChain";  // faults go to this process only
const std::string kResultDir = "Result";
const std::string kResult = "Result/vm.txt";
const std::string kResultName = "vm.txt";
const std::string kEarlier = "earlier 1\n";  // the result an earlier run left
const std::string kLocale = "LC_ALL=C";

constexpr int kMaxNth = 64;  // more calls of one class than a small run makes
constexpr int kReducers = 2;
constexpr int kWordsPerLine = 12;
constexpr int kFailureStatus = 1;  // every failed run, whatever its error

// A text input of the runs.
struct Input {
  const char *name;
  int words;
  int vocabulary;
  std::uint64_t seed;
};

// The small inputs of the tables: a few thousand words, spread over both
// reducers, so that every stage writes and reads its files.
constexpr Input kSingleInput[] = {{"in.txt", 3000, 400, 1}};
constexpr Input kTwoInputs[] = {{"in0.txt", 2000, 300, 2}, {"in1.txt", 1500, 500, 3}};
// Big enough for two batch files per reducer (262144 records a batch).
constexpr Input kBigInput[] = {{"big.txt", 700000, 5000, 4}};

// splitmix64: the same words everywhere for a given seed.
std::uint64_t next_random(std::uint64_t *state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The text of an input: its words, lower-case ASCII, twelve to a line.
std::string text_of(const Input &in) {
  std::uint64_t state = in.seed;
  std::string text;
  for (int w = 0; w < in.words; ++w) {
    const int i = static_cast<int>(next_random(&state) % static_cast<std::uint64_t>(in.vocabulary));
    text += vmtest::numbered_word(i);
    text += (w + 1) % kWordsPerLine == 0 ? '\n' : ' ';
  }
  return text + "\n";
}

using vmtest::Counts;

Counts counts_of_texts(const std::vector<Input> &inputs) {
  Counts counts;
  for (const Input &in : inputs) {
    const std::string text = text_of(in);
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
      const std::size_t end = text.find_first_of(" \n", at);
      ++counts[text.substr(at, end - at)];
      at = end;
    }
  }
  return counts;
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> entries_of(const std::string &path) {
  std::vector<std::string> names;
  DIR *const dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// How a run of the chain is set up: its threads and inputs.
struct ChainSetup {
  const char *label;
  const char *threads;
  bool per_input;  // -m: one map file per input
  std::vector<Input> inputs;
};

std::vector<std::string> args_of(const ChainSetup &s) {
  std::vector<std::string> args = {"-q", "-j", s.threads, "-r", std::to_string(kReducers)};
  if (s.per_input) args.push_back("-m");
  for (const Input &in : s.inputs) args.push_back(in.name);
  return args;
}

// A fresh directory with the inputs and the result an earlier run left.
void prepare(const ScratchDir &dir, const ChainSetup &s) {
  for (const Input &in : s.inputs) write_file(dir.file(in.name), text_of(in));
  vmtest::make_dir(dir.file(kResultDir));
  write_file(dir.file(kResult), kEarlier);
}

// The result of a clean run of the setup, checked against the words of its
// inputs; "" (with a failure recorded) when the clean run fails.
std::string clean_result(const ChainSetup &s) {
  ScratchDir dir;
  prepare(dir, s);
  const RunResult r = vmtest::run(kChain, args_of(s), dir.path(), {kLocale});
  EXPECT_EQ(r.status, 0) << s.label << ": the clean run failed: " << r.err;
  EXPECT_EQ(r.err, "") << s.label;
  EXPECT_EQ(r.out, "") << s.label;
  const std::string result = read_file(dir.file(kResult));
  EXPECT_EQ(vmtest::result_counts(result), counts_of_texts(s.inputs)) << s.label;
  return r.status == 0 ? result : "";
}

// Runs the setup with every fault of the tables at nth = 1, 2, ... until
// no call is left to fail, and checks each run: status 0 with exactly the
// clean result, or (for a real failure, never for EINTR or a short count)
// status 1 and a message that names the error, with the earlier result
// kept and nothing else in its directory.
void run_fault_tables(const ChainSetup &s) {
  const std::string want = clean_result(s);
  ASSERT_FALSE(want.empty()) << s.label;
  for (const vmtest::FaultKind &k : vmtest::kFaultKinds) {
    const std::string label = std::string(s.label) + ", " + vmtest::fault_kind_label(k);
    const bool survives = vmtest::fault_kind_survivable(k);
    const int code = vmtest::fault_kind_errno(k);
    const std::size_t fired = vmtest::run_fault_nths(label, kMaxNth, k.every, [&](int nth) {
      ScratchDir dir;
      prepare(dir, s);
      const std::string log = dir.file("faults.log");
      std::vector<std::string> env = vmtest::fault_env(vmtest::fault_of_kind(k, nth, kExe), log);
      env.push_back(kLocale);
      const RunResult r = vmtest::run(kChain, args_of(s), dir.path(), env);
      const std::string where = label + ", nth " + std::to_string(nth);
      const std::size_t faults = vmtest::fault_log_lines(log).size();
      if (r.status == 0 || survives) {
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        if (r.status == 0) {
          EXPECT_EQ(r.err, "") << where;
          EXPECT_EQ(read_file(dir.file(kResult)), want) << where;
        } else {
          EXPECT_EQ(read_file(dir.file(kResult)), kEarlier)
              << where << ": the failed run changed the earlier result";
        }
      } else {
        EXPECT_NE(r.err, "") << where << ": a failure without a message";
        EXPECT_NE(r.err.find(std::strerror(code)), std::string::npos)
            << where << ": the message does not name the error: " << r.err;
        EXPECT_EQ(r.status, kFailureStatus) << where;
        EXPECT_EQ(read_file(dir.file(kResult)), kEarlier)
            << where << ": the failed run changed the earlier result";
      }
      EXPECT_EQ(r.out, "") << where;
      EXPECT_EQ(entries_of(dir.file(kResultDir)), std::vector<std::string>{kResultName})
          << where << ": files left beside the result";
      return faults;
    });
    EXPECT_GT(fired, 0u) << label << ": the chain made no such call";
  }
}

TEST(ChainFaults, OneThreadGivesTheRightResultOrKeepsTheEarlierOne) {
  run_fault_tables({"-j 1", "1", false, {std::begin(kSingleInput), std::end(kSingleInput)}});
}

TEST(ChainFaults, FourThreadsGiveTheRightResultOrKeepTheEarlierOne) {
  run_fault_tables({"-j 4", "4", false, {std::begin(kSingleInput), std::end(kSingleInput)}});
}

TEST(ChainFaults, MapFilePerInputOnOneThreadGivesTheRightResultOrKeepsTheEarlierOne) {
  run_fault_tables({"-j 1 -m", "1", true, {std::begin(kTwoInputs), std::end(kTwoInputs)}});
}

TEST(ChainFaults, MapFilePerInputOnFourThreadsGivesTheRightResultOrKeepsTheEarlierOne) {
  run_fault_tables({"-j 4 -m", "4", true, {std::begin(kTwoInputs), std::end(kTwoInputs)}});
}

// The input name of the current directory as the program's check leaves
// it for the map: a regular file with its size.
ChainInput checked_input(const char *name) {
  ChainInput in;
  in.name = name;
  struct stat st;
  const int fd = workfiles::open_path(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) _exit(kFailureStatus);
  in.regular = S_ISREG(st.st_mode);
  in.size = st.st_size;
  in.size_known = input_size_trusted(fd, st);
  workfiles::close_fd(fd);
  return in;
}

// Writes text to standard error and ends the child with status 1.
[[noreturn]] void fail_child(const std::string &text) {
  workfiles::write_full(STDERR_FILENO, text.data(), text.size());
  _exit(kFailureStatus);
}

// The stages of the setup in dir, in a forked child under env, as
// VerbamillChain runs them: the work files in tmp under their partial names
// until complete, the result replaced once the reduce is done.
RunResult chain_under(const ScratchDir &dir, const ChainSetup &s, fileio::FaultEnv *env) {
  return vmtest::run_in_child(
      [&] {
        vmtest::make_dir("tmp");
        setConsole(STDERR_FILENO, false, false);  // -q: no banners
        const fileio::ScopedEnv scope(env);
        workfiles::WorkDir wd;
        wd.fd = workfiles::open_path(workfiles::kTmpDirName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        wd.partial = true;
        ResultOptions opts;
        opts.stream_dir_fd = wd.fd;
        ResultFile result;
        std::string why;
        if (wd.fd < 0 || result_open(&result, kResult.c_str(), opts, &why) != 0) fail_child(why);
        std::vector<ChainInput> inputs;
        for (const Input &in : s.inputs) inputs.push_back(checked_input(in.name));
        ChainRun run;
        run.threads = std::atoi(s.threads);
        run.map_per_input = s.per_input;
        run.combine = true;  // the program's default
        run.wd = wd;
        routing::ZeroedArray<std::uint64_t> counts = routing::zeroed_counts<std::uint64_t>();
        routing::LoadTable load;
        load.counts = counts.get();
        chaintest::end_on_failure(chain_map(run, &inputs, &load));
        chaintest::end_on_failure(
            chain_shuffle(run, s.per_input ? static_cast<int>(inputs.size()) : 1, kReducers));
        chaintest::end_on_failure(chain_reduce(run, result.fd, kReducers));
        chain_done(run);
        if (result_commit(&result, &why) != 0) fail_child(why);
        result_close(&result);
      },
      dir.path());
}

// The first call of each class on the work file target fails: the stages
// on four threads end with the status and the message of the stages on
// one, and neither touches the earlier result.
void expect_four_threads_end_as_one(const char *target) {
  const ChainSetup one = {"-j 1", "1", false, {std::begin(kBigInput), std::end(kBigInput)}};
  const ChainSetup four = {"-j 4", "4", false, {std::begin(kBigInput), std::end(kBigInput)}};
  {
    // The input gives every reducer a second batch file.
    ScratchDir dir;
    prepare(dir, one);
    fileio::FaultEnv env;
    const RunResult r = chain_under(dir, one, &env);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *batch : {"tmp/_batch_r0_1.tmp", "tmp/_batch_r1_1.tmp"}) {
      ASSERT_TRUE(file_exists(dir.file(batch))) << batch;
    }
  }
  const fileio::CallKind kinds[] = {fileio::CallKind::kOpen, fileio::CallKind::kRead,
                                    fileio::CallKind::kWrite, fileio::CallKind::kClose};
  const int errs[] = {EIO, ENOSPC};
  for (const fileio::CallKind kind : kinds) {
    for (const int err : errs) {
      const std::string label = std::string(fileio::call_kind_name(kind)) + " " +
                                std::strerror(err) + " nth 1 on " + target;
      RunResult runs[2];
      int k = 0;
      for (const ChainSetup *s : {&one, &four}) {
        ScratchDir dir;
        prepare(dir, *s);
        fileio::FaultEnv env;
        env.set_fault({.kind = kind, .err = err, .path = target});
        runs[k] = chain_under(dir, *s, &env);
        const std::string where = label + ", " + s->label;
        EXPECT_EQ(env.injected(), 1) << where << ": the fault did not fire once";
        EXPECT_NE(runs[k].status, 0) << where;
        EXPECT_NE(runs[k].err.find(std::strerror(err)), std::string::npos)
            << where << ": the message does not name the error: " << runs[k].err;
        EXPECT_EQ(read_file(dir.file(kResult)), kEarlier) << where;
        EXPECT_EQ(entries_of(dir.file(kResultDir)), std::vector<std::string>{kResultName})
            << where << ": files left beside the result";
        ++k;
      }
      EXPECT_EQ(runs[1].status, runs[0].status) << label;
      EXPECT_EQ(runs[1].err, runs[0].err) << label;
      EXPECT_EQ(runs[1].out, runs[0].out) << label;
    }
  }
}

TEST(ChainEnvFaults, AFaultOnTheMapFileEndsFourThreadsAsOneThread) {
  expect_four_threads_end_as_one("_map.tmp");
}

TEST(ChainEnvFaults, AFaultOnAFirstBatchFileEndsFourThreadsAsOneThread) {
  expect_four_threads_end_as_one("_batch_r1_0.tmp");
}

TEST(ChainEnvFaults, AFaultOnASecondBatchFileEndsFourThreadsAsOneThread) {
  expect_four_threads_end_as_one("_batch_r0_1.tmp");
}

TEST(ChainEnvFaults, AFaultOnAShuffleFileEndsFourThreadsAsOneThread) {
  expect_four_threads_end_as_one("_suffle_1.tmp");
}

// The power is cut at each call the stages make in turn: the result's name
// then holds the earlier result or the new one, whole; never a mixture,
// and never nothing.
void expect_power_cuts_keep_a_whole_result(const ChainSetup &s) {
  const std::string want = clean_result(s);
  ASSERT_FALSE(want.empty()) << s.label;
  long steps = 0;
  {
    ScratchDir dir;
    prepare(dir, s);
    fileio::FaultEnv env;
    env.cut_power_at(0);
    const RunResult r = chain_under(dir, s, &env);
    ASSERT_EQ(r.status, 0) << s.label << ": " << r.err;
    ASSERT_EQ(read_file(dir.file(kResult)), want) << s.label;
    steps = env.calls();
  }
  ASSERT_GT(steps, 0) << s.label;
  bool saw_new = false;
  for (long step = 1; step <= steps; ++step) {
    ScratchDir dir;
    prepare(dir, s);
    fileio::FaultEnv env;
    env.cut_power_at(step);
    const RunResult r = chain_under(dir, s, &env);
    const std::string where = std::string(s.label) + ", power cut at call " + std::to_string(step) +
                              " of " + std::to_string(steps);
    if (r.status != fileio::FaultEnv::kPowerCutStatus) {
      // With threads a run may make a call fewer or more than the counted
      // one; a run that got past every cut must have the new result.
      EXPECT_EQ(r.status, 0) << where << ": " << r.err;
    }
    const std::string result = read_file(dir.file(kResult));
    EXPECT_TRUE(result == kEarlier || result == want)
        << where << ": the result is neither the earlier one nor the new one (" << result.size()
        << " bytes)";
    saw_new = saw_new || result == want;
  }
  EXPECT_TRUE(saw_new) << s.label << ": no cut came after the result was in place";
}

TEST(ChainPowerCut, OneThreadLeavesTheEarlierResultOrTheNewOneWhole) {
  expect_power_cuts_keep_a_whole_result(
      {"-j 1", "1", false, {std::begin(kSingleInput), std::end(kSingleInput)}});
}

TEST(ChainPowerCut, FourThreadsLeaveTheEarlierResultOrTheNewOneWhole) {
  expect_power_cuts_keep_a_whole_result(
      {"-j 4 -m", "4", true, {std::begin(kTwoInputs), std::end(kTwoInputs)}});
}

}  // namespace
