// The lock of a work directory: an flock(2) on the directory itself, held
// through its open descriptor for as long as a program uses it. No name in
// the directory takes part, so nothing can be removed or renamed to break
// the lock, and a directory that is swapped for another is simply another
// directory. Runs that write work files hold it exclusively; programs that
// only read them, or write files of their own there, hold it shared.

#ifndef VERBAMILL_REDUCER_DIRLOCK_H_
#define VERBAMILL_REDUCER_DIRLOCK_H_

#include <cstddef>

enum class DirLockMode { kShared, kExclusive };

// Takes the lock of the directory open on dir_fd without waiting. Returns
// 0, or -1 with errno set (EWOULDBLOCK: another process holds a lock that
// excludes this one; *holder then receives its pid, or 0 when it cannot be
// found).
// REQUIRES: dir_fd is open on a directory; holder is not nullptr.
int dir_lock(int dir_fd, DirLockMode mode, long *holder);

// Room for the line of dir_lock_or_say besides the directory's name.
inline constexpr std::size_t kDirLockLineBytes = 256;

// Takes the lock as dir_lock does; when it cannot, puts into out (size
// bytes) the line that says why, without a newline, naming the directory
// as "<what> '<name>'": "the work directory 'tmp' is in use by another run
// (pid N); wait for it or run elsewhere", or "cannot lock 'tmp': <error>".
// Returns 0, or -1 with errno set.
// REQUIRES: out has room for size bytes (size > 0).
int dir_lock_or_say(int dir_fd, DirLockMode mode, const char *what, const char *name, char *out,
                    std::size_t size);

// A lock that is a file of a directory: the file name in the directory open
// on dir_fd, opened for reading and writing (created when missing, mode 0644
// before the umask, never emptied here, never through a symbolic link), and
// its flock(2) taken exclusively without waiting. It is held for as long as
// the descriptor stays open, and the file can be written meanwhile: a writer
// that renames it into place when done frees the name for the next one.
// When the name was removed, or given to another file, between the open and
// the lock (its holder renamed it and ended), it starts again with the file
// the name now gives. Returns the descriptor, or -1 with errno set:
// EWOULDBLOCK when another process holds the lock (*holder then receives its
// pid, or 0 when it cannot be found); EEXIST when the name is no regular
// file of one link (no file a writer made that way).
// REQUIRES: holder is not nullptr.
int lock_file_at(int dir_fd, const char *name, long *holder);

// As dir_lock_or_say, naming the directory by shown as it is (a name
// already quoted for messages) instead of '<name>'.
int dir_lock_or_say_shown(int dir_fd, DirLockMode mode, const char *what, const char *shown,
                          char *out, std::size_t size);

// The pid of a process that holds an flock(2) lock on the file open on fd,
// as /proc/locks lists it, other than this process; 0 when none is found.
long flock_holder(int fd);

#endif  // VERBAMILL_REDUCER_DIRLOCK_H_
