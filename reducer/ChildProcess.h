// Child processes of the programs that run tools (VerbamillMapper and
// Verbamill): what may be handed to a tool as an input, starting a child so
// that it never outlives its program, waiting for it, telling how it ended,
// and passing SIGINT, SIGTERM and SIGHUP on to the children that run, so that
// the program ends with the signal's own status only once they are gone (and
// its registered temporaries with them). Nothing here allocates: the running
// children are kept in a fixed table that the signal handler reads.

#ifndef VERBAMILL_REDUCER_CHILDPROCESS_H_
#define VERBAMILL_REDUCER_CHILDPROCESS_H_

#include <sys/types.h>

// The most children a program runs at one time.
inline constexpr int kMaxRunningChildren = 4;

// Checks that path can be handed to a tool as an input. It is opened
// read-only without blocking (O_NONBLOCK: the open of a FIFO without a writer
// would wait for one) and must be a regular file: a FIFO, a device or a socket
// could keep the tool reading, or waiting, for good, and a directory holds no
// text. The check reads nothing. Returns 0 when path is a regular file that
// can be opened; -1 with *kind naming what it is instead ("a FIFO", "a
// directory", "a socket", ...) when it is something else; -1 with errno set
// and *kind nullptr when it cannot be opened or examined.
// REQUIRES: path and kind are not null.
int check_tool_input(const char *path, const char **kind);

// Checks each of the n inputs with check_tool_input and reports the first
// that fails with one line on standard error: "cannot open NAME: <text of
// errno>", or "cannot read NAME: it is <kind>, not a regular file". Returns
// true when one was refused.
// REQUIRES: inputs holds n names.
bool refuse_unreadable_tool_input(const char *const *inputs, int n);

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (a signal the program
// was started with ignored stays ignored). While children run, such a signal
// is passed on to each of them, and the program ends with it (default action,
// the signal raised again) as soon as await_child has waited for the last of
// them; while none runs, it ends the program at once. Either way the
// temporaries registered with Cleanup.h are removed first; an exit removes
// them too (cleanup_on_exit). Calling it again changes nothing.
// REQUIRES: called before the first start_child.
void forward_end_signals();

// fork(2) for a child that is to run a tool, retried when a signal interrupts
// it. In the child the death signal is SIGKILL (PR_SET_PDEATHSIG), so that it
// ends with its program; a child whose program died before that is set ends
// at once, by SIGKILL. The handled signals have their default action again in
// the child. In the parent the child counts as running until await_child.
// Returns what fork returns: the child's pid in the parent, 0 in the child,
// or -1 with errno (EINTR when a signal that ends the program has been passed
// on to the children already running: no child is started then; EAGAIN when
// kMaxRunningChildren children run).
pid_t start_child();

// Waits for the running child pid to end, retrying interrupted waits, and
// stores its wait status in *status; the child no longer counts as running.
// When a signal that ends the program was passed on and pid was the last
// child, the program ends here with that signal. Returns 0, or -1 with errno
// set by the wait that failed.
// REQUIRES: pid was returned by start_child and not yet waited for; status is
// not null.
int await_child(pid_t pid, int *status);

// How a child ended.
enum class ChildEnd {
  kSucceeded,  // exited with status 0
  kExited,     // exited with another status (ChildOutcome::code)
  kKilled,     // ended by a signal (ChildOutcome::code)
};
struct ChildOutcome {
  ChildEnd end;
  int code;  // the exit status, or the signal's number; 0 on success
};

// Decodes a wait status as await_child stores it (the core-dump flag is not
// looked at).
ChildOutcome child_outcome(int status);

#endif  // VERBAMILL_REDUCER_CHILDPROCESS_H_
