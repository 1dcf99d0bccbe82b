// Progress bar of VerbamillChain: a display thread samples the stage
// counters every tenth of a second and redraws one terminal line; the
// console hook erases the line around every console message of the stages.
// One mutex guards every write to the terminal and the display's state. The
// display reads the time and waits for its frames through its ProgressClock.

#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "Errors.h"
#include "FileIo.h"
#include "StageProgress.h"

namespace {

using TimePoint = ProgressClock::TimePoint;

constexpr int kDefaultColumns = 80;  // when the terminal does not say
constexpr int kNameWidth = 7;        // "shuffle"
constexpr int kMinBarWidth = 10;     // a narrower bar is left out
constexpr int kMaxBarWidth = 50;
constexpr double kMinRateSeconds = 0.2;  // a rate over less time says little
constexpr double kBytesPerMB = 1e6;
constexpr int kPercent = 100;
constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr long long kMaxSecondsLeft = 100LL * kSecondsPerHour - 1;  // 99:59:59
constexpr const char *kSeparator = "  ";
constexpr char kBarDone = '#';
constexpr char kBarToDo = '.';
constexpr const char kEraseLine[] = "\r\033[K";  // to the start, erase to the end

// What the display calls each phase and what its counters count.
struct PhaseText {
  int phase;
  const char *name;
  const char *unit;  // nullptr: bytes, shown as MB
};

constexpr PhaseText kPhases[] = {
    {stage_progress::kMap, "map", nullptr},
    {stage_progress::kShuffle, "shuffle", "records"},
    {stage_progress::kMerge, "merge", "reducers"},
    {stage_progress::kReduce, "reduce", "reducers"},
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
  char buf[128];  // every piece of the line is a few numbers and a word
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf, std::min<std::size_t>(n, sizeof buf - 1));
}

// "m:ss left" or "h:mm:ss left".
std::string time_left(double seconds) {
  const long long s = std::min(kMaxSecondsLeft, std::llround(seconds));
  if (s < kSecondsPerHour) {
    return format("%lld:%02lld left", s / kSecondsPerMinute, s % kSecondsPerMinute);
  }
  return format("%lld:%02lld:%02lld left", s / kSecondsPerHour,
                s % kSecondsPerHour / kSecondsPerMinute, s % kSecondsPerMinute);
}

std::string join(const std::string &a, const std::string &b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + kSeparator + b;
}

// Writes all of text to fd, retrying EINTR and continuing short writes. A
// terminal that fails a write loses that frame; nothing more can be done.
void write_all(int fd, const std::string &text) {
  (void)workfiles::write_full(fd, text.data(), text.size());
}

// The program's clock: std::chrono::steady_clock, waited on through the
// display's condition variable.
class SteadyClock final : public ProgressClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex> *lock, std::condition_variable *wake,
                  TimePoint deadline) override {
    wake->wait_until(*lock, deadline);
  }
};

int terminal_columns(int fd) {
  struct winsize ws = {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return kDefaultColumns;
  return ws.ws_col;
}

// The display's state. It lives for the whole process (never destroyed), so
// that a stage ending the process (Error) with the display running never
// meets a destroyed mutex.
struct Display {
  std::mutex control;  // serialises start and stop

  std::mutex mutex;  // guards everything below and every write to fd
  std::condition_variable wake;
  std::thread *thread = nullptr;
  bool stopping = false;
  ProgressClock *clock = nullptr;  // set while the display runs
  int fd = -1;
  int size_fd = -1;  // the terminal the bar's width is taken from
  bool color = false;
  bool shown = false;                 // a bar is on the terminal
  std::string line;                   // the bar last drawn
  int phase = stage_progress::kIdle;  // the phase the clock below belongs to
  TimePoint phase_start;
  TimePoint last_frame;  // when the bar was last written
};

Display &display() {
  static Display *const d = new Display;
  return *d;
}

// The descriptor the bar stands on while it is shown, else -1: what a
// signal handler erases (it may not take the mutex).
std::atomic<int> g_shown_fd{-1};

// Set once a signal ends the process: no frame is drawn after the erase.
std::atomic<bool> g_ending{false};

// Takes the bar off the terminal. REQUIRES: d.mutex held.
void erase_locked(Display &d) {
  if (!d.shown) return;
  g_shown_fd.store(-1);
  write_all(d.fd, kEraseLine);
  d.shown = false;
}

// Draws the current state of the counters (or erases the bar while no stage
// runs). REQUIRES: d.mutex held.
void draw_locked(Display &d) {
  const stage_progress::Counters &c = stage_progress::counters();
  const int phase = c.phase.load(std::memory_order_acquire);
  const std::uint64_t done = c.done.load(std::memory_order_relaxed);
  const std::uint64_t total = c.total.load(std::memory_order_relaxed);
  const TimePoint now = d.clock->now();
  if (phase != d.phase) {
    d.phase = phase;
    d.phase_start = now;
  }
  const double seconds = std::chrono::duration<double>(now - d.phase_start).count();
  const std::string line =
      progress_line(phase, done, total, seconds, terminal_columns(d.size_fd), d.color);
  if (line.empty()) {
    erase_locked(d);
    return;
  }
  if ((d.shown && line == d.line) || g_ending.load()) return;
  write_all(d.fd, "\r" + line + "\033[K");
  d.line = line;
  d.shown = true;
  g_shown_fd.store(d.fd);
  d.last_frame = now;
}

// Draws a frame, then waits a frame interval by the display's clock (or
// until stopped), and again.
void display_loop() {
  Display &d = display();
  std::unique_lock<std::mutex> lock(d.mutex);
  while (!d.stopping) {
    draw_locked(d);
    const TimePoint next = d.clock->now() + kProgressFrameInterval;
    while (!d.stopping && d.clock->now() < next) d.clock->wait_until(&lock, &d.wake, next);
  }
}

// The console hook: holds the terminal from right before a console line
// until right after it, with the bar erased; draws it again after the line
// unless the last frame is less than a frame interval old (the display
// thread draws it then).
void console_hook(bool before) {
  Display &d = display();
  if (before) {
    d.mutex.lock();
    erase_locked(d);
    return;
  }
  if (!d.stopping && d.clock->now() - d.last_frame >= kProgressFrameInterval) draw_locked(d);
  d.mutex.unlock();
}

}  // namespace

std::string progress_line(int phase, std::uint64_t done, std::uint64_t total, double seconds,
                          int columns, bool color) {
  const PhaseText *text = nullptr;
  for (const PhaseText &p : kPhases) {
    if (p.phase == phase) text = &p;
  }
  if (text == nullptr) return "";
  const std::size_t visible = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  const long double fraction =
      total > 0 ? std::min(1.0L, static_cast<long double>(done) / static_cast<long double>(total))
                : 0.0L;

  std::string amount, rate, left, percent;
  if (total > 0) percent = format("%3d%%", static_cast<int>(fraction * kPercent));
  if (text->unit == nullptr) {
    const double mb = static_cast<double>(done) / kBytesPerMB;
    amount = total > 0 ? format("%.1f / %.1f MB", mb, static_cast<double>(total) / kBytesPerMB)
                       : format("%.1f MB", mb);
    if (seconds >= kMinRateSeconds && done > 0) {
      const double bytes_per_second = static_cast<double>(done) / seconds;
      rate = format("%.1f MB/s", bytes_per_second / kBytesPerMB);
      if (total > done) left = time_left(static_cast<double>(total - done) / bytes_per_second);
    }
  } else {
    amount = total > 0 ? format("%llu / %llu %s", static_cast<unsigned long long>(done),
                                static_cast<unsigned long long>(total), text->unit)
                       : format("%llu %s", static_cast<unsigned long long>(done), text->unit);
  }

  std::string head = text->name;
  head.append(static_cast<std::size_t>(kNameWidth) - head.size() + 1, ' ');
  // What does not fit goes: the bar first, then the time left, then the rate.
  std::string tail = join(join(join(percent, amount), rate), left);
  if (head.size() + tail.size() > visible) tail = join(join(percent, amount), rate);
  if (head.size() + tail.size() > visible) tail = join(percent, amount);
  const std::size_t frame = head.size() + tail.size() + 3;  // "[", "] "
  if (total > 0 && frame + kMinBarWidth <= visible) {
    const int width = static_cast<int>(std::min<std::size_t>(kMaxBarWidth, visible - frame));
    const int filled = static_cast<int>(fraction * width);
    const bool paint = color && filled > 0;
    std::string bar = "[";
    if (paint) bar += COLOR_GREEN;
    bar.append(static_cast<std::size_t>(filled), kBarDone);
    if (paint) bar += COLOR_RESET;
    bar.append(static_cast<std::size_t>(width - filled), kBarToDo);
    bar += "] ";
    return head + bar + tail;
  }
  std::string line = head + tail;
  if (line.size() > visible) line.resize(visible);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

ProgressClock &progress_steady_clock() {
  static SteadyClock *const clock = new SteadyClock;  // never destroyed, as the display
  return *clock;
}

void progress_display_start(int fd, bool color, ProgressClock *clock, int size_fd) {
  Display &d = display();
  std::lock_guard<std::mutex> control(d.control);
  if (d.thread != nullptr) return;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.stopping = false;
    g_ending.store(false);
    d.clock = clock != nullptr ? clock : &progress_steady_clock();
    d.fd = fd;
    d.size_fd = size_fd >= 0 ? size_fd : fd;
    d.color = color;
    d.shown = false;
    d.line.clear();
    d.phase = stage_progress::kIdle;
    d.phase_start = d.last_frame = d.clock->now();
    // A phase that runs already shows at once, however soon it ends.
    draw_locked(d);
  }
  // No thread (no memory, or the system refuses one): no bar, the run goes
  // on without it.
  bool started = false;
  try {
    d.thread = new std::thread(display_loop);
    started = true;
  } catch (const std::system_error &) {
  } catch (const std::bad_alloc &) {
  }
  if (!started) {
    const std::lock_guard<std::mutex> lock(d.mutex);
    erase_locked(d);  // the first frame, when one was drawn
    return;
  }
  setConsoleHook(console_hook);
}

void progress_display_stop() {
  Display &d = display();
  std::lock_guard<std::mutex> control(d.control);
  if (d.thread == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.stopping = true;
  }
  d.wake.notify_all();
  d.thread->join();
  delete d.thread;
  d.thread = nullptr;
  setConsoleHook(nullptr);
  std::lock_guard<std::mutex> lock(d.mutex);
  erase_locked(d);
  d.clock = nullptr;  // the clock given to start need not outlive the display
}

void progress_display_erase() {
  g_ending.store(true);
  const int fd = g_shown_fd.exchange(-1);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, kEraseLine, sizeof kEraseLine - 1);
  (void)n;
}
