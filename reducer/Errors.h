// Console of the reducer program: the message buffers the stages format
// their texts into, the colour table, the coloured message operations and
// Error, the one way a stage ends the process on a failure.

#ifndef VERBAMILL_REDUCER_ERRORS_H_
#define VERBAMILL_REDUCER_ERRORS_H_

#include <cstddef>
#include <limits>

#include "Status.h"

// Sizes of the process-wide message buffers and of one console line. A
// failure's text for Error has the room of a Status's message.
inline constexpr int kMsgErrorBytes = kStatusMessageBytes;
inline constexpr int kMsgDebugBytes = 256;
inline constexpr int kMsgBytes = 256;
inline constexpr int kConsoleLineBytes = 300;  // 299 characters and the NUL

// Process-wide message buffers, zero at start. A caller formats its text into
// one of them (bounded by its size) and passes it on at once.
extern char MsgError[kMsgErrorBytes];  // failure texts for Error
extern char MsgDebug[kMsgDebugBytes];  // texts for printDebug
extern char Msg[kMsgBytes];            // progress texts

// ANSI colour sequences (each 7 characters; the reset is 4).
extern const char *const COLOR_BLACK;
extern const char *const COLOR_RED;    // command-line errors
extern const char *const COLOR_RED_B;  // every Error line
extern const char *const COLOR_GREEN;  // print: stage start and end lines
extern const char *const COLOR_GREEN_B;
extern const char *const COLOR_GREEN_D;  // green background
extern const char *const COLOR_GREEN_L;  // per-file progress lines
extern const char *const COLOR_YELLOW;
extern const char *const COLOR_YELLOW_B;  // printDebug
extern const char *const COLOR_BLUE;
extern const char *const COLOR_BLUE_B;
extern const char *const COLOR_MAGENTA;
extern const char *const COLOR_CYAN;
extern const char *const COLOR_CYAN_B;
extern const char *const COLOR_RESET;  // closes every line

// Writes one bold red line "<msg>: <text of errno>" to standard error and
// ends the process. The exit status is the error code current after the
// write, or 1 when that code is 0: a failure never ends with status 0.
// A message too long for the console line is cut; the error text stays.
[[noreturn]] void Error(const char *msg);

// Writes color, msg and the reset sequence to standard output in one write,
// then fsyncs standard output. No newline is added. A line longer than 299
// characters is cut to fit, keeping the colour, the reset and a final
// newline when msg had one. Write and fsync failures are ignored.
void printMessage(const char *msg, const char *color);

// printMessage in COLOR_GREEN, then one more fsync of standard output.
void print(const char *msg);

// printMessage in COLOR_YELLOW_B, then one more fsync of standard output.
void printDebug(const char *msg);

// vsnprintf of fmt into buf, bounded by size. When the text does not fit and
// fmt ends with a newline, the cut text ends with a newline too, so a long
// path never glues two console lines together. Returns the stored length.
// REQUIRES: size > 0.
int formatMessage(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A failure of a stage step, kept to be reported later: the stage modules'
// name for a Status. Code that may run on a worker thread records its
// failure in one instead of calling Error; the driver reports the first
// failure in the order a run on one thread would have met it.
using StageFailure = Status;

// Sets errno to f.code and ends the process through Error with f.msg.
[[noreturn]] void raiseFailure(const StageFailure &f);

// Writes the line Error writes for the message of s and the text of its
// code, without ending the process: the report of a failure that the
// caller ends itself. REQUIRES: !s.ok().
void printFailure(const Status &s);

// Lines of one file each, the map stage's line of an input and the
// shuffle's line of a map file: a stage over more than `most` files does not
// show them one by one but sums them into one line, shown right before its
// end line. kEachFileLine (the default) shows every one. The caller decides
// the limit; the reduce stage's lines are never summed. Call before the
// stage starts.
inline constexpr int kEachFileLine = std::numeric_limits<int>::max();
void setSummedFileLines(int most);

// The per-file lines of one stage as they are summed.
struct FileLineSum {
  bool on = false;      // the stage sums its per-file lines
  long long count = 0;  // words or tuples of the files summed so far
  int files = 0;        // files summed so far
};

// Starts *sum for a stage over nfiles files: on when nfiles is above the
// limit of setSummedFileLines, with nothing summed yet.
void fileLineSumBegin(FileLineSum *sum, int nfiles);

// When *sum is on, adds one file's count to it and returns true: the file's
// own line is then not shown. Returns false when *sum is off.
bool fileLineSumAdd(FileLineSum *sum, long long count);

// Where and how the message operations write. By default progress messages
// go to standard output in colour and Error writes to standard error in
// colour. fd takes the progress messages instead (for instance standard
// error when standard output carries data); enabled false silences them;
// color false drops the colour and reset sequences from every line, Error's
// included. Call before any stage runs.
void setConsole(int fd, bool enabled, bool color);

// Whether Error's lines are coloured, apart from the progress messages (they
// may go to another descriptor). Call after setConsole, which sets both.
void setErrorColor(bool color);

// The error code of the first console line (progress or Error) whose write
// failed, or 0 when every one was written. The message operations ignore
// such failures; a program that must not report success for output that
// went nowhere asks here at its end.
int consoleFailure();

// A function called with true right before and with false right after every
// console line (progress or Error), so that a display sharing the terminal
// (a progress bar) can get out of the way. nullptr removes it.
void setConsoleHook(void (*hook)(bool before));

#endif  // VERBAMILL_REDUCER_ERRORS_H_
