// Named temporary files a program removes if it ends before it has made
// them final: on SIGINT, SIGTERM or SIGHUP, and SIGPIPE where the program
// asks for it (the handler removes them, runs the program's display hook,
// then ends the process with the signal's own status, as if the signal had
// not been caught, cleanup_end_with_signal; the programs that pass the
// signals on to their children end through it from their own handler,
// ChildProcess.h) and on an exit that
// comes before their commit (Error, a refusal, a failed step). A temporary
// is registered by the
// directory it lies in and its name there; the registry is a fixed table,
// read by the handler without locks or allocation.

#ifndef VERBAMILL_REDUCER_CLEANUP_H_
#define VERBAMILL_REDUCER_CLEANUP_H_

// Most temporaries registered at once.
inline constexpr int kMaxCleanupFiles = 256;

// Registers name (a bare name) in the directory open on dir_fd for removal.
// Returns the slot to forget it by, or -1 when the table is full or the name
// too long (the temporary is then not removed on a signal).
// REQUIRES: dir_fd stays open until the slot is forgotten.
int cleanup_add(int dir_fd, const char *name);

// Forgets the slot (the file was renamed into place, or removed); -1 is
// ignored. Safe from any thread.
void cleanup_forget(int slot);

// Removes every registered temporary now and forgets it. Async-signal-safe.
void cleanup_remove_all();

// Renames the registered temporary from, in the directory open on dir_fd,
// over to in the same directory, and forgets its slot, with SIGINT, SIGTERM,
// SIGHUP and SIGPIPE held back from the rename to the forgetting: a signal comes
// either before the rename (the temporary goes, the file under to stays) or
// once the slot is forgotten, never in between, where its removal could hit
// a file made under the temporary's name since. A rename interrupted by a
// signal is repeated. Returns 0, or -1 with errno set by the rename (the
// slot stays registered then).
int cleanup_rename(int dir_fd, const char *from, const char *to, int slot);

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (and, with
// on_sigpipe, of SIGPIPE: the reader of the program's output has gone),
// and an exit handler that removes what is still registered. A signal the
// process was started with ignored stays ignored. hook, when set, runs in
// the signal handler after the removals (it must be async-signal-safe:
// erasing a progress bar with write(2), say). Calling it again replaces
// the hook.
void cleanup_install(void (*hook)(), bool on_sigpipe = false);

// Ends the process with sig as if it had not been caught (end_as_if_uncaught),
// once the registered temporaries are removed and the hook of
// cleanup_install, if any, has run. Async-signal-safe: the handlers of the
// end signals end through it.
// REQUIRES: called from a handler of sig, or with sig blocked.
[[noreturn]] void cleanup_end_with_signal(int sig);

// Installs the exit handler alone, for a program whose own handlers of
// SIGINT, SIGTERM and SIGHUP call cleanup_remove_all (ChildProcess.h).
// Calling it again, or after cleanup_install, changes nothing.
void cleanup_on_exit();

#endif  // VERBAMILL_REDUCER_CLEANUP_H_
