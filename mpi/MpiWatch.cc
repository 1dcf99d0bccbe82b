// Rank 0's watch over the other ranks of its host, and the launcher's
// SIGTERM on every rank.

#include "MpiWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "FileIo.h"
#include "Progress.h"
#include "WorkFiles.h"

namespace {

// The write end of the pipe that wakes the watching thread: written by the
// SIGTERM handler (async-signal-safe). -1: the launcher's SIGTERM is only
// ignored.
volatile sig_atomic_t g_wake_fd = -1;

struct Watched {
  WatchedRank rank;
  int pidfd = -1;
};

struct Watch {
  bool started = false;  // a SIGTERM handler is installed
  bool thread_running = false;
  bool remote_ranks = false;
  int wake[2] = {-1, -1};
  std::vector<Watched> ranks;  // by rank
  std::mutex mutex;            // guards armed; the thread holds it from a report to its end
  bool armed = false;
  std::thread thread;
};

Watch &watch() {
  static Watch w;
  return w;
}

// The launcher's SIGTERM (sent by this process's parent: mpirun, or its
// daemon on another host) wakes the watch, or is ignored; anyone else's
// ends the process as SIGTERM always does.
void on_term(int sig, siginfo_t *info, void *) {
  const int saved = errno;
  if (info != nullptr && info->si_pid == ::getppid()) {
    const int fd = g_wake_fd;
    if (fd >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

int take_launcher_term() {
  struct sigaction sa {};
  sa.sa_sigaction = on_term;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  watch().started = true;
  return 0;
}

// Writes line to standard error and ends the process (the thread holds the
// watch's mutex: watch_stop waits for the end).
[[noreturn]] void report_and_end(const std::string &line) {
  progress_display_erase();  // the line stands on a line of its own
  workfiles::write_full(STDERR_FILENO, line.data(), line.size());
  ::_exit(kFailureStatus);
}

void watch_loop() {
  Watch &w = watch();
  std::vector<pollfd> fds;
  fds.push_back({w.wake[0], POLLIN, 0});
  for (const Watched &r : w.ranks) fds.push_back({r.pidfd, POLLIN, 0});
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    const std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.armed || n < 0) return;
    // The lowest rank that ended: ranks the launcher would end ignore its
    // SIGTERM, so an ended one ended by itself.
    for (std::size_t i = 0; i < w.ranks.size(); ++i) {
      if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const WatchedRank &r = w.ranks[i].rank;
        report_and_end(error_message(Program::kMpi, rank_ended_message(r.rank, r.host)));
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      report_and_end(error_message(Program::kMpi, run_stopped_message(w.remote_ranks)));
    }
  }
}

void close_watch_fds(Watch *w) {
  for (Watched &r : w->ranks) {
    if (r.pidfd >= 0) ::close(r.pidfd);
    r.pidfd = -1;
  }
  w->ranks.clear();
  g_wake_fd = -1;
  for (int &fd : w->wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::string rank_ended_message(int rank, const std::string &host) {
  return "rank " + std::to_string(rank) + " (host " + host +
         ") ended during the count; no result was written";
}

std::string run_stopped_message(bool remote_ranks) {
  return std::string("mpirun stopped the run during the count") +
         (remote_ranks ? " (it was interrupted, or a rank on another host ended)" : "") +
         "; no result was written";
}

int watch_ignore_launcher_term() { return take_launcher_term(); }

int watch_start(const std::vector<WatchedRank> &ranks, bool remote_ranks) {
  Watch &w = watch();
  if (::pipe2(w.wake, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  w.remote_ranks = remote_ranks;
  for (const WatchedRank &r : ranks) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0));
    if (fd >= 0) w.ranks.push_back({r, fd});
  }
  std::sort(w.ranks.begin(), w.ranks.end(),
            [](const Watched &a, const Watched &b) { return a.rank.rank < b.rank.rank; });
  w.armed = true;
  try {
    w.thread = std::thread(watch_loop);
  } catch (const std::system_error &e) {
    w.armed = false;
    close_watch_fds(&w);
    errno = e.code().value();
    return -1;
  }
  w.thread_running = true;
  g_wake_fd = w.wake[1];
  return take_launcher_term();
}

void watch_stop() {
  Watch &w = watch();
  if (w.thread_running) {
    {
      const std::lock_guard<std::mutex> lock(w.mutex);
      w.armed = false;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(w.wake[1], &byte, 1);
    w.thread.join();
    w.thread_running = false;
  }
  g_wake_fd = -1;
  if (w.started) {
    ::signal(SIGTERM, SIG_DFL);
    w.started = false;
  }
  close_watch_fds(&w);
}
