// What the shells of the seed programs (VerbamillReducer, VerbamillMapper
// and Verbamill) share: their lines on standard error (a failed step with
// its error, a line of the program's own, the usage line), the refusal of an
// input that is one of the run's own work files, the lock of the work
// directory with its one-line refusal, the partial files the tool-running
// programs write, and the command lines of the tools that find and lower
// the words. Their exit statuses are ProgramStatus.h's. Nothing here
// allocates: a line is formatted into a fixed buffer, and every write goes
// on through short and interrupted writes (workfiles::write_full); a write
// that fails ends the line silently, there being nowhere left to report it.

#ifndef VERBAMILL_REDUCER_SEEDSHELL_H_
#define VERBAMILL_REDUCER_SEEDSHELL_H_

#include <cstddef>
#include <span>

#include "DirLock.h"
#include "ProgramStatus.h"

// Bytes of the buffer say_line formats a line into, its NUL included.
inline constexpr std::size_t kSayLineBytes = 512;

// The step that failed when a program's own line on standard output (a
// count, a progress line) could not be written.
inline constexpr char kStdoutStep[] = "write standard output";

// Writes the NUL-terminated text to standard error; "" writes nothing.
// REQUIRES: text is not null.
void say(const char *text);

// Formats one line as printf does and writes it to standard error. A line
// longer than kSayLineBytes - 1 bytes is cut to its first kSayLineBytes - 2
// and still ends with a newline; a format that gives nothing writes nothing.
// REQUIRES: the result of format ends with a newline.
__attribute__((format(printf, 1, 2))) void say_line(const char *format, ...);

// "<step>: <text of errno>\n" on standard error (say_line), errno kept.
// REQUIRES: step is not null.
void say_step_error(const char *step);

// "<program>: <text>\n" on standard error, however long text is.
// REQUIRES: program and text are not null.
void say_program_line(const char *program, const char *text);

// "Uso: <program> <arguments>\n" on standard error: the line of a command
// line that lacks arguments (program as the user called it, argv[0]).
// REQUIRES: program and arguments are not null.
void say_usage(const char *program, const char *arguments);

// Checks each input, in order, against the run's work files (same_file,
// Paths.h: also a hard link, a symbolic link, another spelling, or a name
// of a file not made yet) and refuses the first that is one of them with
// one line on standard error: "<program>: refusing to read '<input>': it is
// one of this run's work files (<work file>)", naming the first work file
// in work_files that it is. Returns true when an input was refused (the
// program then ends with kUsageStatus before it writes anything).
// REQUIRES: every name is a NUL-terminated path.
bool refuse_work_file_input(const char *program, std::span<const char *const> inputs,
                            std::span<const char *const> work_files);

// Takes the lock of the work directory open on dir_fd, named name, without
// waiting (dir_lock_or_say, DirLock.h): shared by the programs that only add
// files of their own there, exclusive by one that owns every file of it.
// When it cannot, writes "<program>: <why>\n" on standard error, why naming
// the directory as "<what> '<name>'": "the work directory 'tmp' is in use by
// another run (pid N); wait for it or run elsewhere", or "cannot lock 'tmp':
// <error>". The lock is held for as long as dir_fd stays open. Returns 0, or
// -1 with errno set (the program then ends with kFailureStatus).
// REQUIRES: dir_fd is open on a directory; name has at most PATH_MAX bytes.
int lock_work_dir_or_say(const char *program, int dir_fd, DirLockMode mode, const char *what,
                         const char *name);

// Removes name from the directory open on dir_fd when it is a regular file
// (what a run killed outright leaves under a partial name); anything else
// there (a link, a directory, a FIFO) is no file of this program and stays.
// REQUIRES: the directory is locked against other runs that write name.
void remove_leftover_partial(int dir_fd, const char *name);

// Creates the partial file name in the directory open on dir_fd for
// writing (mode 0644 before the umask), only as a new file and never
// through a symbolic link, and registers it for removal on a signal or an
// early exit (Cleanup.h), its slot in *slot. Returns the descriptor, or -1
// with errno set (EEXIST when anything stands under the name; *slot is
// left as it was).
// REQUIRES: dir_fd stays open until the file is renamed or discarded.
int open_partial(int dir_fd, const char *name, int *slot);

// Removes the partial file name of the directory open on dir_fd and forgets
// its slot (*slot becomes -1), keeping errno as it was.
void discard_partial(int dir_fd, const char *name, int *slot);

// Closes fd, keeping errno as it was (for a descriptor nothing was written
// through, or one whose error is reported otherwise).
void close_keeping_errno(int fd);

// The name to hand a tool for the input input: grep reads its standard
// input for "-", even after "--", so "-" becomes "./-", the same file under
// another name; every other name is input itself.
// REQUIRES: input is not null.
const char *tool_input_name(const char *input);

// grep's exit status when it selected no line: no word in any input.
inline constexpr int kGrepNoMatchStatus = 1;

// The options of the grep that writes the words of its inputs, one a line:
// each run of letters (-o, -E '[[:alpha:]]+'), then the end of the options
// (an input named "-c" is a file). The inputs follow them.
inline constexpr const char *const kWordGrepOptions[] = {"-oE", "[[:alpha:]]+", "--"};
// How many options kWordGrepOptions holds.
inline constexpr int kWordGrepOptionCount = sizeof kWordGrepOptions / sizeof kWordGrepOptions[0];

// The tr that lowers the words, as execvp takes it.
inline constexpr const char *const kLowerTrArgv[] = {"tr", "[:upper:]", "[:lower:]", nullptr};

#endif  // VERBAMILL_REDUCER_SEEDSHELL_H_
