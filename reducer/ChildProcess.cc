// Child processes of the tool-running programs: input checks, start, wait,
// outcome, and the signals passed on to the children that run.

#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "Cleanup.h"
#include "EndSignals.h"
#include "FileIo.h"
#include "WorkFiles.h"

namespace {

// The signal a child gets when its program dies.
constexpr int kDeathSignal = SIGKILL;

static_assert(sizeof(std::sig_atomic_t) >= sizeof(pid_t), "a pid must fit a table slot");

// The pids of the running children (0: a free slot), and the first signal
// passed on to them (0: none). The main flow changes them only with the end
// signals blocked, so the handler never sees a slot half-written.
volatile std::sig_atomic_t g_running[kMaxRunningChildren] = {};
volatile std::sig_atomic_t g_passed_on = 0;
// Which of kEndSignals have the handler installed.
volatile std::sig_atomic_t g_handled[kEndSignalCount] = {};

int running_count() {
  int n = 0;
  for (const std::sig_atomic_t pid : g_running) n += pid > 0 ? 1 : 0;
  return n;
}

void on_end_signal(int sig) {
  const int saved = errno;
  bool passed = false;
  for (const std::sig_atomic_t pid : g_running) {
    if (pid <= 0) continue;
    ::kill(static_cast<pid_t>(pid), sig);
    passed = true;
  }
  if (!passed) cleanup_end_with_signal(sig);
  if (g_passed_on == 0) g_passed_on = sig;
  errno = saved;
}

// What a file of mode is, for a message.
const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file of text";
}

// In a child just forked from parent: ends with the program, has the default
// action of the end signals again, and gets the signal mask old back.
void become_tool_child(pid_t parent, const sigset_t *old) {
  ::prctl(PR_SET_PDEATHSIG, kDeathSignal);
  // The program died before the death signal was set: it will never come.
  if (::getppid() != parent) ::raise(kDeathSignal);
  for (int i = 0; i < kEndSignalCount; ++i) {
    if (g_handled[i] != 0) restore_default_action(kEndSignals[i]);
    g_handled[i] = 0;
  }
  for (volatile std::sig_atomic_t &slot : g_running) slot = 0;
  g_passed_on = 0;
  ::sigprocmask(SIG_SETMASK, old, nullptr);
}

}  // namespace

int check_tool_input(const char *path, const char **kind) {
  *kind = nullptr;
  const int fd = workfiles::open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    struct stat st;
    // A socket cannot be opened at all (ENXIO): say what it is.
    if (code == ENXIO && ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
      *kind = kind_of(st.st_mode);
    }
    errno = code;
    return -1;
  }
  struct stat st;
  const int rc = ::fstat(fd, &st);
  const int code = errno;
  ::close(fd);  // only opened: whatever close says, nothing is lost
  if (rc != 0) {
    errno = code;
    return -1;
  }
  if (S_ISREG(st.st_mode)) return 0;
  *kind = kind_of(st.st_mode);
  return -1;
}

bool refuse_unreadable_tool_input(const char *const *inputs, int n) {
  for (int i = 0; i < n; ++i) {
    const char *kind = nullptr;
    if (check_tool_input(inputs[i], &kind) == 0) continue;
    const char *const parts[] = {
        kind != nullptr ? "cannot read " : "cannot open ",
        inputs[i],
        ": ",
        kind != nullptr ? "it is " : std::strerror(errno),
        kind != nullptr ? kind : "",
        kind != nullptr ? ", not a regular file" : "",
        "\n",
    };
    // Nowhere is left to report a failed write of the report itself.
    for (const char *part : parts) {
      (void)workfiles::write_full(STDERR_FILENO, part, std::strlen(part));
    }
    return true;
  }
  return false;
}

void forward_end_signals() {
  cleanup_on_exit();
  struct sigaction sa = {};
  sa.sa_handler = on_end_signal;
  sa.sa_flags = SA_RESTART;
  end_signal_set(&sa.sa_mask);
  for (int i = 0; i < kEndSignalCount; ++i) {
    if (g_handled[i] == 0 && catch_unless_ignored(kEndSignals[i], sa)) g_handled[i] = 1;
  }
}

pid_t start_child() {
  sigset_t block;
  sigset_t old;
  end_signal_set(&block);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  int slot = -1;
  for (int i = 0; i < kMaxRunningChildren && slot < 0; ++i) {
    if (g_running[i] == 0) slot = i;
  }
  int code = 0;
  pid_t pid = -1;
  if (g_passed_on != 0) {
    if (running_count() == 0) cleanup_end_with_signal(g_passed_on);
    code = EINTR;  // the program is ending: nothing new is started
  } else if (slot < 0) {
    code = EAGAIN;
  } else {
    const pid_t parent = ::getpid();
    do {
      pid = ::fork();
    } while (pid < 0 && errno == EINTR);
    code = errno;
    if (pid == 0) {
      become_tool_child(parent, &old);
      return 0;
    }
    if (pid > 0) g_running[slot] = pid;
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) errno = code;
  return pid;
}

int await_child(pid_t pid, int *status) {
  // Waited for without reaping it first: its pid stays its own, and a signal
  // passed on meanwhile cannot reach another process that got the number.
  siginfo_t info = {};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int code = errno;
  sigset_t block;
  sigset_t old;
  end_signal_set(&block);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  for (volatile std::sig_atomic_t &slot : g_running) {
    if (slot == pid) slot = 0;
  }
  if (rc == 0) {
    pid_t got;
    do {
      got = ::waitpid(pid, status, 0);
    } while (got < 0 && errno == EINTR);
    rc = got == pid ? 0 : -1;
    code = errno;
  }
  if (g_passed_on != 0 && running_count() == 0) cleanup_end_with_signal(g_passed_on);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) errno = code;
  return rc;
}

ChildOutcome child_outcome(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return {code == 0 ? ChildEnd::kSucceeded : ChildEnd::kExited, code};
  }
  if (WIFSIGNALED(status)) return {ChildEnd::kKilled, WTERMSIG(status)};
  // Stopped or continued: not reported without WUNTRACED or WCONTINUED.
  return {ChildEnd::kExited, status};
}
