// The seed programs' shared shell: error lines, the own-file refusal, the
// work directory's lock, partial files and the word tools' command lines.

#include "SeedShell.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Cleanup.h"
#include "FileIo.h"
#include "Paths.h"
#include "WorkFiles.h"

namespace {

// grep's name for its standard input, and another name of the file "-".
constexpr const char kDashInput[] = "-";
constexpr const char kDashInputAsFile[] = "./-";

// Writes each of parts to standard error, in order.
void say_parts(std::initializer_list<const char *> parts) {
  for (const char *part : parts) say(part);
}

}  // namespace

void say(const char *text) { (void)workfiles::write_full(STDERR_FILENO, text, std::strlen(text)); }

void say_line(const char *format, ...) {
  char buf[kSayLineBytes];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n <= 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  // vsnprintf returns the length the whole text needs, not what it stored. A 600-byte line gives n
  // = 600, so len becomes 511 and buf[510], the last stored character, turns into the newline; a
  // 511-byte line fits and is left alone.
  if (len >= sizeof buf) {
    len = sizeof buf - 1;
    buf[len - 1] = '\n';
  }
  (void)workfiles::write_full(STDERR_FILENO, buf, len);
}

void say_step_error(const char *step) {
  // Taken first, because formatting and writing the line may change errno.
  const int saved = errno;
  say_line("%s: %s\n", step, std::strerror(saved));
  errno = saved;
}

void say_program_line(const char *program, const char *text) {
  // Goes out as separate writes with no buffer, so nothing is cut, but another process's output
  // can land between the parts.
  say_parts({program, ": ", text, "\n"});
}

void say_usage(const char *program, const char *arguments) {
  say_parts({"Uso: ", program, " ", arguments, "\n"});
}

bool refuse_work_file_input(const char *program, std::span<const char *const> inputs,
                            std::span<const char *const> work_files) {
  // Inputs form the outer loop so that the earliest refused input is the one named, whatever its
  // place in work_files.
  for (const char *input : inputs) {
    for (const char *work : work_files) {
      if (!same_file(input, work)) continue;
      say_parts({program, ": refusing to read '", input, "': it is one of this run's work files (",
                 work, ")\n"});
      return true;
    }
  }
  return false;
}

int lock_work_dir_or_say(const char *program, int dir_fd, DirLockMode mode, const char *what,
                         const char *name) {
  char why[kDirLockLineBytes + PATH_MAX];
  if (dir_lock_or_say(dir_fd, mode, what, name, why, sizeof why) == 0) return 0;
  const int code = errno;
  // Not say_line: why can hold a path longer than that function's 512-byte buffer.
  say_program_line(program, why);
  errno = code;
  return -1;
}

void remove_leftover_partial(int dir_fd, const char *name) {
  struct stat st;
  // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass the S_ISREG test and be
  // removed.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(dir_fd, name, 0);
  }
}

int open_partial(int dir_fd, const char *name, int *slot) {
  const int fd = workfiles::openat_path(
      dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, workfiles::kFileMode);
  // Registered only after O_EXCL has proved the file new; otherwise cleanup could delete a file
  // that already stood under the name.
  if (fd >= 0) *slot = cleanup_add(dir_fd, name);
  return fd;
}

void discard_partial(int dir_fd, const char *name, int *slot) {
  const int saved = errno;
  ::unlinkat(dir_fd, name, 0);
  // Forgotten only after the unlink, so a signal between the two steps still finds the file
  // registered.
  cleanup_forget(*slot);
  *slot = -1;
  errno = saved;
}

void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

const char *tool_input_name(const char *input) {
  return std::strcmp(input, kDashInput) == 0 ? kDashInputAsFile : input;
}
