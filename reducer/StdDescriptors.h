// The standard descriptors of every program: a program started with
// descriptor 0, 1 or 2 closed (as after ">&-") would be given that number by
// its first open, and its progress or errors would then be written into that
// file, or a child would read it as its input. Each program calls
// ensure_std_descriptors() first, before it opens anything.

#ifndef VERBAMILL_REDUCER_STDDESCRIPTORS_H_
#define VERBAMILL_REDUCER_STDDESCRIPTORS_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "FileIo.h"
#include "ProgramStatus.h"
#include "WorkFiles.h"

namespace stddesc {

inline constexpr const char *kNullDevice = "/dev/null";

// Which of descriptors 0, 1 and 2 were closed when the program started
// (ensure_std_descriptors records them).
inline bool &closed_at_start(int fd) {
  static bool closed[3] = {false, false, false};
  return closed[fd];
}

}  // namespace stddesc

// True when descriptor fd (0, 1 or 2) was closed when the program started
// and now stands on /dev/null: output the user asked for there goes
// nowhere, and a program reports it as a write error (EBADF), as a write
// to the closed descriptor would have failed.
inline bool std_closed_at_start(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && stddesc::closed_at_start(fd);
}

// Writes all len bytes of the program's own output (a listing, a result on
// standard output, a help text) to fd, as workfiles::write_full does.
// Output sent to a standard descriptor that was closed at start fails with
// EBADF: it would reach nobody. Returns 0, or -1 with errno set.
inline int write_output(int fd, const void *buf, std::size_t len) {
  if (std_closed_at_start(fd)) {
    errno = EBADF;
    return -1;
  }
  return workfiles::write_full(fd, buf, len);
}

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for
// reading, 1 and 2 for writing), in that order, so that each open lands on
// the lowest free number, the one being filled, and remembers which ones
// it opened (std_closed_at_start). The descriptors stay open across exec,
// for the children. The descriptors already open are left as they are.
// REQUIRES: called before the program opens any file or creates any pipe.
// When /dev/null cannot be opened the process ends at once with status
// kFailureStatus (ProgramStatus.h), after one line on standard error if that is open.
inline void ensure_std_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    int got;
    do {
      got = ::open(stddesc::kNullDevice, flags);
    } while (got < 0 && errno == EINTR);
    if (got == fd) {
      stddesc::closed_at_start(fd) = true;
      continue;
    }
    if (got >= 0) {  // not the free number: cannot happen with 0..fd-1 open
      ::close(got);
      errno = EBADF;
    }
    if (::fcntl(STDERR_FILENO, F_GETFD) >= 0) {
      constexpr char kPrefix[] = "ensure_std_descriptors: /dev/null: ";
      const char *const why = std::strerror(errno);
      (void)!::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
      (void)!::write(STDERR_FILENO, why, std::strlen(why));
      (void)!::write(STDERR_FILENO, "\n", 1);
    }
    _exit(kFailureStatus);
  }
}

#endif  // VERBAMILL_REDUCER_STDDESCRIPTORS_H_
