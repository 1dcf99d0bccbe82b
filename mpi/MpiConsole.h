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
//
// Also the stage banners of -v, which rank 0 prints through the stages'
// console (Errors.h: setConsole, which silences them elsewhere).

#ifndef VERBAMILL_MPI_MPICONSOLE_H_
#define VERBAMILL_MPI_MPICONSOLE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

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

// The map's start banner: inputs files of bytes bytes on ranks ranks.
void banner_map_start(int inputs, std::uint64_t bytes, int ranks);

// The line of one rank's map (on host host): words map records, distinct
// of them different, from bytes bytes in seconds.
void banner_rank_mapped(int rank, const char *host, std::uint64_t words, std::uint64_t distinct,
                        std::uint64_t bytes, double seconds);

// The map's end banner: words words of every rank from inputs files.
void banner_map_done(std::uint64_t words, int inputs, double seconds);

// The exchange's banner: records word counts among ranks ranks in rounds.
void banner_exchanged(std::uint64_t records, int ranks, int rounds, double seconds);

// The reduce's banner: words different words on ranks ranks.
void banner_reduced(std::uint64_t words, int ranks, double seconds);

// The result's banner: words different words written to the result
// label, in seconds (all_seconds since the run started).
void banner_result(std::uint64_t words, const std::string &label, double seconds,
                   double all_seconds);

#endif  // VERBAMILL_MPI_MPICONSOLE_H_
