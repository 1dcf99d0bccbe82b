// The signals that end a program early (SIGINT, SIGTERM, SIGHUP) and the two
// things every handler of them does: it is installed only where the program
// was not started with the signal ignored (as nohup starts it), and, its own
// work done, it ends the process with the signal's own status, as if the
// signal had not been caught. Cleanup.h and ChildProcess.h build their
// handlers on these; everything here is async-signal-safe.

#ifndef VERBAMILL_REDUCER_ENDSIGNALS_H_
#define VERBAMILL_REDUCER_ENDSIGNALS_H_

#include <signal.h>

// The signals whose handlers remove a program's temporaries (Cleanup.h) or
// pass the signal on to its children (ChildProcess.h).
inline constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr int kEndSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];

// Sets *set to kEndSignals alone.
void end_signal_set(sigset_t *set);

// Installs action for sig unless the process has sig ignored (SIG_IGN, as
// it was started): a signal ignored on purpose stays ignored. Returns true
// when action is installed now.
bool catch_unless_ignored(int sig, const struct sigaction &action);

// Gives sig its default action again (in a child that is to run a tool,
// say).
void restore_default_action(int sig);

// Ends the process with sig as if it had not been caught: sig gets its
// default action, is unblocked in this thread, and raised. Called from a
// handler of sig, or with sig blocked; should the signal not end the process
// it exits with kSignalStatusBase + sig (ProgramStatus.h).
// REQUIRES: the default action of sig ends the process (as for kEndSignals
// and SIGPIPE).
[[noreturn]] void end_as_if_uncaught(int sig);

#endif  // VERBAMILL_REDUCER_ENDSIGNALS_H_
