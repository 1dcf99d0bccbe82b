// Tests of chain/Progress: the bar's line for each phase and width, and the
// display on a pseudo-terminal: the bar appears while the counters advance,
// is erased at the end, is redrawn at most ten times a second, fits the
// terminal, takes the map rate from its clock, keeps out of the stages'
// console lines, is erased by the signal handlers' erase only while it is
// shown, and nothing is written when the display never started. The display
// runs on a clock that the tests move themselves, so every frame comes
// exactly when a test says.

#include "Progress.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Errors.h"
#include "StageProgress.h"
#include "test_support.h"

namespace {

using stage_progress::kIdle;
using stage_progress::kMap;
using stage_progress::kMerge;
using stage_progress::kReduce;
using stage_progress::kShuffle;

constexpr const char kErase[] = "\r\033[K";
constexpr auto kFrame = kProgressFrameInterval;
constexpr auto kHalfFrame = kProgressFrameInterval / 2;
// Long enough for the display thread to come back to its wait on a loaded
// machine; a passing test never waits for it.
constexpr auto kPatience = std::chrono::seconds(20);

// A display clock that stands still until the test moves it. The display
// thread waits on it for its next frame; advance() moves the time and
// returns once that thread has drawn what came due and waits again.
class ManualClock final : public ProgressClock {
 public:
  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  void wait_until(std::unique_lock<std::mutex> *display_lock, std::condition_variable *wake,
                  TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      display_mutex_ = display_lock->mutex();
      display_wake_ = wake;
      deadline_ = deadline;
      waiting_ = true;
    }
    settled_.notify_all();
    // Woken by advance() or by the display's stop.
    wake->wait(*display_lock);
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = false;
  }

  // Waits until the display thread waits for a frame that is still to come.
  // REQUIRES: the display runs on this clock.
  void settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!settled_.wait_for(lock, kPatience, [this] { return waiting_ && deadline_ > now_; })) {
      ADD_FAILURE() << "the display thread did not come back to its wait";
    }
  }

  // Moves the time on by step, wakes the display thread and waits until it
  // has drawn the frame that came due, if one did.
  // REQUIRES: the display runs on this clock.
  void advance(std::chrono::milliseconds step) {
    std::mutex *display_mutex = nullptr;
    std::condition_variable *wake = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += step;
      display_mutex = display_mutex_;
      wake = display_wake_;
    }
    if (wake != nullptr) {
      // The display thread holds its mutex until it waits: it either sees
      // the new time or is waiting when woken here.
      std::lock_guard<std::mutex> lock(*display_mutex);
      wake->notify_all();
    }
    settle();
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable settled_;
  TimePoint now_{};
  TimePoint deadline_{};
  bool waiting_ = false;
  std::mutex *display_mutex_ = nullptr;
  std::condition_variable *display_wake_ = nullptr;
};

// Puts the stage counters back to idle at the end of a test.
class ScopedCounters {
 public:
  ScopedCounters() { stage_progress::begin(kIdle, 0); }
  ~ScopedCounters() { stage_progress::begin(kIdle, 0); }
  ScopedCounters(const ScopedCounters &) = delete;
  ScopedCounters &operator=(const ScopedCounters &) = delete;
};

// Starts the display on clock (its first frame drawn) and stops it at the
// end of a test, whatever happened in it.
class ScopedDisplay {
 public:
  ScopedDisplay(int fd, bool color, ManualClock *clock) {
    progress_display_start(fd, color, clock);
    clock->settle();
  }
  ~ScopedDisplay() { progress_display_stop(); }
  ScopedDisplay(const ScopedDisplay &) = delete;
  ScopedDisplay &operator=(const ScopedDisplay &) = delete;
};

// Sends the console's lines to fd without colours for the test, and puts
// the default console (standard output, in colour) back at the end.
class ScopedConsole {
 public:
  explicit ScopedConsole(int fd) { setConsole(fd, true, false); }
  ~ScopedConsole() { setConsole(STDOUT_FILENO, true, true); }
  ScopedConsole(const ScopedConsole &) = delete;
  ScopedConsole &operator=(const ScopedConsole &) = delete;
};

// A pseudo-terminal in raw mode (bytes arrive as written) of the given
// width, whose output a thread collects.
class Pty {
  // Written last by finish(): once it has arrived, so has everything before
  // it. Bytes still on their way when the terminal side closes can be lost.
  static constexpr const char kEndMark[] = "\x01end of the output\x01";

 public:
  explicit Pty(int columns) {
    struct winsize ws = {};
    ws.ws_row = vmtest::kTerminalRows;
    ws.ws_col = static_cast<unsigned short>(columns);
    struct termios raw = {};
    cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, nullptr, &raw, &ws) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the terminal side is closed and drained
        {
          std::lock_guard<std::mutex> lock(mutex_);
          bytes_.append(buf, static_cast<std::size_t>(n));
        }
        arrived_.notify_all();
      }
    });
  }
  ~Pty() {
    finish();
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  // The terminal side, where the display writes.
  int terminal() const { return slave_; }

  // Writes text to the terminal side, as another writer on the terminal
  // would: a mark between the display's writes.
  void mark(const std::string &text) const {
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(slave_, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "write to the terminal: " << std::strerror(errno);
      at += static_cast<std::size_t>(n);
    }
  }

  // Closes the terminal side and returns everything written to it.
  // REQUIRES: nothing writes to the terminal any more.
  std::string finish() {
    if (slave_ >= 0) {
      mark(kEndMark);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, kPatience,
                               [this] { return bytes_.find(kEndMark) != std::string::npos; })) {
          ADD_FAILURE() << "the terminal's output did not arrive";
        }
      }
      ::close(slave_);
      slave_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t end = bytes_.find(kEndMark);
    if (end != std::string::npos) bytes_.erase(end);
    return bytes_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // guards bytes_
  std::condition_variable arrived_;
  std::string bytes_;
};

// The frames of a display's output: the text after each "\r" up to the
// erase sequence that ends it (erasures give empty frames).
std::vector<std::string> frames_of(const std::string &out) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while ((at = out.find('\r', at)) != std::string::npos) {
    const std::size_t end = out.find("\033[K", at);
    if (end == std::string::npos) break;
    frames.push_back(out.substr(at + 1, end - at - 1));
    at = end;
  }
  return frames;
}

// What the display writes to show line.
std::string drawn(const std::string &line) { return "\r" + line + "\033[K"; }

std::size_t count_of(const std::string &text, const std::string &piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(Progress, LineShowsEachPhaseWithItsUnits) {
  static const struct {
    int phase;
    std::uint64_t done, total;
    double seconds;
    int columns;
    std::string line;
  } cases[] = {
      {kMap, 500000, 1000000, 0.5, 80,
       "map     [##############...............]  50%  0.5 / 1.0 MB  1.0 MB/s  0:01 left"},
      {kMap, 30000000, 90000000, 2.0, 100,
       "map     [###############...............................]  33%  "
       "30.0 / 90.0 MB  15.0 MB/s  0:04 left"},
      {kMap, 3200000, 0, 0.5, 80, "map     3.2 MB  6.4 MB/s"},
      {kMap, 3200000, 0, 0.1, 80, "map     3.2 MB"},  // too early for a rate
      {kMap, 0, 1000000, 1.0, 60, "map     [..............................]   0%  0.0 / 1.0 MB"},
      {kMap, 1000, 10000000000, 1.0, 90,
       "map     [...............................]   0%  0.0 / 10000.0 MB  0.0 MB/s  99:59:59 "
       "left"},
      {kMap, 1000000, 8200000000, 1.0, 90,
       "map     [.................................]   0%  1.0 / 8200.0 MB  1.0 MB/s  2:16:39 "
       "left"},
      {kShuffle, 250, 1000, 3.0, 60, "shuffle [######..................]  25%  250 / 1000 records"},
      {kShuffle, 1200, 1000, 3.0, 60,
       "shuffle [#######################] 100%  1200 / 1000 records"},
      {kShuffle, 77, 0, 3.0, 60, "shuffle 77 records"},
      {kMerge, 3, 8, 1.0, 50, "merge   [######............]  37%  3 / 8 reducers"},
      {kReduce, 8, 8, 1.0, 50, "reduce  [##################] 100%  8 / 8 reducers"},
      {kIdle, 5, 10, 1.0, 80, ""},
      {99, 5, 10, 1.0, 80, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(progress_line(c.phase, c.done, c.total, c.seconds, c.columns, false), c.line)
        << c.phase << " " << c.done << "/" << c.total << " at " << c.columns;
  }
}

TEST(Progress, LineDropsTheBarThenTheTimeLeftThenTheRateAndNeverWraps) {
  static const struct {
    int columns;
    std::string line;
  } cases[] = {
      {70, "map     [########..........]  45%  4.5 / 10.0 MB  4.5 MB/s  0:01 left"},
      {60, "map      45%  4.5 / 10.0 MB  4.5 MB/s  0:01 left"},
      {45, "map      45%  4.5 / 10.0 MB  4.5 MB/s"},
      {35, "map      45%  4.5 / 10.0 MB"},
      {20, "map      45%  4.5 /"},
      {2, "m"},
      {1, ""},
      {0, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(progress_line(kMap, 4500000, 10000000, 1.0, c.columns, false), c.line) << c.columns;
  }
  for (int columns = 0; columns <= 200; ++columns) {
    for (const int phase : {kMap, kShuffle, kMerge, kReduce}) {
      const std::string line = progress_line(phase, 123456789, 987654321, 2.5, columns, false);
      EXPECT_LE(line.size(), static_cast<std::size_t>(std::max(0, columns - 1)))
          << phase << " at " << columns;
    }
  }
}

TEST(Progress, ColourWrapsTheDonePartOfTheBarOnlyWhenThereIsOne) {
  const std::string plain = progress_line(kShuffle, 250, 1000, 1.0, 60, false);
  const std::string coloured = progress_line(kShuffle, 250, 1000, 1.0, 60, true);
  EXPECT_EQ(coloured, "shuffle [" + std::string(COLOR_GREEN) + "######" + COLOR_RESET +
                          "..................]  25%  250 / 1000 records");
  EXPECT_EQ(plain, "shuffle [######..................]  25%  250 / 1000 records");
  EXPECT_EQ(progress_line(kShuffle, 0, 1000, 1.0, 60, true),
            "shuffle [..........................]   0%  0 / 1000 records");
}

TEST(Progress, NothingIsWrittenWhenTheDisplayNeverStarted) {
  ScopedCounters counters;
  Pty pty(80);
  stage_progress::begin(kMap, 1000);
  stage_progress::advance(500);
  progress_display_stop();
  progress_display_stop();
  EXPECT_EQ(pty.finish(), "");
}

TEST(Progress, NothingIsWrittenWhileNoStageRuns) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(80);
  {
    ScopedDisplay display(pty.terminal(), true, &clock);
    // Frames in which only idle counters are seen.
    for (int i = 0; i < 3; ++i) clock.advance(kFrame);
  }
  EXPECT_EQ(pty.finish(), "");
}

// A phase that runs when the display starts shows at once, before any
// frame of the display's clock: a stage that ends sooner is seen too.
TEST(Progress, APhaseRunningAtTheStartIsDrawnBeforeTheStartReturns) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  stage_progress::begin(kMap, 4'000'000);
  stage_progress::advance(1'000'000);
  progress_display_start(pty.terminal(), false, &clock);
  pty.mark("|");  // before the display's thread had a frame of its own
  progress_display_stop();
  const std::string out = pty.finish();
  const std::string bar = drawn(progress_line(kMap, 1'000'000, 4'000'000, 0, 100, false));
  EXPECT_EQ(out.substr(0, out.find('|') + 1), bar + "|") << out;
  EXPECT_TRUE(ends_with(out, kErase)) << out;
}

// The bar fits the terminal it is told to measure, not the descriptor it is
// written to (a pipe that a launcher copies to that terminal).
TEST(Progress, TheBarFitsTheTerminalItIsGivenToMeasure) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  Pty narrow(40);
  {
    progress_display_start(pty.terminal(), false, &clock, narrow.terminal());
    clock.settle();
    stage_progress::begin(kShuffle, 1000);
    stage_progress::advance(250);
    clock.advance(kFrame);
    progress_display_stop();
  }
  const std::string out = pty.finish();
  EXPECT_EQ(narrow.finish(), "");
  EXPECT_NE(out.find(drawn(progress_line(kShuffle, 250, 1000, 0, 40, false))), std::string::npos)
      << out;
}

TEST(Progress, BarAppearsWhileTheCountersAdvanceAndIsErasedAtTheEnd) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  {
    ScopedDisplay display(pty.terminal(), false, &clock);
    progress_display_start(pty.terminal(), false, &clock);  // a second start changes nothing
    stage_progress::begin(kShuffle, 1000);
    stage_progress::advance(250);
    clock.advance(kFrame);
    stage_progress::advance(500);
    clock.advance(kFrame);
    stage_progress::begin(kReduce, 4);
    stage_progress::advance(1);
    clock.advance(kFrame);
  }
  const std::string out = pty.finish();
  const std::vector<std::string> want = {
      progress_line(kShuffle, 250, 1000, 0, 100, false),
      progress_line(kShuffle, 750, 1000, 0, 100, false),
      progress_line(kReduce, 1, 4, 0, 100, false),
      "",
  };
  EXPECT_EQ(frames_of(out), want) << out;
  EXPECT_TRUE(ends_with(out, kErase)) << out;
  EXPECT_EQ(count_of(out, "\n"), 0u) << out;
}

TEST(Progress, RedrawsAtMostTenTimesASecond) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  constexpr int kSteps = 10000;
  constexpr int kStepsPerTick = 100;
  constexpr auto kTick = std::chrono::milliseconds(10);
  static_assert(kFrame % kTick == std::chrono::milliseconds::zero());
  constexpr int kTicksPerFrame = static_cast<int>(kFrame / kTick);
  {
    ScopedDisplay display(pty.terminal(), false, &clock);
    stage_progress::begin(kShuffle, kSteps);
    clock.advance(kFrame);
    // The counters change at every step and the time moves in ticks of a
    // tenth of a frame: every change drawn would be 10000 frames.
    for (int i = 1; i <= kSteps; ++i) {
      stage_progress::advance(1);
      if (i % kStepsPerTick == 0) clock.advance(kTick);
    }
  }
  const std::string out = pty.finish();
  const double seconds = std::chrono::duration<double>(kSteps / kStepsPerTick * kTick).count();
  // Ten a second gives one per tenth of the time the changes took, and the
  // first and the final erasure besides.
  const std::size_t frames = count_of(out, " records");
  EXPECT_GE(frames, 2u) << out;
  EXPECT_LE(static_cast<double>(frames), seconds * 10 + 3) << seconds << " s: " << out;
  // Exactly one frame at each frame interval: what the counters show then.
  std::vector<std::string> want;
  for (int done = 0; done <= kSteps; done += kStepsPerTick * kTicksPerFrame) {
    want.push_back(
        progress_line(kShuffle, static_cast<std::uint64_t>(done), kSteps, 0, 100, false));
  }
  want.emplace_back();
  EXPECT_EQ(frames_of(out), want) << out;
}

TEST(Progress, FitsTheTerminalWidthAndTakesEightyColumnsWhenItIsUnknown) {
  for (const int columns : {0, 40, 120}) {
    ScopedCounters counters;
    ManualClock clock;
    Pty pty(columns);
    const int shown_columns = columns == 0 ? 80 : columns;
    {
      ScopedDisplay display(pty.terminal(), true, &clock);
      stage_progress::begin(kMerge, 16);
      stage_progress::advance(5);
      clock.advance(kFrame);
    }
    const std::vector<std::string> want = {progress_line(kMerge, 5, 16, 0, shown_columns, true),
                                           ""};
    EXPECT_EQ(frames_of(pty.finish()), want) << columns;
  }
}

TEST(Progress, MapRateAndTimeLeftRunOnTheDisplaysClockFromThePhasesFirstFrame) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  constexpr std::uint64_t kTotal = 10'000'000;
  {
    ScopedDisplay display(pty.terminal(), false, &clock);
    stage_progress::begin(kMap, kTotal);
    clock.advance(kFrame);  // the phase's first frame: its time starts here
    stage_progress::advance(4'500'000);
    clock.advance(std::chrono::seconds(1));
    stage_progress::begin(kShuffle, 10);
    clock.advance(kFrame);
    stage_progress::begin(kMap, kTotal);  // a phase of its own: its time starts again
    stage_progress::advance(2'000'000);
    clock.advance(kFrame);
    clock.advance(std::chrono::milliseconds(400));
  }
  const std::vector<std::string> want = {
      progress_line(kMap, 0, kTotal, 0, 100, false),
      progress_line(kMap, 4'500'000, kTotal, 1.0, 100, false),  // 4.5 MB/s, 0:01 left
      progress_line(kShuffle, 0, 10, 0, 100, false),
      progress_line(kMap, 2'000'000, kTotal, 0, 100, false),    // too early for a rate
      progress_line(kMap, 2'000'000, kTotal, 0.4, 100, false),  // 5.0 MB/s, 0:02 left
      "",
  };
  EXPECT_EQ(frames_of(pty.finish()), want);
  EXPECT_NE(want[1].find("4.5 MB/s  0:01 left"), std::string::npos) << want[1];
  EXPECT_NE(want[4].find("5.0 MB/s  0:02 left"), std::string::npos) << want[4];
}

TEST(Progress, AConsoleLineTakesTheBarAwayAndItComesBackOnceItsLastFrameIsAnIntervalOld) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  ScopedConsole console(pty.terminal());
  const auto bar = [](std::uint64_t done) {
    return drawn(progress_line(kReduce, done, 3, 0, 100, false));
  };
  {
    ScopedDisplay display(pty.terminal(), false, &clock);
    stage_progress::begin(kReduce, 3);
    stage_progress::advance(1);
    clock.advance(kFrame);  // the bar
    print("first\n");       // the bar is a moment old: not drawn after the line
    clock.advance(kHalfFrame);
    stage_progress::advance(1);
    print("second\n");                   // no bar to erase, and still too early to draw one
    clock.advance(kHalfFrame);           // the display thread's frame
    clock.advance(kFrame + kHalfFrame);  // a frame with nothing new: nothing drawn
    print("third\n");                    // the last frame is older than an interval
  }
  EXPECT_EQ(pty.finish(), bar(1) + kErase + "first\n" + "second\n" + bar(2) + kErase + "third\n" +
                              bar(2) + kErase);
}

TEST(Progress, ConsoleLinesOfTheStagesNeverMixWithTheBar) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  ScopedConsole console(pty.terminal());
  constexpr int kLines = 200;
  {
    ScopedDisplay display(pty.terminal(), false, &clock);
    stage_progress::begin(kReduce, kLines);
    clock.advance(kFrame);
    // A stage thread writes its console lines while frames come due.
    std::thread stage([] {
      for (int i = 0; i < kLines; ++i) {
        stage_progress::advance(1);
        char line[64];
        std::snprintf(line, sizeof line, "stage line %d\n", i);
        print(line);
      }
    });
    for (int i = 0; i < kLines; ++i) clock.advance(kFrame);
    stage.join();
    clock.advance(kFrame);
  }
  const std::string out = pty.finish();
  EXPECT_NE(out.find(progress_line(kReduce, kLines, kLines, 0, 100, false)), std::string::npos)
      << out;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "stage line " + std::to_string(i) + "\n";
    const std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    // The line starts on an empty terminal line: right after an erasure or
    // after the previous console line.
    const bool after_erase = at >= 3 && out.compare(at - 3, 3, "\033[K") == 0;
    const bool after_line = at >= 1 && out[at - 1] == '\n';
    EXPECT_TRUE(after_erase || after_line) << line << out.substr(at > 40 ? at - 40 : 0, 80);
  }
  for (const std::string &frame : frames_of(out)) {
    EXPECT_EQ(frame.find("stage line"), std::string::npos) << frame;
  }
  EXPECT_TRUE(ends_with(out, kErase) || ends_with(out, "\n")) << out.substr(out.size() - 80);
}

// progress_display_erase(), what a signal handler calls before the process
// ends: it takes a shown bar off the terminal itself, once.
TEST(ProgressErase, TakesTheShownBarOffTheTerminalOnce) {
  ScopedCounters counters;
  ManualClock clock;
  Pty pty(100);
  const std::string bar = drawn(progress_line(kShuffle, 250, 1000, 0, 100, false));
  {
    ScopedDisplay display(pty.terminal(), false, &clock);
    stage_progress::begin(kShuffle, 1000);
    stage_progress::advance(250);
    clock.advance(kFrame);
    progress_display_erase();
    progress_display_erase();  // the bar is off the terminal already
    pty.mark("|");
  }
  const std::string out = pty.finish();
  EXPECT_EQ(out.substr(0, out.find('|') + 1), bar + kErase + "|") << out;
}

TEST(ProgressErase, WritesNothingWhenNoBarIsShown) {
  // Each case leaves the display in a state without a bar; what it wrote
  // before the erase is shown.
  const auto start = [](int fd, ManualClock *clock) {
    progress_display_start(fd, false, clock);
    clock->settle();
  };
  const auto show_bar = [start](int fd, ManualClock *clock) {
    start(fd, clock);
    stage_progress::begin(kShuffle, 1000);
    stage_progress::advance(250);
    clock->advance(kFrame);
  };
  const std::string bar = drawn(progress_line(kShuffle, 250, 1000, 0, 100, false));
  const struct {
    const char *label;
    std::function<void(int fd, ManualClock *clock)> before;
    std::string shown;
  } cases[] = {
      {"never started", [](int, ManualClock *) {}, ""},
      {"no stage running",
       [start](int fd, ManualClock *clock) {
         start(fd, clock);
         clock->advance(kFrame);
       },
       ""},
      {"the counters went idle",
       [show_bar](int fd, ManualClock *clock) {
         show_bar(fd, clock);
         stage_progress::end();
         clock->advance(kFrame);
       },
       bar + kErase},
      {"a console line took the bar away",
       [show_bar](int fd, ManualClock *clock) {
         ScopedConsole console(fd);
         show_bar(fd, clock);
         print("line\n");
       },
       bar + kErase + "line\n"},
      {"the display stopped",
       [show_bar](int fd, ManualClock *clock) {
         show_bar(fd, clock);
         progress_display_stop();
       },
       bar + kErase},
  };
  for (const auto &c : cases) {
    ScopedCounters counters;
    ManualClock clock;
    Pty pty(100);
    {
      c.before(pty.terminal(), &clock);
      progress_display_erase();
      pty.mark("|");
      progress_display_stop();
    }
    EXPECT_EQ(pty.finish(), c.shown + "|") << c.label;
  }
}

TEST(ProgressClock, TheProgramsClockIsTheSteadyClock) {
  ProgressClock &clock = progress_steady_clock();
  EXPECT_EQ(&progress_steady_clock(), &clock);
  const auto before = std::chrono::steady_clock::now();
  const ProgressClock::TimePoint now = clock.now();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // A deadline that has passed: the wait returns, unwoken, with the lock.
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock<std::mutex> lock(mutex);
  clock.wait_until(&lock, &wake, before);
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
