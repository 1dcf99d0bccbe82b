// Handlers of the signals that end a program: installed unless ignored, and
// the signal's own ending once a handler is done.

#include "EndSignals.h"

#include <pthread.h>
#include <unistd.h>

#include "ProgramStatus.h"

void end_signal_set(sigset_t *set) {
  sigemptyset(set);
  for (const int sig : kEndSignals) sigaddset(set, sig);
}

bool catch_unless_ignored(int sig, const struct sigaction &action) {
  struct sigaction old = {};
  if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return false;
  return ::sigaction(sig, &action, nullptr) == 0;
}

void restore_default_action(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

void end_as_if_uncaught(int sig) {
  restore_default_action(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);  // delivered before raise returns: the default action ends the process
  _exit(kSignalStatusBase + sig);
}
