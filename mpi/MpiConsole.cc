// Colours of VerbamillMPI's output and whether rank 0 draws its progress
// bar, decided by the launcher's terminal; the stage banners.

#include "MpiConsole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Errors.h"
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

// Prints the banner line formatted into Msg: a stage line in the stages'
// green, or a line of one rank in the colour of their per-file lines.
void show_banner(bool rank_line = false) {
  if (rank_line) {
    printMessage(Msg, COLOR_GREEN_L);
  } else {
    print(Msg);
  }
}

unsigned long long ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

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

void banner_map_start(int inputs, std::uint64_t bytes, int ranks) {
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tStart mapping %d input files (%llu bytes) on %d ranks.\n", inputs,
                ull(bytes), ranks);
  show_banner();
}

void banner_rank_mapped(int rank, const char *host, std::uint64_t words, std::uint64_t distinct,
                        std::uint64_t bytes, double seconds) {
  formatMessage(Msg, sizeof Msg,
                "\t\tRank_%d on %s mapped %llu words (%llu different) from %llu bytes in %.3f "
                "secs.\n",
                rank, host, ull(words), ull(distinct), ull(bytes), seconds);
  show_banner(true);
}

void banner_map_done(std::uint64_t words, int inputs, double seconds) {
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tMap Done. Mapped %llu words from %d input files in %.3f secs.\n",
                ull(words), inputs, seconds);
  show_banner();
}

void banner_exchanged(std::uint64_t records, int ranks, int rounds, double seconds) {
  formatMessage(Msg, sizeof Msg,
                "[Exchange Stage]\tExchanged %llu word counts among %d ranks in %d rounds in %.3f "
                "secs.\n",
                ull(records), ranks, rounds, seconds);
  show_banner();
}

void banner_reduced(std::uint64_t words, int ranks, double seconds) {
  formatMessage(Msg, sizeof Msg,
                "[Reduce Stage]\tSorted and reduced %llu different words on %d ranks in %.3f "
                "secs.\n",
                ull(words), ranks, seconds);
  show_banner();
}

void banner_result(std::uint64_t words, const std::string &label, double seconds,
                   double all_seconds) {
  formatMessage(Msg, sizeof Msg,
                "[Result Stage]\tWrote %llu different words to %s in %.3f secs (%.3f in all).\n",
                ull(words), label.c_str(), seconds, all_seconds);
  show_banner();
}
