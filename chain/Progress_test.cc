// Tests of chain/Progress: the bar's line for each phase and width, and the
// display on a pseudo-terminal: the bar appears while the counters advance,
// is erased at the end, is redrawn at most ten times a second, fits the
// terminal, keeps out of the stages' console lines, and nothing is written
// when the display never started.

#include "Progress.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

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
// Long enough for any frame to arrive on a loaded machine; a passing test
// never waits for it.
constexpr auto kPatience = std::chrono::seconds(20);

// Puts the stage counters back to idle at the end of a test.
class ScopedCounters {
 public:
  ScopedCounters() { stage_progress::begin(kIdle, 0); }
  ~ScopedCounters() { stage_progress::begin(kIdle, 0); }
  ScopedCounters(const ScopedCounters &) = delete;
  ScopedCounters &operator=(const ScopedCounters &) = delete;
};

// Stops the display at the end of a test, whatever happened in it.
class ScopedDisplay {
 public:
  ScopedDisplay(int fd, bool color) { progress_display_start(fd, color); }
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
 public:
  explicit Pty(int columns) {
    struct winsize ws = {};
    ws.ws_row = 24;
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
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(buf, static_cast<std::size_t>(n));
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

  // Waits until the output holds text; false when it does not come.
  bool wait_for(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Closes the terminal side and returns everything written to it.
  std::string finish() {
    if (slave_ >= 0) {
      ::close(slave_);
      slave_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;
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
  Pty pty(80);
  {
    ScopedDisplay display(pty.terminal(), true);
    // Two frame intervals, at least, in which only idle counters are seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(pty.finish(), "");
}

TEST(Progress, BarAppearsWhileTheCountersAdvanceAndIsErasedAtTheEnd) {
  ScopedCounters counters;
  Pty pty(100);
  {
    ScopedDisplay display(pty.terminal(), false);
    progress_display_start(pty.terminal(), false);  // a second start changes nothing
    stage_progress::begin(kShuffle, 1000);
    stage_progress::advance(250);
    ASSERT_TRUE(pty.wait_for("250 / 1000 records"));
    stage_progress::advance(500);
    ASSERT_TRUE(pty.wait_for("750 / 1000 records"));
    stage_progress::begin(kReduce, 4);
    stage_progress::advance(1);
    ASSERT_TRUE(pty.wait_for("1 / 4 reducers"));
  }
  const std::string out = pty.finish();
  const std::vector<std::string> frames = frames_of(out);
  ASSERT_GE(frames.size(), 4u) << out;
  EXPECT_EQ(frames[0], progress_line(kShuffle, 250, 1000, 0, 100, false)) << out;
  EXPECT_EQ(frames[frames.size() - 2], progress_line(kReduce, 1, 4, 0, 100, false)) << out;
  EXPECT_EQ(frames.back(), "") << out;
  EXPECT_TRUE(ends_with(out, kErase)) << out;
  EXPECT_EQ(count_of(out, "\n"), 0u) << out;
}

TEST(Progress, RedrawsAtMostTenTimesASecond) {
  ScopedCounters counters;
  Pty pty(100);
  constexpr int kSteps = 10000;
  double seconds = 0;
  {
    ScopedDisplay display(pty.terminal(), false);
    stage_progress::begin(kShuffle, kSteps);
    ASSERT_TRUE(pty.wait_for("0 / 10000 records"));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i) {
      stage_progress::advance(1);
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(pty.wait_for("10000 / 10000 records"));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const std::string out = pty.finish();
  // Every counter change drawn would be 10000 frames; ten a second gives
  // one per tenth of the time the changes took, and the first and the final
  // erasure besides.
  const std::size_t frames = count_of(out, " records");
  EXPECT_GE(frames, 2u) << out;
  EXPECT_LE(static_cast<double>(frames), seconds * 10 + 3) << seconds << " s: " << out;
}

TEST(Progress, FitsTheTerminalWidthAndTakesEightyColumnsWhenItIsUnknown) {
  for (const int columns : {0, 40, 120}) {
    ScopedCounters counters;
    Pty pty(columns);
    const int shown_columns = columns == 0 ? 80 : columns;
    const std::string expected = progress_line(kMerge, 5, 16, 0, shown_columns, true);
    {
      ScopedDisplay display(pty.terminal(), true);
      stage_progress::begin(kMerge, 16);
      stage_progress::advance(5);
      ASSERT_TRUE(pty.wait_for(expected)) << columns;
    }
    const std::vector<std::string> frames = frames_of(pty.finish());
    ASSERT_FALSE(frames.empty()) << columns;
    EXPECT_EQ(frames.front(), expected) << columns;
  }
}

TEST(Progress, ConsoleLinesOfTheStagesNeverMixWithTheBar) {
  ScopedCounters counters;
  Pty pty(100);
  ScopedConsole console(pty.terminal());
  constexpr int kLines = 200;
  {
    ScopedDisplay display(pty.terminal(), false);
    stage_progress::begin(kReduce, kLines);
    ASSERT_TRUE(pty.wait_for("reducers"));
    // A stage thread writes its console lines while the display draws.
    std::thread stage([] {
      for (int i = 0; i < kLines; ++i) {
        stage_progress::advance(1);
        char line[64];
        std::snprintf(line, sizeof line, "stage line %d\n", i);
        print(line);
      }
    });
    stage.join();
    ASSERT_TRUE(pty.wait_for("200 / 200 reducers"));
  }
  const std::string out = pty.finish();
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

}  // namespace
