// Console of the reducer program: coloured progress messages on standard
// output and the fatal-error path on standard error.

#include "Errors.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

char MsgError[kMsgErrorBytes];
char MsgDebug[kMsgDebugBytes];
char Msg[kMsgBytes];

const char *const COLOR_BLACK = "\033[0;30m";
const char *const COLOR_RED = "\033[0;31m";
const char *const COLOR_RED_B = "\033[1;31m";
const char *const COLOR_GREEN = "\033[0;32m";
const char *const COLOR_GREEN_B = "\033[1;32m";
const char *const COLOR_GREEN_D = "\033[0;42m";
const char *const COLOR_GREEN_L = "\033[0;92m";
const char *const COLOR_YELLOW = "\033[0;33m";
const char *const COLOR_YELLOW_B = "\033[1;33m";
const char *const COLOR_BLUE = "\033[0;34m";
const char *const COLOR_BLUE_B = "\033[1;34m";
const char *const COLOR_MAGENTA = "\033[0;35m";
const char *const COLOR_CYAN = "\033[0;36m";
const char *const COLOR_CYAN_B = "\033[1;36m";
const char *const COLOR_RESET = "\033[0m";

namespace {

constexpr int kConsoleChars = kConsoleLineBytes - 1;

// Console settings (setConsole) and the display hook (setConsoleHook).
int console_fd = STDOUT_FILENO;
bool console_enabled = true;
bool console_color = true;
bool error_color = true;
void (*console_hook)(bool before) = nullptr;
int summed_above = kEachFileLine;  // setSummedFileLines
std::atomic<int> console_failure{0};

// Writes a console line; a failed or short write is remembered.
void console_write(int fd, const char *line, int len) {
  const ssize_t n = ::write(fd, line, static_cast<std::size_t>(len));
  if (n == len) return;
  int expected = 0;
  console_failure.compare_exchange_strong(expected, n < 0 && errno != 0 ? errno : EIO);
}

const char *shown(const char *color, bool on = console_color) { return on ? color : ""; }

void hook(bool before) {
  if (console_hook != nullptr) console_hook(before);
}

// Appends at most room bytes of msg to line at *len. When msg is longer, it
// is cut so that a final newline of msg survives the cut.
void append_cut(char *line, int *len, const char *msg, int room) {
  if (room <= 0) return;
  const std::size_t n = std::strlen(msg);
  if (n <= static_cast<std::size_t>(room)) {
    std::memcpy(line + *len, msg, n);
    *len += static_cast<int>(n);
    return;
  }
  const bool newline = n > 0 && msg[n - 1] == '\n';
  const int keep = newline ? room - 1 : room;
  std::memcpy(line + *len, msg, static_cast<std::size_t>(keep));
  *len += keep;
  if (newline) line[(*len)++] = '\n';
}

void append(char *line, int *len, const char *text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(line + *len, text, n);
  *len += static_cast<int>(n);
}

// Builds the failure line "<msg>: <text>" of Error in line (kConsoleLineBytes
// bytes), in bold red unless Error's lines are plain, and returns its
// length. The colour, separator, error text, reset and newline always fit;
// the message gets what is left of the line.
int error_line(char *line, const char *msg, const char *text) {
  constexpr const char *kSeparator = ": ";
  int len = 0;
  const char *const open = shown(COLOR_RED_B, error_color);
  const char *const reset = shown(COLOR_RESET, error_color);
  const int frame =
      static_cast<int>(std::strlen(open) + std::strlen(kSeparator) + std::strlen(reset) + 1);
  const int text_len = std::min(static_cast<int>(std::strlen(text)), kConsoleChars - frame);
  append(line, &len, open);
  append_cut(line, &len, msg, kConsoleChars - frame - text_len);
  append(line, &len, kSeparator);
  std::memcpy(line + len, text, static_cast<std::size_t>(text_len));
  len += text_len;
  append(line, &len, reset);
  line[len++] = '\n';
  return len;
}

}  // namespace

int formatMessage(char *buf, std::size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = format_cut(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

void raiseFailure(const StageFailure &f) {
  errno = f.code;
  Error(f.msg);
}

void setConsole(int fd, bool enabled, bool color) {
  console_fd = fd;
  console_enabled = enabled;
  console_color = color;
  error_color = color;
}

void setErrorColor(bool color) { error_color = color; }

void setSummedFileLines(int most) { summed_above = most; }

void fileLineSumBegin(FileLineSum *sum, int nfiles) {
  *sum = FileLineSum{};
  sum->on = nfiles > summed_above;
}

bool fileLineSumAdd(FileLineSum *sum, long long count) {
  if (!sum->on) return false;
  sum->count += count;
  ++sum->files;
  return true;
}

void setConsoleHook(void (*hook_fn)(bool before)) { console_hook = hook_fn; }

int consoleFailure() { return console_failure.load(); }

void printMessage(const char *msg, const char *color) {
  if (!console_enabled) return;
  char line[kConsoleLineBytes];
  int len = 0;
  const char *const open = shown(color);
  const char *const reset = shown(COLOR_RESET);
  const int frame = static_cast<int>(std::strlen(open) + std::strlen(reset));
  append(line, &len, open);
  append_cut(line, &len, msg, kConsoleChars - frame);
  append(line, &len, reset);
  line[len] = '\0';
  hook(true);
  console_write(console_fd, line, len);
  ::fsync(console_fd);
  hook(false);
}

void print(const char *msg) {
  printMessage(msg, COLOR_GREEN);
  if (console_enabled) ::fsync(console_fd);
}

void printDebug(const char *msg) {
  printMessage(msg, COLOR_YELLOW_B);
  if (console_enabled) ::fsync(console_fd);
}

void printFailure(const Status &s) {
  char line[kConsoleLineBytes];
  const int len = error_line(line, s.message(), std::strerror(s.code));
  hook(true);
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, line, static_cast<std::size_t>(len));
  hook(false);
}

void Error(const char *msg) {
  // One failure reports and ends the process; a second thread failing at
  // the same time waits here for good.
  static std::mutex once;
  once.lock();
  char line[kConsoleLineBytes];
  const int len = error_line(line, msg, std::strerror(errno));
  const int saved = errno;
  hook(true);
  errno = saved;
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, line, static_cast<std::size_t>(len));
  // The code is read again after the write, as the status of the process.
  // A code whose low byte is 0 would read as success, so it becomes 1.
  const int code = errno;
  std::exit((code & 0xFF) != 0 ? code : 1);
}
