// Test support shared by every test program.

#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// Runs programs in child processes and gathers what they leave behind, and provides the files,
// locales, faults and comparisons that tests need around such runs. A run prepares its capture
// files and argument vectors, forks, connects the child's descriptors and executes the program;
// the parent then waits and reads the captures back into a RunResult. Problems of the support code
// itself are mostly reported as test failures, so a test can go on with an empty result. Several
// guards change state of the whole process (working directory, descriptor 1, locale, subreaper
// flag) and put it back when destroyed, so they must be nested and not shared between threads.
extern char **environ;

namespace vmtest {

std::string bin_path(const std::string &program) {
  return std::string(VERBAMILL_BIN_DIR) + "/" + program;
}

std::string source_path(const std::string &relative) {
  return std::string(VERBAMILL_SOURCE_DIR) + "/" + relative;
}

namespace {

// An empty TMPDIR counts as unset, since a path built from it would start at the root directory.
std::string temporary_base() {
  const char *base = std::getenv("TMPDIR");
  return base != nullptr && *base ? base : "/tmp";
}

}  // namespace

ScratchDir::ScratchDir() : ScratchDir(temporary_base()) {}

ScratchDir::ScratchDir(const std::string &parent) {
  // mkdtemp replaces the six X characters in this string, so after the call templ holds the name
  // of the directory made.
  std::string templ = parent + "/verbamill-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp in " << parent << ": " << std::strerror(errno);
  }
  path_ = templ;
}

// Used as the callback of the second walk in the destructor. A removal that fails is ignored, and
// returning 0 keeps the walk going, so one stubborn entry does not keep the others from being
// removed.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  ::remove(path);
  return 0;
}

// Two walks are needed. The first meets a directory before its contents and restores the owner's
// access; the second goes depth first, because a directory can be removed only once it is empty.
// FTW_PHYS keeps both from following links, so what a link points to outside the tree is left
// alone.
ScratchDir::~ScratchDir() {
  if (!path_.empty()) {
    // Make every directory writable again, in case a test took the bits.
    ::nftw(
        path_.c_str(),
        [](const char *p, const struct stat *sb, int type, struct FTW *) {
          // The owner bits are added to the mode found, so 0555 becomes 0755. Without write
          // permission on a directory, its entries could not be unlinked by an ordinary user.
          if (type == FTW_D || type == FTW_DNR) ::chmod(p, sb->st_mode | 0700);
          return 0;
        },
        16, FTW_PHYS);
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

std::string ScratchDir::file(const std::string &relative) const { return path_ + "/" + relative; }

// Returns a directory that make has filled, reusing one made earlier for the same name and key.
// New files are made in a scratch directory and appear under the final name through one rename, so
// other processes do not find a half-filled directory there. The key must change whenever the
// contents should, or the old files are returned. The result is empty on failure, which is also
// reported.
std::string cached_fixture_dir(const std::string &name, const std::string &key,
                               const std::function<bool(const std::string &dir)> &make) {
  // FNV-1a over the key: a name that changes with what the files hold.
  constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
  constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
  std::uint64_t hash = kFnvOffset;
  for (const char c : key) {
    // The cast matters for bytes from 0x80 up: a signed char would be sign-extended and flip the
    // upper bits of the hash. An empty key skips the loop and yields cbf29ce484222325, the start
    // value.
    hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  }
  // Sixteen hexadecimal digits for 64 bits, padded with zeros, and the closing NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  const std::string cache = VERBAMILL_FIXTURE_DIR;
  std::string dir = cache + "/" + name + "-" + hex;
  struct stat st = {};
  // A directory found under the final name is taken as complete without looking inside, which
  // holds because it gets that name only after make has succeeded.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  // Two test processes may both try to make the cache directory, so finding it already there is no
  // error.
  if (::mkdir(cache.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "mkdir " << cache << ": " << std::strerror(errno);
    return "";
  }
  const ScratchDir fresh(cache);  // on the cache's file system: renamed in place
  if (fresh.path().empty() || !make(fresh.path())) {
    ADD_FAILURE() << "could not make the fixture files of " << dir;
    return "";
  }
  // Another process that got there first leaves a full directory, which
  // rename does not replace: this copy then goes with fresh.
  if (::rename(fresh.path().c_str(), dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
    ADD_FAILURE() << "rename " << fresh.path() << " to " << dir << ": " << std::strerror(errno);
    return "";
  }
  // After a successful rename the scratch path no longer exists, so the destructor of fresh finds
  // nothing to remove and the files stay in the cache.
  return dir;
}

ScopedCwd::ScopedCwd(const std::string &dir) {
  char buf[4096];
  // When the current directory cannot be read, saved_ stays empty and the destructor leaves the
  // process where it is.
  if (getcwd(buf, sizeof buf) != nullptr) saved_ = buf;
  if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
}

// Declare this guard after the ScratchDir it enters: destruction runs in reverse, so the process
// leaves the directory before it is deleted.
ScopedCwd::~ScopedCwd() {
  if (!saved_.empty() && chdir(saved_.c_str()) != 0) {
    ADD_FAILURE() << "chdir back to " << saved_;
  }
}

namespace {

// Bytes taken from a pseudo-terminal at a time.
constexpr std::size_t kTerminalReadBytes = 4096;

// Creates the two capture files of a run; false on failure.
bool open_captures(char *out_path, char *err_path, int *out_fd, int *err_fd) {
  *out_fd = mkstemp(out_path);
  *err_fd = mkstemp(err_path);
  // mkstemp writes the names it chose into the callers' arrays. The callers therefore pass
  // writable templates and use the same arrays later to read and unlink the files.
  if (*out_fd < 0 || *err_fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return false;
  }
  return true;
}

// Waits for pid and collects its status and captured output.
void collect(pid_t pid, int out_fd, int err_fd, const char *out_path, const char *err_path,
             RunResult *result) {
  int status = 0;
  // A signal handled by the test process can interrupt the wait; giving up then would read the
  // captures before the program has ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A process ends either by exiting or by a signal, so one of the two fields is set and the other
  // keeps its default from RunResult.
  if (WIFEXITED(status)) result->status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
  ::close(out_fd);
  ::close(err_fd);
  // Read by path rather than through out_fd: the child shares that descriptor's file offset, which
  // its output has moved to the end.
  result->out = read_file(out_path);
  result->err = read_file(err_path);
  ::unlink(out_path);
  ::unlink(err_path);
}

// The descriptors run_with() hands to the child besides its capture files:
// the read end of a kPipe standard input and the slave side of the
// pseudo-terminal (-1 when the run has none).
struct RunChannels {
  int pipe_read = -1;
  int tty_slave = -1;
};

// In the child of run_with(): connects descriptor target as kind says, with
// capture the descriptor of its capture file. false on failure.
bool connect_std(int target, StdFd kind, int capture, const RunChannels &channels) {
  // A capture of -1 marks standard input, which by default reads from /dev/null, so a program that
  // reads it sees end of file at once instead of taking the test runner's input.
  switch (kind) {
    case StdFd::kDefault:
      if (capture >= 0) return dup2(capture, target) == target;
      {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        return null_fd >= 0 && dup2(null_fd, target) == target && ::close(null_fd) == 0;
      }
    // The target stays closed across execve, so the program starts without that descriptor and its
    // next open may be given the number.
    case StdFd::kClosed:
      ::close(target);
      return true;
    case StdFd::kDevFull: {
      // When a lower descriptor was closed on purpose, open may return that number. With input
      // kClosed and output kDevFull, full_fd is 0; it is copied to 1 and closed again, so 0 ends
      // up closed as asked.
      const int full_fd = ::open("/dev/full", target == 0 ? O_RDONLY : O_WRONLY);
      return full_fd >= 0 && dup2(full_fd, target) == target && ::close(full_fd) == 0;
    }
    case StdFd::kPipe:
      // The program can only read from this pipe, as its write end belongs to the feeder, so the
      // kind is refused for targets 1 and 2.
      return target == 0 && channels.pipe_read >= 0 && dup2(channels.pipe_read, target) == target;
    case StdFd::kTerminal:
      return channels.tty_slave >= 0 && dup2(channels.tty_slave, target) == target;
  }
  return false;
}

// In a child: closes every descriptor above 2 but keep (-1: none), so that
// the program starts with only its standard descriptors.
void close_extra_descriptors(int keep = -1) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  std::vector<int> fds;
  while (const dirent *entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // The entries . and .. turn into 0 and drop out with the standard descriptors. The descriptor
    // of the listing itself is left to closedir.
    if (fd > 2 && fd != own && fd != keep) fds.push_back(fd);
  }
  closedir(dir);
  for (const int fd : fds) ::close(fd);
}

bool uses(const Stdio &stdio, StdFd kind) {
  return stdio.in == kind || stdio.out == kind || stdio.err == kind;
}

// Opens the pseudo-terminal of a run: raw mode, so that the program's bytes
// arrive unchanged (no CR before LF, no echo), columns x kTerminalRows.
// false on failure (reported).
bool open_terminal(int columns, int *master, int *slave) {
  struct winsize size = {};
  size.ws_row = static_cast<unsigned short>(kTerminalRows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (::openpty(master, slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return false;
  }
  // The settings belong to the terminal and not to the descriptor, so the program started later
  // finds raw mode already in place.
  struct termios mode;
  if (::tcgetattr(*slave, &mode) != 0) {
    ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
    return false;
  }
  ::cfmakeraw(&mode);
  if (::tcsetattr(*slave, TCSANOW, &mode) != 0) {
    ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
    return false;
  }
  ::fcntl(*master, F_SETFD, FD_CLOEXEC);
  return true;
}

// Everything that arrives on the master side of a pseudo-terminal until no
// process holds its slave side open any more (read then fails with EIO).
// Each arrival is shown to seen (when set) with the pid of the program.
std::string drain_terminal(int master, int pid,
                           const std::function<void(int, const std::string &)> &seen) {
  std::string text;
  char buf[kTerminalReadBytes];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The callback gets all the text received so far, not just the newest bytes, so it can look
    // for a prompt that arrived in two pieces.
    if (seen) seen(pid, text);
  }
  return text;
}

// Forks a process that writes input to fd (continuing short writes) and
// ends; a reader that stops early ends it with SIGPIPE, which touches only
// it. Returns its pid, or -1.
pid_t start_feeder(int fd, const std::string &input) {
  const pid_t pid = fork();
  // Returns in the parent with the pid and, after a failed fork, with -1; only the child goes on.
  if (pid != 0) return pid;
  // This also drops the child's inherited copy of the pipe's read end. If the feeder held it, the
  // pipe would still have a reader after the program stopped, and the feeder would block instead
  // of getting SIGPIPE.
  close_extra_descriptors(fd);
  ::signal(SIGPIPE, SIG_DFL);
  const char *p = input.data();
  std::size_t left = input.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Ending closes the last write end, which the program sees as end of input. _exit leaves alone
  // the stdio buffers and exit handlers copied from the test process.
  _exit(0);
}

// Resetting to -1 makes a second call harmless, so the error path of run_with can close all its
// descriptors without knowing which were opened.
void close_if_open(int *fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// In a child: takes the user and group uid when uid >= 0 and this process is
// root (a program that must run unprivileged). false on failure.
bool become_user(int uid) {
  if (uid < 0 || ::geteuid() != 0) return true;
  const gid_t gid = static_cast<gid_t>(uid);
  // The user changes last: once root is given up, the process may no longer change its groups.
  // Each step must succeed, or the program would run with more rights than asked for.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 &&
         ::setuid(static_cast<uid_t>(uid)) == 0;
}

// The environment of a run: this process's, with env's entries set on top.
std::vector<std::string> merged_env(const std::vector<std::string> &env) {
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string &over : env) {
      if (over.substr(0, over.find('=')) == name) replaced = true;
    }
    if (!replaced) env_strings.push_back(entry);
  }
  for (const std::string &over : env) env_strings.push_back(over);
  return env_strings;
}

// The argument and environment vectors execve takes for a run of program
// with args, its environment merged_env(env); they point into the object.
class ExecArgs {
 public:
  // The argument pointers refer to the caller's program and args, which must outlive this object
  // and stay unchanged; the environment strings are kept here. Copying is disabled because a
  // copy's pointers would still refer to the strings of the original.
  ExecArgs(const std::string &program, const std::vector<std::string> &args,
           const std::vector<std::string> &env)
      : env_strings_(merged_env(env)) {
    argv_.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv_.push_back(const_cast<char *>(a.c_str()));
    // execve finds the end of both arrays by a null pointer.
    argv_.push_back(nullptr);
    for (std::string &e : env_strings_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs &) = delete;
  ExecArgs &operator=(const ExecArgs &) = delete;
  char *const *argv() const { return argv_.data(); }
  char *const *envp() const { return envp_.data(); }

 private:
  std::vector<std::string> env_strings_;
  std::vector<char *> argv_;
  std::vector<char *> envp_;
};

// In the forked child of a run: connects the standard descriptors as stdio
// says (output and error to the capture files out_fd and err_fd), moves to
// cwd, closes every other descriptor, takes stdio's user and runs program.
// Ends the child with status 126 when any of it fails.
[[noreturn]] void exec_run(const std::string &program, const ExecArgs &exec, const std::string &cwd,
                           const Stdio &stdio, int out_fd, int err_fd,
                           const RunChannels &channels) {
  // Descriptors are set up in the order 0, 1, 2, on which connect_std relies when one was closed
  // on purpose. The change to cwd comes before the change of user, so it is made with the rights
  // of the test process, and a relative program path is resolved from cwd.
  if (!connect_std(0, stdio.in, -1, channels) || !connect_std(1, stdio.out, out_fd, channels) ||
      !connect_std(2, stdio.err, err_fd, channels) || chdir(cwd.c_str()) != 0) {
    _exit(126);
  }
  close_extra_descriptors();
  if (!become_user(stdio.uid)) _exit(126);
  // execve returns only when it fails, so reaching the next line means that the program did not
  // start.
  execve(program.c_str(), exec.argv(), exec.envp());
  _exit(126);
}

}  // namespace

// A program still running is killed, then reaped by wait(), which also removes its capture files.
// After an earlier wait() or a move, pid_ is -1 and there is nothing to do.
Started::~Started() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

Started::Started(Started &&other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {
  // Clearing the pid is enough to disown the program, since the other methods test pid_ before
  // they use the descriptors or paths.
  other.pid_ = -1;
}

void Started::kill(int sig) const {
  // The test matters because kill treats such values specially: -1 would signal every process this
  // one may signal, and 0 its whole process group.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Reaps the program once; a later call returns a default RunResult. Setting pid_ to -1 afterwards
// keeps the destructor from signalling a number that the system may have given to another process.
RunResult Started::wait() {
  RunResult result;
  if (pid_ <= 0) return result;
  collect(pid_, out_fd_, err_fd_, out_path_.c_str(), err_path_.c_str(), &result);
  pid_ = -1;
  return result;
}

// Returns while the program is still running. A pipe or terminal needs somebody to feed or drain
// it during the run, which only run_with does, so both kinds are refused. After a failure the
// returned object holds no process.
Started start(const std::string &program, const std::vector<std::string> &args,
              const std::string &cwd, const std::vector<std::string> &env, const Stdio &stdio) {
  Started started;
  if (uses(stdio, StdFd::kPipe) || uses(stdio, StdFd::kTerminal)) {
    ADD_FAILURE() << "start: no kPipe or kTerminal";
    return started;
  }
  char out_path[] = "/tmp/verbamill-out-XXXXXX";
  char err_path[] = "/tmp/verbamill-err-XXXXXX";
  int out_fd, err_fd;
  if (!open_captures(out_path, err_path, &out_fd, &err_fd)) return started;
  const ExecArgs exec(program, args, env);
  const RunChannels channels;
  const pid_t pid = fork();
  if (pid == 0) exec_run(program, exec, cwd, stdio, out_fd, err_fd, channels);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out_fd);
    ::close(err_fd);
    return started;
  }
  started.pid_ = pid;
  started.out_fd_ = out_fd;
  started.err_fd_ = err_fd;
  started.out_path_ = out_path;
  started.err_path_ = err_path;
  return started;
}

bool wait_for_fault(const std::string &log_path, const Started &program, int limit_seconds) {
  return wait_for_fault(log_path, program.pid(), limit_seconds);
}

bool wait_for_fault(const std::string &log_path, int pid, int limit_seconds) {
  // The directory is watched and not the log, because the log may not exist yet. For /t/x/log that
  // is /t/x, and for a bare name the current directory.
  const std::size_t slash = log_path.rfind('/');
  const std::string log_dir = slash == std::string::npos ? "." : log_path.substr(0, slash);
  return wait_until_changed([&] { return !fault_log_lines(log_path).empty(); }, {log_dir}, pid,
                            "the paused fault of " + log_path + " is reached", limit_seconds);
}

// Each turn adds missing watches, then calls check(), then sleeps. This order matters: a change
// made after the check is already queued and ends the poll at once. Returns whether the condition
// held; false is also reported as a test failure.
bool wait_until_changed(const std::function<bool()> &check, const std::vector<std::string> &dirs,
                        int pid, const std::string &what, int limit_seconds) {
  // Woken by every change in the directories and by the process's end (its
  // pidfd becomes readable), rather than looking again and again. Opens are
  // no change: check() may open what it looks at.
  constexpr uint32_t kChanges =
      IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ATTRIB;
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // A pid of 0 or less gives no pidfd and the wait fails right away, so a program that did not
  // start is not waited for until the limit.
  const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  bool held = false;
  if (watch < 0 || pidfd < 0) {
    ADD_FAILURE() << "cannot watch for " << what << " (process " << pid
                  << "): " << std::strerror(errno);
  } else {
    std::vector<bool> watched(dirs.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    bool ended = false;
    for (;;) {
      // A directory made since the last look is watched from now on.
      for (std::size_t i = 0; i < dirs.size(); ++i) {
        // Adding a watch fails while the directory does not exist, so it is tried again on each
        // turn.
        if (!watched[i]) watched[i] = ::inotify_add_watch(watch, dirs[i].c_str(), kChanges) >= 0;
      }
      // ended was set on the previous turn, so check() has run once more since the process ended
      // and sees what it wrote last.
      if ((held = check()) || ended) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
      // The wait is limited to the time left, so repeated wake-ups do not extend the limit. An
      // interrupted poll just starts another turn.
      const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
      // Ended: one last look (the process is left unreaped).
      ended = ready > 0 && (fds[1].revents & POLLIN) != 0;
      // Room for one event with the longest name; a read into a smaller buffer could fail with the
      // event still queued. The contents do not matter, and because the descriptor does not block,
      // the loop ends once the queue is empty.
      char events[sizeof(struct inotify_event) + NAME_MAX + 1];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  if (pidfd >= 0) ::close(pidfd);
  if (!held) ADD_FAILURE() << "never came to pass: " << what;
  return held;
}

// While fd_ is open the FIFO has a writer, so a process reading it blocks. O_CLOEXEC keeps
// programs started meanwhile from inheriting the write end, which would hold the gate shut after
// open().
Gate::Gate(const std::string &path) : path_(path) {
  // Opened for reading and writing, a FIFO opens at once, with no reader.
  if (::mkfifo(path.c_str(), 0600) != 0 || (fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
    ADD_FAILURE() << "cannot make the gate " << path << ": " << std::strerror(errno);
  }
}

// Opening here too keeps a process from waiting at the gate after the test has left its scope.
Gate::~Gate() { open(); }

// Closing this write end gives a blocked reader end of file. Further calls do nothing, as fd_ is
// then -1.
void Gate::open() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RunResult run(const std::string &program, const std::vector<std::string> &args,
              const std::string &cwd, const std::vector<std::string> &env) {
  return run_with(program, args, cwd, env, Stdio{});
}

// Starts the program, then its input feeder, drops the parent's copies of their descriptors,
// drains the terminal, and reaps last. Captured output goes to files and needs no reader during
// the run, so only a terminal has to be drained.
RunResult run_with(const std::string &program, const std::vector<std::string> &args,
                   const std::string &cwd, const std::vector<std::string> &env,
                   const Stdio &stdio) {
  RunResult result;
  if (stdio.out == StdFd::kPipe || stdio.err == StdFd::kPipe) {
    ADD_FAILURE() << "run_with: only standard input can be a kPipe";
    return result;
  }
  char out_path[] = "/tmp/verbamill-out-XXXXXX";
  char err_path[] = "/tmp/verbamill-err-XXXXXX";
  int out_fd, err_fd;
  if (!open_captures(out_path, err_path, &out_fd, &err_fd)) return result;

  const ExecArgs exec(program, args, env);

  RunChannels channels;
  int pipe_write = -1;
  int tty_master = -1;
  if (stdio.in == StdFd::kPipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return result;
    }
    channels.pipe_read = ends[0];
    pipe_write = ends[1];
  }
  if (uses(stdio, StdFd::kTerminal) &&
      !open_terminal(stdio.columns, &tty_master, &channels.tty_slave)) {
    close_if_open(&channels.pipe_read);
    close_if_open(&pipe_write);
    close_if_open(&tty_master);
    close_if_open(&channels.tty_slave);
    return result;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    // Every target is set up in turn from descriptors above 2, which the
    // capture files, the pipe and the terminal are (this process has its
    // standard descriptors open). A run on a pseudo-terminal gets a session
    // of its own, away from this process's terminal.
    if (channels.tty_slave >= 0) ::setsid();
    exec_run(program, exec, cwd, stdio, out_fd, err_fd, channels);
  }
  pid_t feeder = -1;
  if (pipe_write >= 0) {
    feeder = start_feeder(pipe_write, stdio.input);
    if (feeder < 0) ADD_FAILURE() << "fork of the standard input feeder: " << std::strerror(errno);
  }
  // The parent's copies have to go before it waits. A read end kept here would hide from the
  // feeder that the program stopped reading, a write end would withhold end of input from the
  // program, and a slave would keep drain_terminal from ending.
  close_if_open(&channels.pipe_read);
  close_if_open(&pipe_write);
  close_if_open(&channels.tty_slave);
  std::thread watcher;
  // The callback gets a thread of its own because this one is about to block in draining or
  // waiting. It starts after both forks, so neither child is forked while it runs.
  if (stdio.while_running && pid > 0) watcher = std::thread(stdio.while_running, pid);
  if (tty_master >= 0) {
    // Draining comes before the wait for the program: a terminal holds a limited amount, and a
    // program that filled it would block for ever if nobody read.
    result.terminal = drain_terminal(tty_master, pid, stdio.on_terminal);
    close_if_open(&tty_master);
  }
  // Joined before collect() reaps the program. Until then the pid cannot be given to another
  // process, so the callback may still signal it.
  if (watcher.joinable()) watcher.join();
  collect(pid, out_fd, err_fd, out_path, err_path, &result);
  // The feeder's status is ignored, as it ends by SIGPIPE when the program stops reading early;
  // the wait is there to leave no zombie.
  if (feeder > 0) {
    while (waitpid(feeder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

RunResult run_with_input(const std::string &program, const std::vector<std::string> &args,
                         const std::string &cwd, const std::vector<std::string> &env,
                         const std::string &input) {
  Stdio stdio;
  stdio.in = StdFd::kPipe;
  stdio.input = input;
  return run_with(program, args, cwd, env, stdio);
}

// body works on a copy of this process, so variables it changes and expectations that fail in it
// do not reach the parent, which must judge by the RunResult. A body that returns gives status 0,
// and failed setup gives 126.
RunResult run_in_child(const std::function<void()> &body, const std::string &cwd) {
  RunResult result;
  char out_path[] = "/tmp/verbamill-out-XXXXXX";
  char err_path[] = "/tmp/verbamill-err-XXXXXX";
  int out_fd, err_fd;
  if (!open_captures(out_path, err_path, &out_fd, &err_fd)) return result;
  // Output this process still holds in its buffers would otherwise be
  // written a second time, by the child, into the capture.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    body();
    // _exit writes no stdio buffers, so body must flush what it prints for it to show up in the
    // capture.
    _exit(0);
  }
  collect(pid, out_fd, err_fd, out_path, err_path, &result);
  return result;
}

// argv must not be empty: its first entry is the program path and the rest are the arguments.
// Status 126 means that the pipe could not be set up, 127 that the program could not be executed.
RunResult run_to_gone_reader(const std::vector<std::string> &argv, const std::string &cwd,
                             const std::vector<std::string> &env, int fd) {
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const ExecArgs exec(argv.front(), args, env);
  return run_in_child(
      [&exec, fd] {
        int fds[2];
        // The read end is closed before the program starts, so its first write to fd already finds
        // no reader. SIGPIPE is then set to its default, because an ignored signal would stay
        // ignored across execve.
        if (::pipe(fds) != 0 || ::close(fds[0]) != 0 || ::dup2(fds[1], fd) < 0) _exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
      },
      cwd);
}

// A file that is missing or cannot be opened gives an empty string with no failure reported.
// fault_log_lines and leftovers rely on this for files that may not exist.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// Makes one level only; a name that already exists is accepted.
void make_dir(const std::string &path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
  }
}

void write_script(const std::string &path, const std::string &body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Returns names and contents of the regular files directly in dir. Links, subdirectories and the
// names in skip are left out, and a directory that cannot be opened gives an empty map.
std::map<std::string, std::string> files_in(const std::string &dir,
                                            const std::vector<std::string> &skip) {
  std::map<std::string, std::string> files;
  DIR *const d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    bool skipped = false;
    for (const std::string &s : skip) skipped = skipped || s == name;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (skipped || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files[name] = read_file(path);
  }
  closedir(d);
  return files;
}

// Gives the offset of the first differing byte, or npos when the strings are equal. A string that
// begins the other differs at its end: ab and abc give 2.
std::size_t first_difference(const std::string &a, const std::string &b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return a.size() == b.size() ? std::string::npos : n;
}

void expect_same_files(const std::map<std::string, std::string> &want,
                       const std::map<std::string, std::string> &got, const std::string &label) {
  std::vector<std::string> want_names, got_names;
  for (const auto &file : want) want_names.push_back(file.first);
  for (const auto &file : got) got_names.push_back(file.first);
  // Both maps are sorted by name, so the lists can be compared directly, and one failure shows
  // missing and extra files together.
  EXPECT_EQ(got_names, want_names) << label;
  for (const auto &[name, bytes] : want) {
    const auto it = got.find(name);
    if (it == got.end()) continue;
    EXPECT_EQ(it->second.size(), bytes.size()) << label << ": " << name;
    // Comparing offsets keeps a failure message short where comparing the strings would print
    // whole files.
    EXPECT_EQ(first_difference(it->second, bytes), std::string::npos) << label << ": " << name;
  }
}

// A final newline ends the last line and starts no new one: a\nb and a\nb\n both give two lines.
// Empty text gives none, and a lone newline gives one empty line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Replaces the changing time with <t>, so that the output of two runs can be compared. The text
// before it is captured and put back through $1, so the file count stays.
std::string masked_run_time(const std::string &console) {
  static const std::regex kTime(std::string("(\\) in [0-9,]+ files? in )") + kRunTimePattern +
                                ": ");
  return std::regex_replace(console, kTime, "$1<t>: ");
}

std::string before_closing_line(const std::string &console) {
  static const std::regex kLast(
      std::string("(^|\n)(Counted [0-9,]+ words? \\([0-9,]+ distinct(, [0-9,]+ "
                  "after filters)?\\) in [0-9,]+ files? in ") +
      kRunTimePattern + ": [^\n]*\n)$");
  std::smatch m;
  if (!std::regex_search(console, m, kLast)) {
    ADD_FAILURE() << "no closing line at the end of: " << console;
    return console;
  }
  // Group 2 starts at the word Counted, after the newline matched by group 1, so the newline that
  // ends the line before stays in the result. Output holding just the closing line gives an empty
  // string.
  return console.substr(0, static_cast<std::size_t>(m.position(2)));
}

// Each branch puts the high bits in the lead byte and six bits in each byte that follows. U+00E9
// becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29. Surrogates and too large values
// are encoded by the same arithmetic, not refused.
std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Writes i in base 26 with the lowest digit first, then a letter for the number of digits. 0 gives
// ab; 27 gives digits b and b, then c, so bbc. Different numbers give different words; i must not
// be negative.
std::string numbered_word(int i) {
  constexpr int kLetters = 26;
  std::string word;
  do {
    word += static_cast<char>('a' + i % kLetters);
    i /= kLetters;
  } while (i > 0);
  word += static_cast<char>('a' + word.size());
  return word;
}

Counts result_counts(const std::string &text) {
  Counts counts;
  for (const std::string &line : lines_of(text)) {
    // The count follows the last space, so the word itself may contain spaces. A word that appears
    // twice is summed: cat 2 and cat 3 give 5. stoll throws when no number follows.
    const std::size_t space = line.rfind(' ');
    counts[line.substr(0, space)] += std::stoll(line.substr(space + 1));
  }
  return counts;
}

// Redirects descriptor 1 itself, so direct writes and the output of child processes are captured
// too. Text printed through stdio counts once it has been flushed.
CaptureStdout::CaptureStdout() {
  char templ[] = "/tmp/verbamill-stdout-XXXXXX";
  const int fd = mkstemp(templ);
  path_ = templ;
  saved_fd_ = dup(1);
  dup2(fd, 1);
  ::close(fd);
}

CaptureStdout::~CaptureStdout() { finish(); }

std::string CaptureStdout::finish() {
  // The first call restores descriptor 1 and returns the text; later ones, including the
  // destructor's, return an empty string and touch nothing.
  if (done_) return "";
  done_ = true;
  dup2(saved_fd_, 1);
  ::close(saved_fd_);
  std::string text = read_file(path_);
  ::unlink(path_.c_str());
  return text;
}

// A SOCK_SEQPACKET socket keeps message boundaries, so each write arrives as one receive: writes
// of 3 and 5 bytes give 3, 5 and not 8. The reader runs in its own thread because body would block
// once the socket's buffer was full.
std::vector<int> packet_write_sizes(const std::function<void(int fd)> &body) {
  int sv[2];
  std::vector<int> sizes;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return sizes;
  }
  std::thread reader([&] {
    // A packet longer than these 131072 bytes would be cut and counted as 131072.
    std::vector<char> buf(1 << 17);
    ssize_t n;
    while ((n = ::recv(sv[1], buf.data(), buf.size(), 0)) > 0) {
      sizes.push_back(static_cast<int>(n));
    }
  });
  body(sv[0]);
  ::shutdown(sv[0], SHUT_WR);
  // Shutting down the write side makes recv return 0 and ends the reader. sizes is read only after
  // the join, so it needs no lock.
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return sizes;
}

namespace {

// Every category a ScopedLocale saves and restores.
constexpr int kLocaleCategories[] = {
    LC_CTYPE, LC_NUMERIC, LC_TIME,    LC_COLLATE,   LC_MONETARY,    LC_MESSAGES,
    LC_PAPER, LC_NAME,    LC_ADDRESS, LC_TELEPHONE, LC_MEASUREMENT, LC_IDENTIFICATION,
};

// Installed before main, in every test program (the support library is an
// object library, so this always comes with it).
[[maybe_unused]] const bool kLocaleResetInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LocaleReset);
  return true;
}();

}  // namespace

// Undoes a locale that a test set with use_locale and left in place, so the next test starts in
// the C locale.
void LocaleReset::OnTestEnd(const ::testing::TestInfo &) { std::setlocale(LC_ALL, "C"); }

ScopedLocale::ScopedLocale(const char *name) {
  // The array of saved names is sized in the class and the categories are listed here; this stops
  // the build if they come to differ.
  static_assert(sizeof kLocaleCategories / sizeof kLocaleCategories[0] == kCategories);
  for (int i = 0; i < kCategories; ++i) {
    const char *current = std::setlocale(kLocaleCategories[i], nullptr);
    // The name is copied because a later setlocale call may overwrite the string returned.
    saved_[i] = current != nullptr ? current : "C";
  }
  // A locale that is not installed changes nothing; ok() then tells the caller to pass it over.
  ok_ = std::setlocale(LC_ALL, name) != nullptr;
}

ScopedLocale::~ScopedLocale() {
  for (int i = 0; i < kCategories; ++i) {
    std::setlocale(kLocaleCategories[i], saved_[i].c_str());
  }
}

// Runs body under each installed locale; the guard restores the old one before the next turn.
// Missing locales mark the test as skipped only after the loop, so the installed ones are still
// tested.
void for_each_locale(std::initializer_list<const char *> locales,
                     const std::function<void(const char *locale)> &body) {
  std::string missing;
  for (const char *locale : locales) {
    const ScopedLocale guard(locale);
    if (!guard.ok()) {
      missing += (missing.empty() ? "" : ", ") + std::string(locale);
      continue;
    }
    body(locale);
  }
  if (!missing.empty()) GTEST_SKIP() << "locales not installed (LOCPATH): " << missing;
}

bool use_locale(const char *name) { return std::setlocale(LC_ALL, name) != nullptr; }

std::string fault_library() { return VERBAMILL_VMFAULT_LIB; }

// Earlier ASAN_OPTIONS are kept, with the new option joined on by a colon: a=1 becomes
// a=1:verify_asan_link_order=0. The option is needed because the sanitizer's runtime refuses to
// start when another library is loaded before it.
std::vector<std::string> preload_env(const std::string &lib) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan ? std::string(asan) + ":" : "";
  asan_options += "verify_asan_link_order=0";
  return {"LD_PRELOAD=" + lib, "ASAN_OPTIONS=" + asan_options};
}

// Options that are off or empty add no variable at all. The result is meant for the env argument
// of a run, where merged_env sets it on top of the inherited environment.
std::vector<std::string> fault_env(const Fault &fault, const std::string &log_path) {
  std::vector<std::string> env = preload_env(fault_library());
  env.push_back("VMFAULT_CALL=" + fault.call);
  env.push_back("VMFAULT_NTH=" + std::to_string(fault.nth));
  env.push_back("VMFAULT_TIMES=" + std::to_string(fault.times));
  if (fault.shortio) env.push_back("VMFAULT_SHORT=1");
  if (fault.eof) env.push_back("VMFAULT_EOF=1");
  if (fault.pause) env.push_back("VMFAULT_PAUSE=1");
  if (!fault.gate.empty()) env.push_back("VMFAULT_GATE=" + fault.gate);
  if (!fault.err.empty()) env.push_back("VMFAULT_ERRNO=" + fault.err);
  if (!fault.path.empty()) env.push_back("VMFAULT_PATH=" + fault.path);
  if (fault.exact) env.push_back("VMFAULT_EXACT=1");
  if (fault.stdio) env.push_back("VMFAULT_STDIO=1");
  if (!fault.exe.empty()) env.push_back("VMFAULT_EXE=" + fault.exe);
  if (!fault.env.empty()) env.push_back("VMFAULT_ENV=" + fault.env);
  env.push_back("VMFAULT_LOG=" + log_path);
  return env;
}

std::vector<std::string> fault_log_lines(const std::string &log_path) {
  return lines_of(read_file(log_path));
}

// Moves the fault one call further each time until run reports that none fired. With three calls
// and one fault each, nth 1 to 3 fire, nth 4 gives 0, and the result is 3. max_nth must therefore
// exceed the number of calls, or the end is not seen and a failure is reported.
std::size_t run_fault_nths(const std::string &label, int max_nth, bool once,
                           const std::function<std::size_t(int nth)> &run) {
  std::size_t fired = 0;
  for (int nth = 1; nth <= max_nth; ++nth) {
    const std::size_t faults = run(nth);
    if (faults == 0) return fired;  // no nth call was made: every call was reached
    fired += faults;
    if (once) return fired;
  }
  ADD_FAILURE() << label << ": the fault never stops firing";
  return fired;
}

std::string fault_kind_label(const FaultKind &kind) {
  return std::string(kind.call) + " " + (kind.shortio ? "short" : kind.err) +
         (kind.every ? " (every call from the nth on)" : "");
}

// A short transfer or an interrupted call can be continued by the caller, so a program is expected
// to get through these two; other errors are real failures.
bool fault_kind_survivable(const FaultKind &kind) {
  return kind.shortio || std::strcmp(kind.err, "EINTR") == 0;
}

// A name that is not in the table gives 0, so a new kind of error needs an entry here as well.
int fault_kind_errno(const FaultKind &kind) {
  static const struct {
    const char *name;
    int value;
  } kErrnos[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}};
  for (const auto &e : kErrnos) {
    if (std::strcmp(kind.err, e.name) == 0) return e.value;
  }
  return 0;
}

Fault fault_of_kind(const FaultKind &kind, int nth, const std::string &exe) {
  Fault fault;
  fault.call = kind.call;
  fault.nth = nth;
  // A count of 0 stands for every call from the nth on, and 1 for a single failure.
  fault.times = kind.every ? 0 : 1;
  fault.err = kind.err;
  fault.shortio = kind.shortio;
  fault.exe = exe;
  return fault;
}

// The socket is bound but does not listen. The caller owns the descriptor, and the file made at
// path stays after it is closed until somebody unlinks it.
int bound_socket(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (fd < 0) return -1;
  // The path must leave room for its NUL: with the 108 bytes Linux gives sun_path, 107 characters
  // fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until every child has ended and returns their raw wait statuses, to be read with macros
// such as WIFSIGNALED. The loop stops when waitpid fails for a reason other than a signal,
// normally because no child is left.
std::vector<int> reap_children() {
  std::vector<int> statuses;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid > 0) {
      statuses.push_back(status);
    } else if (errno != EINTR) {
      return statuses;
    }
  }
}

void expect_children_killed(const std::string &label) {
  for (const int status : reap_children()) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << label << ": a child ended with status " << status;
  }
}

// While this is set, a process whose parent ends becomes a child of the nearest such ancestor,
// here the test process, and not of init. That is what lets leftovers() find processes a program
// left running.
ScopedSubreaper::ScopedSubreaper() {
  ::prctl(PR_GET_CHILD_SUBREAPER, &saved_);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ADD_FAILURE() << "prctl PR_SET_CHILD_SUBREAPER: " << std::strerror(errno);
  }
}

ScopedSubreaper::~ScopedSubreaper() {
  // Leftover processes are cleared while this process is still their reaper; the earlier setting
  // is restored after that.
  leftovers();
  ::prctl(PR_SET_CHILD_SUBREAPER, saved_);
}

std::vector<int> ScopedSubreaper::leftovers() {
  // The children of this process are the entries of /proc whose parent
  // (the field after the command name in "stat") is this process.
  std::vector<int> found;
  const pid_t self = ::getpid();
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "opendir /proc: " << std::strerror(errno);
    return found;
  }
  while (const dirent *entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself contain spaces and parentheses, so the fields are counted from
    // the last one: in 42 (a) b) S 7 the rest is S 7, and the parent is 7.
    const std::size_t paren = stat.rfind(')');
    // A process can end between the listing and this read; its file is then empty and it is passed
    // over.
    if (paren == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2 && parent == self) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  for (const int pid : found) {
    ::kill(pid, SIGKILL);
    // A killed process stays a zombie, and a child in /proc, until it is reaped. Without this wait
    // a second call would report it again.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return found;
}

}  // namespace vmtest
