// Colours of VerbamillMPI's output and whether rank 0 draws its progress
// bar, decided by the launcher's terminal.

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

// The terminal descriptor fd of process pid is on, opened for reading
// (close-on-exec), or -1 when it is on none.
int open_process_terminal(pid_t pid, int fd) {
  char link[kProcPathBytes];
  std::snprintf(link, sizeof link, "/proc/%ld/fd/%d", static_cast<long>(pid), fd);
  char target[kTargetBytes];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return -1;
  target[n] = '\0';
  // Only a terminal device is opened: opening a pipe or a FIFO, even to
  // look, could disturb the launcher's output.
  struct stat st;
  if (!terminal_path(target) || ::stat(target, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  const int t = ::open(target, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (t < 0) return -1;
  if (::isatty(t) == 0) {
    ::close(t);
    return -1;
  }
  return t;
}

}  // namespace

bool process_fd_is_terminal(pid_t pid, int fd) {
  const int t = open_process_terminal(pid, fd);
  if (t < 0) return false;
  ::close(t);
  return true;
}

bool launcher_terminal(int fd) {
  const pid_t parent = ::getppid();
  return (::isatty(fd) != 0 || forwards_output_of(parent, fd)) &&
         process_fd_is_terminal(parent, fd);
}

int open_launcher_terminal(int fd) { return open_process_terminal(::getppid(), fd); }

bool output_colored(ColorWhen when, int fd) { return colors_for(when, fd, launcher_terminal); }

bool progress_bar_shown(bool quiet) {
  return !quiet && launcher_terminal(STDERR_FILENO) &&
         (::isatty(STDERR_FILENO) != 0 || launcher_passes_output_through());
}
