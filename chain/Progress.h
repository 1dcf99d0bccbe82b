// Progress bar of VerbamillChain on a terminal: watches the stage counters
// (StageProgress.h) from a thread of its own and redraws one line on
// standard error at most ten times a second.

#ifndef VERBAMILL_CHAIN_PROGRESS_H_
#define VERBAMILL_CHAIN_PROGRESS_H_

#include <cstdint>
#include <string>

// Starts the display on fd, which must be a terminal; color selects ANSI
// colours. Installs a console hook (setConsoleHook) so that stage messages
// never mix with the bar: the bar is erased right before every console line
// and drawn again after it. Writes nothing but to fd. Does nothing when
// already started.
// REQUIRES: no stage is running (the console hook is replaced).
void progress_display_start(int fd, bool color);

// Erases the bar (the cursor is left at the start of an empty line), stops
// the thread and removes the console hook. Safe to call when the display is
// not running, and more than once; writes nothing then.
// REQUIRES: no stage is running.
void progress_display_stop();

// Erases the bar when it is shown, without waiting for the display thread:
// for a signal handler that is about to end the process. Async-signal-safe.
void progress_display_erase();

// The bar's line for a phase (a stage_progress::Phase) that has done units
// of total (0: not known) in seconds, fitted to a terminal of columns
// columns: at most columns - 1 visible characters, so that it never wraps;
// colour sequences (when color) do not count. The map phase counts bytes
// and shows MB (10^6 bytes), its rate and, with a total, the time left; the
// shuffle counts records, the merge and reduce reducers. "" for the idle
// phase or a phase this display does not know. Holds no "\r" and no erase
// sequence.
std::string progress_line(int phase, std::uint64_t done, std::uint64_t total, double seconds,
                          int columns, bool color);

#endif  // VERBAMILL_CHAIN_PROGRESS_H_
