// Rank 0's standard output as the user sees it. Under mpirun a rank does not
// write to the user's standard output: it writes into a pseudo-terminal (or
// a pipe) that the launcher reads and copies to its own standard output,
// and the launcher ignores the errors of that copy. A result, a listing or a
// help text sent to a full disk, to /dev/full or to a closed descriptor
// would be reported as written.
//
// Where the launcher is Open MPI's mpirun on rank 0's own host (the rank's
// parent process is mpirun, the rank's local daemon is mpirun itself, and
// mpirun reads what the rank writes) and passes the bytes on unchanged (no
// --tag-output, --timestamp-output, --xml or --output-filename), rank 0
// writes to mpirun's own standard output instead, and so sees its errors:
// - through a duplicate of mpirun's descriptor (pidfd_getfd), which shares
//   its file offset and flags, so that the bytes land where mpirun's own
//   would, also in a file that the shell goes on writing after mpirun;
// - where that is refused (no permission to inspect the parent that
//   closely), through the same file opened anew in /proc where a new open
//   file description writes to the same place: a device, a pipe or FIFO, a
//   file opened for appending;
// - not at all when mpirun's standard output was closed: it then holds a
//   descriptor of its own there (or none), and output the user asked for
//   fails with EBADF, as a write to the closed descriptor would.
// Anywhere else (rank 0 on another host than mpirun, another launcher, a
// program between mpirun and rank 0 that reads rank 0's output itself, a
// file opened without O_APPEND when the duplicate is refused) rank 0 writes
// to its own standard output as before, and a failed copy by the launcher
// goes unseen.

#ifndef VERBAMILL_MPI_MPIOUTPUT_H_
#define VERBAMILL_MPI_MPIOUTPUT_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

// Where output for one standard descriptor of this process goes.
struct UserOutput {
  int fd = STDOUT_FILENO;  // the descriptor the bytes are written to
  bool borrowed = false;   // fd reaches the launcher's own descriptor; this
                           //   process closes it (user_output_close)
  bool gone = false;       // the launcher's descriptor was closed: writes fail with EBADF
};

// How reach_launcher_output may reach the launcher's descriptor.
enum class LauncherReach {
  kAny,       // a duplicate through pidfd_getfd first, else a new open through /proc
  kProcOnly,  // a new open through /proc only (as where pidfd_getfd is refused)
};

// True when the environment says that this process was started by Open
// MPI's mpirun on this host (its local daemon is mpirun itself) and that
// mpirun copies a rank's output to its own standard output unchanged.
bool launcher_passes_output_through();

// True when process pid runs Open MPI's mpirun (its executable is orterun,
// mpirun or mpiexec).
bool is_mpirun(pid_t pid);

// True when process pid reads what this process writes to its descriptor
// fd: fd is a pipe whose reading end pid holds, or the slave side of a
// pseudo-terminal whose master pid holds. False when it cannot be told.
bool forwards_output_of(pid_t pid, int fd);

// Sets *out to reach descriptor launcher_fd of process pid as described
// above: borrowed (out->fd then a descriptor of this process, close-on-exec
// and blocking), gone, or, when neither can be done soundly, left as it
// was.
// REQUIRES: out is as find_user_output starts it (fd this process's own,
// neither borrowed nor gone).
void reach_launcher_output(pid_t pid, int launcher_fd, LauncherReach reach, UserOutput *out);

// Where this process's standard output reaches the user: the launcher's
// own standard output where that is reached as described above, else
// descriptor 1 itself.
UserOutput find_user_output();

// Writes all len bytes to out: write_output on the process's own
// descriptor (which fails with EBADF when it was closed at start), or on
// the borrowed one, repeating interrupted and short writes and waiting
// while a non-blocking descriptor is full. Returns 0, or -1 with errno set
// (EBADF when out is gone).
int user_output_write(const UserOutput &out, const void *buf, std::size_t len);

// A descriptor that a result streamed to standard output is copied to
// (ResultFile::dest_fd): the process's own descriptor, or a new duplicate
// of the borrowed one (the caller's to close), or -1 with errno EBADF when
// out is gone (every write to it then fails with EBADF).
int user_output_stream_fd(const UserOutput &out);

// Closes what out holds and reports what closing the user's descriptor
// reports (a file system that writes back at close): the borrowed
// descriptor is closed; of the process's own, a duplicate is, so that
// descriptor 1 stays taken. Returns 0, or -1 with errno set. out is then
// the process's own standard output, as UserOutput{} is.
int user_output_close(UserOutput *out);

#endif  // VERBAMILL_MPI_MPIOUTPUT_H_
