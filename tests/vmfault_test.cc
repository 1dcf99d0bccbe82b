// Tests of the fault library: the probe program makes each interposed call
// under a chosen fault, and the tests check what each call returned, what the
// files hold afterwards and what the library logged. One test runs a real
// tool (cat) under it.

#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::Fault;
using vmtest::fault_env;
using vmtest::fault_log_lines;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kProbe = VERBAMILL_VMFAULT_PROBE;

using Files = std::vector<std::pair<std::string, std::string>>;

// The two halves of one run are kept together so that a test can match what the caller saw against
// what the library says it did.
struct ProbeRun {
  vmtest::RunResult result;
  std::vector<std::string> log;
};

// The scratch directory serves both as the place the probe runs in and as the home of the log, so
// operations can name files relatively ("open=a") while the tests reach the same files through
// dir.file("a").
ProbeRun probe(const ScratchDir &dir, const Fault &fault, const std::vector<std::string> &ops) {
  const std::string log = dir.file("faults.log");
  // The log starts out empty here and is filled in only after the run, because the faults are
  // written to it while the probe is running.
  ProbeRun run{vmtest::run(kProbe, ops, dir.path(), fault_env(fault, log)), {}};
  run.log = fault_log_lines(log);
  return run;
}

// Each case is one probe run whose operations execute in order on a single current descriptor, so
// the expected results depend on everything before them in the list. In the case with nth = 2 and
// times = 2 on reads of "abcdefgh", read 1 gives "ab", reads 2 and 3 fail without moving the
// offset, and read 4 goes on with "cd".
TEST(VmFault, FailsTheChosenCallsAndLogsEachFault) {
  static const struct {
    const char *label;
    // Fields a case leaves out keep their defaults. A missing .nth or .times acts as 1: with nth =
    // 2 alone, the second open fails and the third succeeds. A .times of 0 sets no limit.
    Fault fault;
    Files files;  // created before the run
    // For short reads, counts are halved rounding down. On "abcdefgh", read=4 is call 1 and gives
    // "abcd"; read=1 gives "e" and is not counted; read=4 is call 2 and gives 2 bytes, "fg";
    // read=3 gives 1 byte, "h".
    std::vector<std::string> ops;
    // This is the whole standard output, line by line. What the stdout operation writes is part of
    // it: "hi" appears as its own line before "stdout 3", the 3 being two letters and the newline.
    std::vector<std::string> out;
    // Entries are in the order of the faults, each with the call family, the path and the errno
    // name or "short". Descriptor 1 is logged as "1", and a fork, having no path, as "-". Parent
    // and child share the log, so when each one's second read fails there are two equal entries.
    std::vector<std::string> log;
    // Only the files listed are checked; an empty list checks none. In the short write case
    // "abcdef" leaves "abc", and the later pwrite of "x" at offset 0 makes it "xbc".
    Files after;  // contents expected afterwards
  } cases[] = {
      {"the nth open only",
       {.call = "open", .nth = 2, .err = "EACCES"},
       {},
       {"open=a", "open=b", "open=c"},
       {"open fd", "open -1 EACCES", "open fd"},
       {"open b EACCES"},
       {}},
      {"the open family, every call from the nth",
       {.call = "open", .times = 0, .err = "ENOENT"},
       {{"f", "x"}},
       {"open64=f", "openat=f", "openat64=f", "open_2=f"},
       {"open64 -1 ENOENT", "openat -1 ENOENT", "openat64 -1 ENOENT", "open_2 -1 ENOENT"},
       {"open f ENOENT", "open f ENOENT", "open f ENOENT", "open f ENOENT"},
       {}},
      {"a failed read consumes nothing; times counts the faults",
       {.call = "read", .nth = 2, .times = 2, .err = "EIO"},
       {{"f", "abcdefgh"}},
       {"open=f", "read=2", "read=2", "read=2", "read=2"},
       {"open fd", "read 2 ab", "read -1 EIO", "read -1 EIO", "read 2 cd"},
       {"read f EIO", "read f EIO"},
       {}},
      {"pread and the fortified read are reads",
       {.call = "read", .times = 0, .err = "EINTR"},
       {{"f", "abc"}},
       {"open=f", "pread=3", "read_chk=3"},
       {"open fd", "pread -1 EINTR", "read_chk -1 EINTR"},
       {"read f EINTR", "read f EINTR"},
       {}},
      {"short reads: half the count; one byte is read whole and not counted",
       {.call = "read", .nth = 2, .times = 0, .shortio = true},
       {{"f", "abcdefgh"}},
       {"open=f", "read=4", "read=1", "read=4", "read=3"},
       {"open fd", "read 4 abcd", "read 1 e", "read 2 fg", "read 1 h"},
       {"read f short", "read f short"},
       {}},
      {"a short write writes the first half",
       {.call = "write", .shortio = true},
       {},
       {"open=f", "write=abcdef", "pwrite=x"},
       {"open fd", "write 3", "pwrite 1"},
       {"write f short"},
       {{"f", "xbc"}}},
      {"an errno given by number",
       {.call = "write", .err = "28"},
       {},
       {"open=f", "pwrite=abc"},
       {"open fd", "pwrite -1 ENOSPC"},
       {"write f ENOSPC"},
       {{"f", ""}}},
      {"the path filter follows descriptors and their copies",
       {.call = "write", .times = 0, .err = "EIO", .path = "keep"},
       {},
       {"open=other", "write=aa", "open=keep.txt", "write=bb", "dup", "write=cc"},
       {"open fd", "write 2", "open fd", "write -1 EIO", "dup 0", "write -1 EIO"},
       {"write keep.txt EIO", "write keep.txt EIO"},
       {{"other", "aa"}, {"keep.txt", ""}}},
      {"standard descriptors do not count by default",
       {.call = "write", .times = 0, .err = "EIO"},
       {},
       {"stdout=hi\n", "open=f", "write=x"},
       {"hi", "stdout 3", "open fd", "write -1 EIO"},
       {"write f EIO"},
       {}},
      {"standard descriptors count with stdio",
       {.call = "write", .err = "EIO", .stdio = true},
       {},
       {"stdout=hi\n"},
       {"stdout -1 EIO"},
       {"write 1 EIO"},
       {}},
      {"fsync and fdatasync",
       {.call = "fsync", .nth = 2, .err = "EIO"},
       {},
       {"open=f", "fsync", "fdatasync"},
       {"open fd", "fsync 0", "fdatasync -1 EIO"},
       {"fsync f EIO"},
       {}},
      {"a failed close still releases the descriptor",
       {.call = "close", .err = "EIO"},
       {{"f", "abc"}},
       {"open=f", "close", "read=1"},
       {"open fd", "close -1 EIO", "read -1 EBADF"},
       {"close f EIO"},
       {}},
      {"the rename family, by either path",
       {.call = "rename", .times = 0, .err = "EXDEV", .path = "moved"},
       {{"a", "A"}, {"b", "B"}},
       {"rename=a,moved", "renameat=b,c", "renameat2=c,moved2"},
       {"rename -1 EXDEV", "renameat 0", "renameat2 -1 EXDEV"},
       {"rename moved EXDEV", "rename moved2 EXDEV"},
       {{"a", "A"}, {"c", "B"}}},
      {"the nth fork",
       {.call = "fork", .nth = 2, .err = "EAGAIN"},
       {},
       {"fork", "fork", "fork"},
       {"fork 0", "fork -1 EAGAIN", "fork 0"},
       {"fork - EAGAIN"},
       {}},
      {"a child counts on from its parent's count, which it never changes",
       {.call = "read", .nth = 2, .err = "EIO"},
       {{"f", "abcdef"}},
       {"open=f", "read=2", "childread=2", "read=2"},
       {"open fd", "read 2 ab", "child read -1 EIO", "childread 0", "read -1 EIO"},
       {"read f EIO", "read f EIO"},
       {}},
      {"another executable is left alone",
       {.call = "open", .err = "EIO", .exe = "VerbamillMapper"},
       {},
       {"open=a"},
       {"open fd"},
       {},
       {}},
      {"the named executable gets the fault",
       {.call = "open", .err = "EIO", .exe = "vmfault_probe"},
       {},
       {"open=a"},
       {"open -1 EIO"},
       {"open a EIO"},
       {}},
  };
  // A new directory for each case keeps files and log entries of one case out of the next.
  for (const auto &c : cases) {
    ScratchDir dir;
    for (const auto &[name, content] : c.files) write_file(dir.file(name), content);
    const ProbeRun run = probe(dir, c.fault, c.ops);
    // The probe exits with 0 even when its operations fail, since it reports each failure and goes
    // on; another status means that it did not get through its list.
    EXPECT_EQ(run.result.status, 0) << c.label << run.result.err;
    EXPECT_EQ(run.result.err, "") << c.label;
    EXPECT_EQ(lines_of(run.result.out), c.out) << c.label;
    EXPECT_EQ(run.log, c.log) << c.label;
    // Return values alone would not show that a failed call had no effect. After the refused
    // rename, for instance, "a" must still hold "A".
    for (const auto &[name, content] : c.after) {
      EXPECT_EQ(read_file(dir.file(name)), content) << c.label << ": " << name;
    }
  }
}

// The 8 threads make 8000 writes between them, of which calls 101 to 600 must fail. Which thread
// meets a fault is left to scheduling, so only totals are checked. The open does not use up a
// count because the fault is set on writes.
TEST(VmFault, CountsEachCallOnceAcrossThreads) {
  ScratchDir dir;
  const ProbeRun run = probe(dir, {.call = "write", .nth = 101, .times = 500, .err = "EIO"},
                             {"open=sink", "threads=8,1000"});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(lines_of(run.result.out), (std::vector<std::string>{"open fd", "threads 500"}));
  // Comparing whole lines, not just their number, also catches entries that concurrent threads
  // lost or mixed together.
  EXPECT_EQ(run.log, std::vector<std::string>(500, "write sink EIO"));
  // The threads append through one descriptor and its shared offset, so the 7500 writes that
  // succeed leave 7500 bytes; a fault that still wrote its byte would make the file longer.
  EXPECT_EQ(read_file(dir.file("sink")).size(), 8u * 1000u - 500u);
}

// VMFAULT_ENV picks the processes that inject by an entry of their
// environment (one rank of an MPI job).
TEST(VmFault, InjectsOnlyWhereTheEnvironmentHoldsTheEntry) {
  const Fault fault{.call = "open", .err = "EACCES", .env = "VMFAULT_TEST_WHO=me"};
  // The second entry begins with the wanted one, so a mere prefix match would fail here; the third
  // has the right value under another name.
  static const struct {
    const char *who;
    const char *out;
    std::size_t faults;
  } cases[] = {{"VMFAULT_TEST_WHO=me", "open -1 EACCES", 1},
               {"VMFAULT_TEST_WHO=meme", "open fd", 0},
               {"VMFAULT_TEST_OTHER=me", "open fd", 0}};
  for (const auto &c : cases) {
    ScratchDir dir;
    const std::string log = dir.file("faults.log");
    // The list is built anew for each case, so that one case's entry does not stay in the
    // environment of the next. This extra entry is why the test calls vmtest::run itself rather
    // than probe().
    std::vector<std::string> env = fault_env(fault, log);
    env.emplace_back(c.who);
    const vmtest::RunResult r = vmtest::run(kProbe, {"open=a"}, dir.path(), env);
    EXPECT_EQ(r.status, 0) << c.who << r.err;
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{c.out}) << c.who;
    EXPECT_EQ(fault_log_lines(log).size(), c.faults) << c.who;
  }
}

// A bad setting must end the process before its first operation, rather than let a test pass with
// no fault injected.
TEST(VmFault, RefusesABadSettingLoudly) {
  static const struct {
    Fault fault;
    std::string err;
  } cases[] = {
      {{.call = "bogus"}, "vmfault: bad VMFAULT_CALL 'bogus'\n"},
      {{.call = "read", .nth = 0}, "vmfault: bad VMFAULT_NTH '0'\n"},
      {{.call = "read", .times = -1}, "vmfault: bad VMFAULT_TIMES '-1'\n"},
      {{.call = "read", .err = "EBOGUS"}, "vmfault: bad VMFAULT_ERRNO 'EBOGUS'\n"},
      {{.call = "read", .err = "EIO", .shortio = true},
       "vmfault: bad VMFAULT_ERRNO (with VMFAULT_SHORT) 'EIO'\n"},
      {{.call = "open", .shortio = true},
       "vmfault: bad VMFAULT_SHORT (only for read or write) 'open'\n"},
      {{.call = "fork", .path = "x"}, "vmfault: bad VMFAULT_PATH (fork has no path) 'x'\n"},
      {{.call = "read", .env = "NOVALUE"}, "vmfault: bad VMFAULT_ENV 'NOVALUE'\n"},
      {{.call = "read", .gate = "x"}, "vmfault: bad VMFAULT_GATE (only with VMFAULT_PAUSE) 'x'\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    // Either operation would print a line if it ran, so the empty output expected below shows that
    // the refusal came first.
    const ProbeRun run = probe(dir, c.fault, {"open=a", "read=1"});
    // The probe itself returns only 0 or 2, so 125 can be told apart from its own results.
    EXPECT_EQ(run.result.status, 125) << c.err;
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(run.result.out, "") << c.err;
  }
}

// A paused call with a gate waits until the gate opens, then is made as if
// no fault were set; a gate opened before the call is reached holds nothing.
TEST(VmFault, APausedCallWaitsAtItsGateThenIsMade) {
  for (const bool opened_first : {false, true}) {
    SCOPED_TRACE(opened_first ? "gate opened first" : "gate opened while paused");
    ScratchDir dir;
    write_file(dir.file("f"), "x");
    const std::string log = dir.file("faults.log");
    vmtest::Gate gate(dir.file("gate"));
    // Opening the gate before the program starts leaves no race over which comes first.
    if (opened_first) gate.open();
    // start() returns with the program still running, which lets the test act during the pause.
    // The second open of the same file shows that the calls after the paused one go through
    // normally.
    vmtest::Started run = vmtest::start(
        kProbe, {"open=f", "open=f"}, dir.path(),
        fault_env({.call = "open", .pause = true, .path = "f", .gate = gate.path()}, log));
    // The log entry appears before the gate is waited on, so seeing it means the paused call has
    // been reached, with no need for a fixed sleep.
    ASSERT_TRUE(vmtest::wait_for_fault(log, run));
    if (!opened_first) {
      // Still waiting: it cannot end before the gate opens.
      siginfo_t info = {};
      // WNOHANG makes this return at once, with si_pid left at 0 if the child has not ended.
      // WNOWAIT leaves an ended child to be collected, so that run.wait() below still gets its
      // status.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOHANG | WNOWAIT),
                0);
      // This check does not stop the test, so the gate is still opened and the process collected
      // when it fails.
      EXPECT_EQ(info.si_pid, 0) << "the paused call did not wait for its gate";
      gate.open();
    }
    const vmtest::RunResult r = run.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"open fd", "open fd"}));
    EXPECT_EQ(fault_log_lines(log), (std::vector<std::string>{"open f pause"}));
  }
}

// The path filter keeps the count to reads of words.txt, so other files the tool reads while
// starting up cannot take the fault.
TEST(VmFault, ReachesTheCallsOfARealTool) {
  ScratchDir dir;
  write_file(dir.file("words.txt"), "text\n");
  const std::string log = dir.file("faults.log");
  const auto r = vmtest::run("/usr/bin/grep", {"t", "words.txt"}, dir.path(),
                             fault_env({.call = "read", .err = "EIO", .path = "words.txt"}, log));
  // grep uses 2 for errors and 1 for no match. The pattern "t" does occur in the file, so the
  // empty output shows that no data came through the failed read.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "/usr/bin/grep: words.txt: Input/output error\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fault_log_lines(log), (std::vector<std::string>{"read words.txt EIO"}));
}

}  // namespace
