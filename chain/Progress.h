// Progress bar of VerbamillChain (and of rank 0 of VerbamillMPI) on a
// terminal: watches the stage counters
// (StageProgress.h) from a thread of its own and redraws one line on
// standard error at most ten times a second. The display's time comes from
// a ProgressClock: the steady clock in the program, a clock that a test
// moves by hand in the tests.

#ifndef VERBAMILL_CHAIN_PROGRESS_H_
#define VERBAMILL_CHAIN_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// The least time between two frames of the bar: ten frames a second.
inline constexpr std::chrono::milliseconds kProgressFrameInterval{100};

// Where the display takes the time from and how its thread waits for the
// next frame.
class ProgressClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ProgressClock() = default;

  // The time now. Called with the display's mutex held.
  virtual TimePoint now() = 0;

  // Waits until now() reaches deadline or wake is notified, with *lock
  // (held on entry, the display's mutex) released meanwhile and held again
  // on return. May return early: the display looks at the time again.
  // REQUIRES: *lock is held.
  virtual void wait_until(std::unique_lock<std::mutex> *lock, std::condition_variable *wake,
                          TimePoint deadline) = 0;
};

// The steady clock (std::chrono::steady_clock): the program's display clock.
ProgressClock &progress_steady_clock();

// Starts the display on fd, which must reach a terminal; color selects ANSI
// colours; clock gives the display its time and paces its frames (nullptr:
// the steady clock); size_fd is the terminal whose width the bar fits (-1:
// fd itself; another one where fd is a pipe that a launcher copies to that
// terminal). When a phase runs already, its first frame is drawn before
// this returns. Installs a console hook (setConsoleHook) so that stage
// messages never mix with the bar: the bar is erased right before every
// console line and drawn again after it. Writes nothing but to fd. Does
// nothing when already started, or when no thread can be started for it
// (the run then goes on without a bar).
// REQUIRES: no console line is being written (the console hook is
// replaced); clock, when given, and size_fd, when open, outlive the display
// (until progress_display_stop returns).
void progress_display_start(int fd, bool color, ProgressClock *clock = nullptr, int size_fd = -1);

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
