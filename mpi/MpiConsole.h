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

#ifndef VERBAMILL_MPI_MPICONSOLE_H_
#define VERBAMILL_MPI_MPICONSOLE_H_

#include <sys/types.h>

#include "CommandLine.h"

// True when descriptor fd of process pid is open on a terminal: the target
// of /proc/<pid>/fd/<fd> is a character device under /dev/pts/ or a
// /dev/tty*, /dev/console device that isatty() accepts. False when it is
// anything else or cannot be inspected.
bool process_fd_is_terminal(pid_t pid, int fd);

// Whether output on descriptor fd is coloured for the choice when, as
// described above.
bool output_colored(ColorWhen when, int fd);

#endif  // VERBAMILL_MPI_MPICONSOLE_H_
