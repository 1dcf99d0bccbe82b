// Colours of VerbamillMPI's output. Under mpirun every rank writes its
// standard output to a pseudo-terminal of the launcher and its standard
// error to a pipe the launcher reads, whether or not the launcher's own
// output is a terminal, so a rank's isatty() cannot tell. --color=auto
// therefore asks about the launcher: output is coloured when the same
// descriptor of this process's parent (mpirun for the ranks it starts on
// its own host; the shell for a program started without mpirun) is a
// terminal, this process's own descriptor is a terminal too or one the
// parent reads, and NO_COLOR is unset or empty. A rank whose parent is a
// remote daemon, or whose parent cannot be inspected, writes without colour.
// Rank 0's progress bar (Progress.h) is drawn by the same rule, where mpirun
// copies what it writes unchanged.

#ifndef VERBAMILL_MPI_MPICONSOLE_H_
#define VERBAMILL_MPI_MPICONSOLE_H_

#include <sys/types.h>

#include "CommandLine.h"

// True when descriptor fd of process pid is open on a terminal: the target
// of /proc/<pid>/fd/<fd> is a character device under /dev/pts/ or a
// /dev/tty*, /dev/console device that isatty() accepts. False when it is
// anything else or cannot be inspected.
bool process_fd_is_terminal(pid_t pid, int fd);

// True when what this process writes to descriptor fd reaches a terminal
// as described above: the parent's fd is a terminal, and this process's fd
// is one too or one the parent reads.
bool launcher_terminal(int fd);

// Opens the terminal descriptor fd of this process's parent is on (to ask
// its width, where this process's own fd is a pipe the parent reads).
// Returns the new descriptor (close-on-exec), or -1.
int open_launcher_terminal(int fd);

// Whether output on descriptor fd is coloured for the choice when, as
// described above.
bool output_colored(ColorWhen when, int fd);

// Whether rank 0 draws its progress bar on standard error: unless quiet,
// where standard error reaches a terminal (launcher_terminal) unchanged
// (this process's own terminal, or mpirun's copied through as it is).
bool progress_bar_shown(bool quiet);

#endif  // VERBAMILL_MPI_MPICONSOLE_H_
