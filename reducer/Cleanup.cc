// Removal of a program's named temporaries on a signal or an early exit.

#include "Cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "EndSignals.h"

namespace {

constexpr int kNameBytes = NAME_MAX + 1;
// Caught too when asked for (a program whose reader of its output has gone).
constexpr int kPipeSignal = SIGPIPE;

// A slot is free (state 0), being filled (1), or holds a temporary (2).
struct Slot {
  std::atomic<int> state{0};
  int dir_fd = -1;
  char name[kNameBytes] = {};
};

Slot g_slots[kMaxCleanupFiles];
std::atomic<void (*)()> g_hook{nullptr};
std::atomic<bool> g_signals_installed{false};
std::atomic<bool> g_exit_installed{false};

// The signals whose handler removes the temporaries (SIGPIPE with them:
// held back with the others, whether caught or not).
void signal_set(sigset_t *set) {
  end_signal_set(set);
  sigaddset(set, kPipeSignal);
}

void remove_slot(Slot &s) {
  int full = 2;
  if (s.state.compare_exchange_strong(full, 1)) {
    ::unlinkat(s.dir_fd, s.name, 0);
    s.state.store(0);
  }
}

void at_exit() { cleanup_remove_all(); }

}  // namespace

int cleanup_add(int dir_fd, const char *name) {
  if (std::strlen(name) >= static_cast<std::size_t>(kNameBytes)) return -1;
  for (int i = 0; i < kMaxCleanupFiles; ++i) {
    int free_state = 0;
    if (!g_slots[i].state.compare_exchange_strong(free_state, 1)) continue;
    g_slots[i].dir_fd = dir_fd;
    std::strcpy(g_slots[i].name, name);
    g_slots[i].state.store(2);
    return i;
  }
  return -1;
}

void cleanup_forget(int slot) {
  if (slot < 0 || slot >= kMaxCleanupFiles) return;
  int full = 2;
  g_slots[slot].state.compare_exchange_strong(full, 0);
}

void cleanup_remove_all() {
  for (Slot &s : g_slots) remove_slot(s);
}

int cleanup_rename(int dir_fd, const char *from, const char *to, int slot) {
  sigset_t block;
  sigset_t old;
  signal_set(&block);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  int rc;
  do {
    rc = ::renameat(dir_fd, from, dir_fd, to);
  } while (rc != 0 && errno == EINTR);
  const int code = errno;
  if (rc == 0) cleanup_forget(slot);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = code;
  return rc;
}

void cleanup_end_with_signal(int sig) {
  cleanup_remove_all();
  if (void (*const hook)() = g_hook.load()) hook();
  end_as_if_uncaught(sig);
}

void cleanup_on_exit() {
  if (!g_exit_installed.exchange(true)) std::atexit(at_exit);
}

void cleanup_install(void (*hook)(), bool on_sigpipe) {
  g_hook.store(hook);
  cleanup_on_exit();
  if (g_signals_installed.exchange(true)) return;
  struct sigaction sa = {};
  sa.sa_handler = cleanup_end_with_signal;
  signal_set(&sa.sa_mask);
  for (const int sig : kEndSignals) catch_unless_ignored(sig, sa);
  if (on_sigpipe) catch_unless_ignored(kPipeSignal, sa);
}
