// Fault tables of VerbamillReducer, run as the real program in scratch
// directories with the fault library preloaded: every open, read, write,
// fsync, close and rename it makes is made to fail in turn (EIO, ENOSPC), to
// be interrupted (EINTR) or to be cut short; and its reduce stage in
// process, in a forked child under the tests' Env (FaultEnv.h), with the
// calls on its files failing in turn, and with the power cut at each of
// them. The reducer writes its result
// beside the target and renames it over the target once it is fsynced, so a
// run either gives exactly the right result with status 0, or ends with a
// message naming the error and the error code of the failed step as its
// status, leaving the earlier result as it was and no temporary beside it.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Env.h"
#include "FaultEnv.h"
#include "Reduce.h"
#include "WorkFiles.h"
#include "test_support.h"

namespace {

using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kReducer = vmtest::bin_path("VerbamillReducer");
const std::string kExe = "VerbamillReducer";  // faults go to this process only
const std::string kResultDir = "Result";
const std::string kResultName = "vm.txt";
const std::string kResult = kResultDir + "/" + kResultName;
const std::string kEarlier = "earlier 1\n";  // the result an earlier run left
const std::string kLocale = "LC_ALL=C";

using Files = std::map<std::string, std::string>;

constexpr int kMaxNth = 64;  // more calls of one class than the run makes
constexpr int kReducers = 2;
// Words of each shuffle file: enough for several read blocks of a shuffle
// file and more than one write block of the result (64 KiB each).
constexpr int kWordsPerFile = 9000;
constexpr int kMaxRepeats = 3;  // records of one word: 1 to 3

// The words of shuffle file r in byte order (the C locale's collation),
// with how many records each has.
struct Entry {
  std::string word;
  int records;
};

std::vector<Entry> entries_of(int r) {
  std::vector<Entry> entries;
  for (int k = 0; k < kWordsPerFile; ++k) {
    const int i = k * kReducers + r;
    entries.push_back({vmtest::numbered_word(i), 1 + i % kMaxRepeats});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.word < b.word; });
  return entries;
}

// Writes tmp/_suffle_0.tmp and tmp/_suffle_1.tmp, and the result's
// directory with an earlier result (kEarlier) in it; returns the result the
// reduce of them must give.
std::string prepare(const ScratchDir &dir) {
  vmtest::make_dir(dir.file("tmp"));
  vmtest::make_dir(dir.file(kResultDir));
  write_file(dir.file(kResult), kEarlier);
  std::string want;
  for (int r = 0; r < kReducers; ++r) {
    std::string shuffle;
    for (const Entry &e : entries_of(r)) {
      for (int n = 0; n < e.records; ++n) shuffle += e.word + " 1\n";
      want += e.word + " " + std::to_string(e.records) + "\n";
    }
    write_file(dir.file("tmp/_suffle_" + std::to_string(r) + ".tmp"), shuffle);
  }
  return want;
}

const std::vector<std::string> kArgs = {"-r", std::to_string(kReducers)};

// The progress lines without what changes from run to run: the process id
// and the elapsed seconds.
std::string steady_output(const std::string &out) {
  static const std::regex pid("Reducer_[0-9]+");
  static const std::regex secs("in [0-9]+\\.[0-9]+ secs");
  return std::regex_replace(std::regex_replace(out, pid, "Reducer_<pid>"), secs, "in <t> secs");
}

// The files of the result's directory.
Files result_dir(const ScratchDir &dir) { return vmtest::files_in(dir.file(kResultDir)); }

// One run of a fault table in dir: with the kind's fault at its nth
// matching call, or (kind nullptr) without a fault. Sets *fired to the
// faults the run injected.
using FaultRun = std::function<RunResult(const ScratchDir &dir, const vmtest::FaultKind *kind,
                                         int nth, std::size_t *fired)>;

// For each kind of fault the nth call of the class fails, for n = 1, 2, ...
// until no call is left to fail. EINTR and short counts are no failures:
// the run must give the right result and the clean run's lines. A real
// failure ends the run with a message naming the error and the errno as
// exit status, the earlier result as it was; a failed fsync of the
// directory once the result is in place loses nothing, and the run goes
// on. Either way nothing but the result is left in its directory.
void expect_fault_table(const std::string &who, const FaultRun &run) {
  std::string clean_out;
  {
    ScratchDir dir;
    const std::string want = prepare(dir);
    std::size_t fired = 0;
    const RunResult r = run(dir, nullptr, 0, &fired);
    ASSERT_EQ(r.status, 0) << who << ": " << r.err;
    ASSERT_EQ(r.err, "") << who;
    ASSERT_EQ(result_dir(dir), (Files{{kResultName, want}})) << who;
    clean_out = steady_output(r.out);
  }
  for (const vmtest::FaultKind &k : vmtest::kFaultKinds) {
    const std::string label = who + ", " + vmtest::fault_kind_label(k);
    const bool survives = vmtest::fault_kind_survivable(k);
    const int code = vmtest::fault_kind_errno(k);
    const std::size_t fired = vmtest::run_fault_nths(label, kMaxNth, k.every, [&](int nth) {
      ScratchDir dir;
      const std::string want = prepare(dir);
      std::size_t faults = 0;
      const RunResult r = run(dir, &k, nth, &faults);
      const std::string where = label + ", nth " + std::to_string(nth);
      if (r.status == 0 || survives) {
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(r.err, "") << where;
        EXPECT_EQ(steady_output(r.out), clean_out) << where;
        EXPECT_EQ(result_dir(dir), (Files{{kResultName, want}})) << where;
      } else {
        EXPECT_EQ(r.status, code) << where << ": " << r.err;
        EXPECT_NE(r.err.find(std::strerror(code)), std::string::npos)
            << where << ": the message does not name the error: " << r.err;
        EXPECT_EQ(result_dir(dir), (Files{{kResultName, kEarlier}}))
            << where << ": the earlier result is not as it was, or a temporary is left";
      }
      return faults;
    });
    EXPECT_GT(fired, 0u) << label << ": no such call was made";
  }
}

TEST(ReducerFaults, EveryInjectedFaultGivesTheRightResultOrTheErrorAsStatus) {
  // The program under the fault library: it makes calls of every class (it
  // fsyncs its console lines, its result and the result's directory, and
  // renames the result into place).
  expect_fault_table("VerbamillReducer", [](const ScratchDir &dir, const vmtest::FaultKind *k,
                                            int nth, std::size_t *fired) {
    const std::string log = dir.file("faults.log");
    std::vector<std::string> env = {kLocale};
    if (k != nullptr) {
      env = vmtest::fault_env(vmtest::fault_of_kind(*k, nth, kExe), log);
      env.push_back(kLocale);
    }
    RunResult r = vmtest::run(kReducer, kArgs, dir.path(), env);
    *fired = vmtest::fault_log_lines(log).size();
    return r;
  });
}

// The reduce stage of the shuffle files of dir into the default result, as
// VerbamillReducer runs it, in a forked child under env.
RunResult reduce_under(const ScratchDir &dir, fileio::FaultEnv *env) {
  return vmtest::run_in_child(
      [env] {
        const fileio::ScopedEnv scope(env);
        verbamill_reducer(workfiles::kDefaultResultFile, kReducers);
      },
      dir.path());
}

// The Env's fault of the table's kind at the nth call.
fileio::Fault env_fault_of_kind(const vmtest::FaultKind &k, int nth) {
  fileio::Fault f;
  EXPECT_TRUE(fileio::call_kind_named(k.call, &f.kind)) << k.call;
  f.nth = nth;
  f.times = k.every ? 0 : 1;
  f.err = vmtest::fault_kind_errno(k);
  f.shortio = k.shortio;
  return f;
}

TEST(ReducerEnvFaults, EveryFaultOnItsFilesGivesTheRightResultOrTheErrorAsStatus) {
  // The reduce stage in process, over the calls it makes on its files (the
  // console's are the program table's).
  expect_fault_table("reduce stage", [](const ScratchDir &dir, const vmtest::FaultKind *k, int nth,
                                        std::size_t *fired) {
    fileio::FaultEnv env;
    if (k != nullptr) env.set_fault(env_fault_of_kind(*k, nth));
    RunResult r = reduce_under(dir, &env);
    *fired = static_cast<std::size_t>(env.injected());
    return r;
  });
}

TEST(ReducerEnvFaults, AResultThatCannotBeSyncedOrRenamedLeavesTheEarlierOne) {
  // Every fsync fails, or the rename of the result over the earlier one
  // does: the stage ends with the error code as status and its line, and
  // the earlier result stays, with no temporary beside it.
  static const struct {
    fileio::Fault fault;
    int status;
  } cases[] = {
      {{.kind = fileio::CallKind::kFsync, .times = 0, .err = EIO}, EIO},
      {{.kind = fileio::CallKind::kFsync, .times = 0, .err = ENOSPC}, ENOSPC},
      {{.kind = fileio::CallKind::kRename, .err = EIO, .path = kResultName}, EIO},
      {{.kind = fileio::CallKind::kRename, .err = ENOSPC, .path = kResultName}, ENOSPC},
  };
  for (const auto &c : cases) {
    const std::string label =
        std::string(fileio::call_kind_name(c.fault.kind)) + " " + std::strerror(c.status);
    ScratchDir dir;
    prepare(dir);
    fileio::FaultEnv env;
    env.set_fault(c.fault);
    const RunResult r = reduce_under(dir, &env);
    EXPECT_EQ(r.status, c.status) << label << ": " << r.err;
    EXPECT_NE(r.err.find("[Reduce::verbamill_reducer] Error closing reducer output file "
                         "./Result/vm.txt\n"),
              std::string::npos)
        << label << ": " << r.err;
    EXPECT_NE(r.err.find(std::strerror(c.status)), std::string::npos) << label << ": " << r.err;
    EXPECT_EQ(result_dir(dir), (Files{{kResultName, kEarlier}})) << label;
    EXPECT_GT(env.injected(), 0) << label << ": the fault did not fire";
  }
}

TEST(ReducerPowerCut, AtEveryStepTheResultIsTheEarlierOneOrTheNewOneWhole) {
  // The power is cut at each call the stage makes on its files in turn:
  // what is then on disk under the result's name is the earlier result or
  // the new one, whole; never a mixture, and never nothing.
  long steps = 0;
  std::string want;
  {
    ScratchDir dir;
    want = prepare(dir);
    fileio::FaultEnv env;
    env.cut_power_at(0);
    const RunResult r = reduce_under(dir, &env);
    ASSERT_EQ(r.status, 0) << r.err;
    steps = env.calls();
  }
  ASSERT_GT(steps, 0);
  bool saw_earlier = false;
  bool saw_new = false;
  for (long step = 1; step <= steps; ++step) {
    ScratchDir dir;
    prepare(dir);
    fileio::FaultEnv env;
    env.cut_power_at(step);
    const RunResult r = reduce_under(dir, &env);
    const std::string where =
        "power cut at call " + std::to_string(step) + " of " + std::to_string(steps);
    ASSERT_EQ(r.status, fileio::FaultEnv::kPowerCutStatus) << where << ": " << r.err;
    const std::string result = vmtest::read_file(dir.file(kResult));
    EXPECT_TRUE(result == kEarlier || result == want)
        << where << ": the result is neither the earlier one nor the new one (" << result.size()
        << " bytes)";
    saw_earlier = saw_earlier || result == kEarlier;
    saw_new = saw_new || result == want;
  }
  EXPECT_TRUE(saw_earlier);
  EXPECT_TRUE(saw_new) << "no cut came after the result was in place";
}

}  // namespace
