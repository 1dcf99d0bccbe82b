// Colours of VerbamillMPI's output, decided by the launcher's terminal.

#include "MpiConsole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MpiOutput.h"

namespace {

constexpr std::size_t kProcPathBytes = 64;
constexpr std::size_t kTargetBytes = 256;

// Paths of the terminal devices a launcher's output may be on.
constexpr const char *kTerminalPrefixes[] = {"/dev/pts/", "/dev/tty", "/dev/console"};

bool terminal_path(const char *target) {
  for (const char *prefix : kTerminalPrefixes) {
    if (std::strncmp(target, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

}  // namespace

bool process_fd_is_terminal(pid_t pid, int fd) {
  char link[kProcPathBytes];
  std::snprintf(link, sizeof link, "/proc/%ld/fd/%d", static_cast<long>(pid), fd);
  char target[kTargetBytes];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  // Only a terminal device is opened: opening a pipe or a FIFO, even to
  // look, could disturb the launcher's output.
  struct stat st;
  if (!terminal_path(target) || ::stat(target, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const int t = ::open(target, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (t < 0) return false;
  const bool tty = ::isatty(t) != 0;
  ::close(t);
  return tty;
}

bool output_colored(ColorWhen when, int fd) {
  return colors_for(when, fd, [](int out) {
    const pid_t parent = ::getppid();
    return (::isatty(out) != 0 || forwards_output_of(parent, out)) &&
           process_fd_is_terminal(parent, out);
  });
}
