// Test support shared by every test program: scratch directories, running a
// built program with its exact output and status (also with closed or full
// standard descriptors, with given bytes on standard input, on a
// pseudo-terminal, or under the fault library), file helpers, capture
// of standard output, scoped locale selection that skips when a locale is
// missing, and a reaper for children a program leaves behind.

#ifndef VERBAMILL_TESTS_TEST_SUPPORT_H_
#define VERBAMILL_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace vmtest {

// Full path of a built program: <build dir>/bin/<program>.
std::string bin_path(const std::string &program);

// Full path of a file of the source tree.
std::string source_path(const std::string &relative);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  // A fresh directory under parent (which must exist) instead.
  explicit ScratchDir(const std::string &parent);
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  // path()/relative.
  std::string file(const std::string &relative) const;

 private:
  std::string path_;
};

// A directory of fixture files made once for the build tree and kept for
// the later test processes: <build dir>/tests/fixtures/<name>-<hash of key>.
// When it does not exist yet, make(dir) fills a fresh directory and, when it
// returns true, that directory is put in place with one rename (a process
// that finished first wins; the others' copies are removed). key must hold
// everything the files are made from (their plain bytes, the commands that
// made them), so that a change of either makes new files. Returns "" (with
// a failure added) when the files could not be made.
// REQUIRES: the files are only read once made.
std::string cached_fixture_dir(const std::string &name, const std::string &key,
                               const std::function<bool(const std::string &dir)> &make);

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string &dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd &) = delete;
  ScopedCwd &operator=(const ScopedCwd &) = delete;

 private:
  std::string saved_;
};

// Outcome of one run of a program.
struct RunResult {
  int status = -1;       // exit status, or -1 when the program was killed
  int signal = 0;        // the signal that ended it, or 0
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
  std::string terminal;  // everything written to the run's pseudo-terminal
                         // (StdFd::kTerminal), byte for byte
};

// Runs program with args in directory cwd, standard input from /dev/null.
// env holds "NAME=value" entries that are set (or replaced) on top of this
// process's environment. The program gets no descriptor but 0, 1 and 2.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const std::string &cwd, const std::vector<std::string> &env = {});

// What run_with() connects one standard descriptor of the program to.
enum class StdFd {
  kDefault,   // standard input from /dev/null; output and error captured
  kClosed,    // not open at all (as after ">&-")
  kDevFull,   // /dev/full: every write fails with ENOSPC
  kPipe,      // standard input only: a pipe that carries Stdio::input, then
              //   its end (the program may stop reading early)
  kTerminal,  // the slave side of one pseudo-terminal made for the run, in raw
              //   mode (no byte is changed on the way), Stdio::columns wide;
              //   what the program writes there is RunResult::terminal
};

// Size of the pseudo-terminal of a run, unless Stdio::columns says otherwise.
inline constexpr int kTerminalColumns = 80;
inline constexpr int kTerminalRows = 24;

// The three standard descriptors of a run.
struct Stdio {
  StdFd in = StdFd::kDefault;
  StdFd out = StdFd::kDefault;
  StdFd err = StdFd::kDefault;
  std::string input{};             // the bytes of a kPipe standard input
  int columns = kTerminalColumns;  // width of the kTerminal pseudo-terminal
  int uid = -1;  // when this process is root: the user (and group) the program runs as
  // Called on a thread of its own with the program's pid once it is
  // started, while its output is taken: to signal it at a chosen point.
  std::function<void(int pid)> while_running{};
  // With kTerminal: called on the thread that reads the pseudo-terminal,
  // with the program's pid and everything it has written there so far, each
  // time more arrives: to act on what it has drawn (open a Gate, signal it).
  std::function<void(int pid, const std::string &terminal)> on_terminal{};
};

// The user id tests run a program as when it must not be root (nobody).
inline constexpr int kUnprivilegedUid = 65534;

// As run(), with the standard descriptors set up as stdio says; a closed or
// full descriptor captures nothing ("" in the result), and descriptors on the
// pseudo-terminal share it: their output arrives in RunResult::terminal, in
// the order it was written; a program on a pseudo-terminal runs in a session
// of its own.
// REQUIRES: no process the program leaves behind keeps the terminal open (its
// output is read until every holder of the terminal has closed it).
RunResult run_with(const std::string &program, const std::vector<std::string> &args,
                   const std::string &cwd, const std::vector<std::string> &env, const Stdio &stdio);

// A program started by start() that has not been waited for yet.
class Started {
 public:
  Started() = default;
  ~Started();  // kills and reaps a program not yet waited for
  Started(Started &&other) noexcept;
  Started &operator=(Started &&other) = delete;
  Started(const Started &) = delete;
  // Its process id (-1 when it could not be started).
  int pid() const { return pid_; }
  // Sends it signal sig.
  void kill(int sig) const;
  // Waits for its end: its status and output as run_with() gives them.
  RunResult wait();

 private:
  friend Started start(const std::string &, const std::vector<std::string> &, const std::string &,
                       const std::vector<std::string> &, const Stdio &);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// As run_with(), without waiting: the program runs on while the test goes on.
// REQUIRES: stdio uses neither kPipe nor kTerminal.
Started start(const std::string &program, const std::vector<std::string> &args,
              const std::string &cwd, const std::vector<std::string> &env = {},
              const Stdio &stdio = Stdio{});

// Waits until the fault log at log_path holds a line (a fault with pause has
// been reached: the program now waits there) or the program ends; false
// (with a failure added) when neither happens within limit_seconds.
bool wait_for_fault(const std::string &log_path, const Started &program, int limit_seconds = 60);
// The same for the process pid (a child of this process).
bool wait_for_fault(const std::string &log_path, int pid, int limit_seconds = 60);

// Waits until check() holds, looking again each time something changes in
// one of dirs (a name made, written, renamed or removed there; a
// directory that does not exist yet is watched once it does) and when the
// process pid (a child of this process) ends, without ever looking in
// between. False (with a failure naming what) when check() does not hold
// within limit_seconds, or once the process has ended.
bool wait_until_changed(const std::function<bool()> &check, const std::vector<std::string> &dirs,
                        int pid, const std::string &what, int limit_seconds = 60);

// As run(), with standard input a pipe that carries input and then ends.
RunResult run_with_input(const std::string &program, const std::vector<std::string> &args,
                         const std::string &cwd, const std::vector<std::string> &env,
                         const std::string &input);

// Runs argv (argv[0] the program's path) in cwd, env on top of this
// process's environment, with descriptor fd (1 or 2) a pipe whose reading
// end is closed: a reader that has gone (| head that has ended). SIGPIPE is
// at its default action; the other standard descriptors are captured as
// run_in_child captures them.
RunResult run_to_gone_reader(const std::vector<std::string> &argv, const std::string &cwd,
                             const std::vector<std::string> &env, int fd);

// Runs body in a forked child of this process, in directory cwd, with its
// standard output and error captured; the child ends with status 0 when body
// returns. For code that ends the process (Error, exit).
RunResult run_in_child(const std::function<void()> &body, const std::string &cwd = ".");

// Whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Creates or replaces a file with content; creates no directory.
void write_file(const std::string &path, const std::string &content);
// Creates a directory (and no parents); ok when it exists.
void make_dir(const std::string &path);
// An executable shell script at path with the given body after "#!/bin/sh".
void write_script(const std::string &path, const std::string &body);
// The regular files directly in directory dir, by name, with their content;
// none when dir cannot be read. Names in skip are left out.
std::map<std::string, std::string> files_in(const std::string &dir,
                                            const std::vector<std::string> &skip = {});
// The offset where a and b first differ (the shorter one's length when one
// is the start of the other), or std::string::npos when they are equal.
std::size_t first_difference(const std::string &a, const std::string &b);
// Expects got to hold exactly the files of want (as files_in gives them),
// each with the same bytes; a difference is reported by label, file name,
// sizes and first differing offset, never by the whole content.
void expect_same_files(const std::map<std::string, std::string> &want,
                       const std::map<std::string, std::string> &got, const std::string &label);
// The lines of a text (without their newlines); a last line without a
// newline is kept.
std::vector<std::string> lines_of(const std::string &text);

// The pattern of the time in the closing line of VerbamillChain and
// VerbamillMPI ("0.83 s", "12.4 s", "2 min 05 s", "1 h 02 min"), for a
// std::regex.
inline constexpr const char kRunTimePattern[] =
    "([0-9]+\\.[0-9]{2} s|[0-9]+\\.[0-9] s|[0-9]+ min [0-9]{2} s|[0-9]+ h [0-9]{2} min)";

// console with the time of every closing line ("... in 0.83 s: RESULT")
// replaced by "<t>": "... in <t>: RESULT".
std::string masked_run_time(const std::string &console);

// What console holds before its closing line ("Counted ... in <time>:
// RESULT" and a newline), which must be its last line: a failure is added
// when it is not there.
std::string before_closing_line(const std::string &console);

// The code point cp (at most U+10FFFF) encoded in UTF-8.
std::string utf8_of(char32_t cp);

// Word number i of a made-up vocabulary: lower-case ASCII letters from i
// (base 26), then a letter for their number, so that words of different
// lengths never meet; distinct for distinct i >= 0.
std::string numbered_word(int i);

// Word counts, by word.
using Counts = std::map<std::string, long long>;
// The counts of a result file's "word count" lines (the count after the
// last space), a word's lines added up.
Counts result_counts(const std::string &text);

// Captures what this process writes to standard output (descriptor 1) from
// construction until finish().
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout &) = delete;
  CaptureStdout &operator=(const CaptureStdout &) = delete;
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::string path_;
  bool done_ = false;
};

// Calls body with a descriptor whose every write arrives as one packet, and
// returns the size of each write body made on it, in order.
std::vector<int> packet_write_sizes(const std::function<void(int fd)> &body);

// Selects the locale name for every category for the lifetime of the
// object, and restores each category's previous locale when it goes away.
// When name is not installed nothing changes and ok() is false.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char *name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale &) = delete;
  ScopedLocale &operator=(const ScopedLocale &) = delete;
  // True when the locale was installed and is now selected.
  bool ok() const { return ok_; }

 private:
  static constexpr int kCategories = 12;  // every LC_* category but LC_ALL
  std::string saved_[kCategories];
  bool ok_ = false;
};

// Runs body once for each of locales that is installed, with that locale
// selected through a ScopedLocale for the call. The test is reported as
// skipped, naming them, when some of them are missing; the others still run.
void for_each_locale(std::initializer_list<const char *> locales,
                     const std::function<void(const char *locale)> &body);

// Sets every locale category to name; false when the locale is not installed.
// The locale stays until the test ends: after every test the test programs
// put every category back to "C" (LocaleReset). Prefer SCOPED_LOCALE_OR_SKIP.
bool use_locale(const char *name);

// Puts every locale category back to "C" when a test ends, so that a test
// that selected a locale, failed or was skipped never leaves it to the tests
// after it. Every test program has one installed.
class LocaleReset : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo &) override;
};

// The shared library that injects faults (see tests/vmfault.cc).
std::string fault_library();

// A fault to inject into a run (each field is one VMFAULT_* setting).
struct Fault {
  std::string call{};    // open, tmpfile (an open of O_TMPFILE), read, write, fsync,
                         //   close, rename or fork
  int nth = 1;           // the first matching call that fails (1-based)
  int times = 1;         // how many fail from the nth on; 0: all of them
  std::string err{};     // errno name or number ("" with shortio: none)
  bool shortio = false;  // a read or write does about half, instead of failing
  bool eof = false;      // a read returns 0: the file ends early
  bool pause = false;    // the call never returns: the program waits there for a
                         //   signal (see wait_for_fault)
  std::string path{};    // only calls on paths containing this ("": all)
  bool exact = false;    // ... on exactly this path
  bool stdio = false;    // without path, also read/write/close on 0, 1, 2
  std::string exe{};     // only in the process whose executable is called so
  std::string env{};     // "NAME=value": only in a process whose environment holds it
  std::string gate{};    // with pause: the paused call waits for this Gate's path to
                         //   open, then is made as usual
};

// A FIFO that a paused fault waits at (Fault::gate): made at path and held
// open for writing by this process (never by the programs it runs) until
// open() or the end of the object; the paused call goes on once it is open.
class Gate {
 public:
  explicit Gate(const std::string &path);
  ~Gate();
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;
  const std::string &path() const { return path_; }
  // Lets every call waiting at the gate, and every later one, go on.
  void open();

 private:
  std::string path_;
  int fd_ = -1;
};

// Environment entries that make a run preload the library with fault, its
// injections logged to log_path (one line each: "<call> <path> <errno|short>").
// REQUIRES: fault.call is one of the classes above.
std::vector<std::string> fault_env(const Fault &fault, const std::string &log_path);

// Environment entries that preload the shared library lib into a run: also
// where the run is built with sanitizers (which must then not insist on
// coming first). Extends, rather than replaces, this process's ASAN_OPTIONS.
std::vector<std::string> preload_env(const std::string &lib);

// The lines of a fault log; none when no fault was injected.
std::vector<std::string> fault_log_lines(const std::string &log_path);

// Drives one row of a fault table: run(nth) makes and checks one run in
// which the nth matching call fails (and every later one, for a fault with
// times 0) and returns how many faults the run injected (fault_log_lines).
// Runs nth = 1, 2, ... until a run injects none, so that every call of the
// class is reached; with once, the first run is the only one. Adds a
// failure naming label when all max_nth runs injected. Returns the faults
// injected over all runs.
std::size_t run_fault_nths(const std::string &label, int max_nth, bool once,
                           const std::function<std::size_t(int nth)> &run);

// One kind of fault of a fault table: a call class made to fail with err,
// or cut short; with every, each call of the class from the nth on.
struct FaultKind {
  const char *call;
  const char *err;  // "" with shortio
  bool shortio;
  bool every;  // every call of the class from the nth on (tried at nth 1 only)
};

// The kinds a program's fault table tries: open, read, write, fsync, close
// and rename failing with EIO, ENOSPC or EINTR, and reads and writes cut
// short (at the nth call, and at every call from the nth on).
inline constexpr FaultKind kFaultKinds[] = {
    {"open", "EIO", false, false},      {"open", "ENOSPC", false, false},
    {"open", "EINTR", false, false},    {"read", "EIO", false, false},
    {"read", "ENOSPC", false, false},   {"read", "EINTR", false, false},
    {"read", "", true, false},          {"read", "", true, true},
    {"write", "EIO", false, false},     {"write", "ENOSPC", false, false},
    {"write", "EINTR", false, false},   {"write", "", true, false},
    {"write", "", true, true},          {"fsync", "EIO", false, false},
    {"fsync", "ENOSPC", false, false},  {"fsync", "EINTR", false, false},
    {"close", "EIO", false, false},     {"close", "ENOSPC", false, false},
    {"close", "EINTR", false, false},   {"rename", "EIO", false, false},
    {"rename", "ENOSPC", false, false}, {"rename", "EINTR", false, false},
};

// "write EIO", "read short (every call from the nth on)": the kind as a
// failure names it.
std::string fault_kind_label(const FaultKind &kind);

// True when a program must get through the kind unharmed: an interrupted
// call (EINTR) or a short count is no failure.
bool fault_kind_survivable(const FaultKind &kind);

// The errno value of the kind's error (EIO, ENOSPC or EINTR); 0 for a short
// count.
int fault_kind_errno(const FaultKind &kind);

// The fault that makes the nth call of the kind fail (and every later one
// for an every kind) in the process whose executable is called exe.
Fault fault_of_kind(const FaultKind &kind, int nth, const std::string &exe);

// Makes a Unix-domain socket at path, bound, so that it exists in the file
// system. Returns its descriptor (the caller closes it), or -1.
int bound_socket(const std::string &path);

// Waits for every child this process has (the children a killed program
// left to a ScopedSubreaper, say) and returns the wait status of each.
std::vector<int> reap_children();

// Reaps every child of this process (reap_children) and expects each to
// have been killed by SIGKILL, the death signal the tool-running programs
// give their children: after such a program was killed, a child still
// running would make the wait last as long as it runs, and end otherwise.
// label names the case in a failure.
void expect_children_killed(const std::string &label);

// The signals that end a run, by the names kill(1) takes: the three a
// program catches, and SIGKILL.
struct EndSignal {
  const char *name;
  int number;
};
inline constexpr EndSignal kEndSignals[] = {
    {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"KILL", SIGKILL}};

// Makes this process the reaper of the orphans of every program it runs
// while the object lives: a child a program leaves behind when it ends
// becomes this process's child, where leftovers() finds it.
class ScopedSubreaper {
 public:
  ScopedSubreaper();
  ~ScopedSubreaper();
  ScopedSubreaper(const ScopedSubreaper &) = delete;
  ScopedSubreaper &operator=(const ScopedSubreaper &) = delete;
  // Kills and reaps every child this process has now, and returns their
  // pids; none when the programs run so far cleaned up after themselves.
  std::vector<int> leftovers();

 private:
  int saved_ = 0;
};

}  // namespace vmtest

// Selects the locale name for the rest of the enclosing scope through the
// ScopedLocale guard, or skips the test (never passes it silently) when the
// locale is not installed. Either way the previous locale comes back.
#define SCOPED_LOCALE_OR_SKIP(guard, name) \
  const vmtest::ScopedLocale guard(name);  \
  if (!guard.ok()) GTEST_SKIP() << "locale " << (name) << " is not installed (LOCPATH)"

// Selects a locale for the rest of the test, or skips the test (never passes
// it silently) when the locale is not installed. Every category goes back to
// "C" when the test ends.
#define REQUIRE_LOCALE(name)                                                \
  do {                                                                      \
    if (!vmtest::use_locale(name))                                          \
      GTEST_SKIP() << "locale " << (name) << " is not installed (LOCPATH)"; \
  } while (0)

#endif  // VERBAMILL_TESTS_TEST_SUPPORT_H_
