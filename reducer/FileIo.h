// Descriptor I/O of every program: opens, the loops that write a whole
// buffer and read a whole range, fsync, rename and removal, each retrying
// calls a signal interrupts. This is the project's one write loop and one
// read loop: every module that writes a buffer to a descriptor or reads a
// range of a file uses these. The calls go through the Env in place
// (Env.h).

#ifndef VERBAMILL_REDUCER_FILEIO_H_
#define VERBAMILL_REDUCER_FILEIO_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "Env.h"

namespace workfiles {

namespace io {

// One call each, through the Env in place (the kernel's call when there is
// none).
inline int open(const char *path, int flags, unsigned mode) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->open(path, flags, mode);
  return ::open(path, flags, mode);
}
inline int openat(int dir, const char *path, int flags, unsigned mode) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->openat(dir, path, flags, mode);
  return ::openat(dir, path, flags, mode);
}
inline int close(int fd) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->close(fd);
  return ::close(fd);
}
inline ssize_t read(int fd, void *buf, std::size_t len) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->read(fd, buf, len);
  return ::read(fd, buf, len);
}
inline ssize_t pread(int fd, void *buf, std::size_t len, off_t off) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->pread(fd, buf, len, off);
  return ::pread(fd, buf, len, off);
}
inline ssize_t write(int fd, const void *buf, std::size_t len) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->write(fd, buf, len);
  return ::write(fd, buf, len);
}
inline ssize_t pwrite(int fd, const void *buf, std::size_t len, off_t off) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->pwrite(fd, buf, len, off);
  return ::pwrite(fd, buf, len, off);
}
inline int fsync(int fd) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->fsync(fd);
  return ::fsync(fd);
}
inline int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->renameat(from_dir, from, to_dir, to);
  return ::renameat(from_dir, from, to_dir, to);
}
inline int unlinkat(int dir, const char *path, int flags) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->unlinkat(dir, path, flags);
  return ::unlinkat(dir, path, flags);
}
inline int fstatvfs(int fd, struct statvfs *out) {
  if (fileio::Env *const e = fileio::env_in_place()) return e->fstatvfs(fd, out);
  return ::fstatvfs(fd, out);
}

// Waits until fd can take a write (a non-blocking descriptor that was
// full: a pipe or terminal borrowed from another process may be one).
// Returns 0, or -1 with errno set.
inline int wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The write loop: write_at(p, n, done) writes up to n bytes at p of fd, the
// done bytes before them written already. Continues short writes, retries
// EINTR, waits while a non-blocking fd is full. Returns 0, or -1 with errno
// set by the write that failed (EIO for a write that made no progress: it
// never spins).
template <typename WriteAt>
int write_loop(int fd, const void *buf, std::size_t len, WriteAt write_at) {
  const char *p = static_cast<const char *>(buf);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = write_at(p + done, len - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd) == 0) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace io

// open(2) of path, repeated when a signal interrupts it. Returns the
// descriptor, or -1 with errno set.
inline int open_path(const char *path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = io::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat(2), repeated when a signal interrupts it.
inline int openat_path(int dir, const char *path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = io::openat(dir, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// close(2). Linux releases the descriptor whatever close returns, so an
// interrupted close is done and is never repeated (that could close a
// descriptor another thread has just been given). Returns 0, or -1 with
// errno for any other failure (an error of an earlier write, say).
inline int close_fd(int fd) {
  if (io::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

// Writes all len bytes of buf to fd, continuing short writes, retrying
// writes interrupted by a signal and waiting while a non-blocking fd is
// full. Returns 0, or -1 with errno set by the write that failed.
inline int write_full(int fd, const void *buf, std::size_t len) {
  return io::write_loop(fd, buf, len, [fd](const char *p, std::size_t n, std::size_t) {
    return io::write(fd, p, n);
  });
}

// Writes all len bytes of buf at offset off of fd, continuing short writes
// and retrying EINTR. Returns 0, or -1 with errno set.
inline int pwrite_full(int fd, const void *buf, std::size_t len, off_t off) {
  return io::write_loop(fd, buf, len, [fd, off](const char *p, std::size_t n, std::size_t done) {
    return io::pwrite(fd, p, n, off + static_cast<off_t>(done));
  });
}

// fsync(2) of fd, repeated when a signal interrupts it. Returns 0, or -1
// with errno set.
inline int fsync_retrying(int fd) {
  int rc;
  do {
    rc = io::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads up to len bytes, retrying reads interrupted by a signal. Returns what
// read(2) returns otherwise.
inline ssize_t read_some(int fd, void *buf, std::size_t len) {
  ssize_t n;
  do {
    n = io::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads up to len bytes at offset off, retrying EINTR. Returns what
// pread(2) returns otherwise.
inline ssize_t pread_some(int fd, void *buf, std::size_t len, off_t off) {
  ssize_t n;
  do {
    n = io::pread(fd, buf, len, off);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads len bytes at offset off, continuing short reads: fewer only at the
// end of the file. Returns the count, or -1 with errno set.
inline long pread_full(int fd, void *buf, std::size_t len, off_t off) {
  char *const p = static_cast<char *>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = pread_some(fd, p + got, len - got, off + static_cast<off_t>(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

// renameat(2), repeated when a signal interrupts it. Returns 0, or -1 with
// errno set.
inline int rename_at(int from_dir, const char *from, int to_dir, const char *to) {
  int rc;
  do {
    rc = io::renameat(from_dir, from, to_dir, to);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// unlinkat(2) of path in dir (flags as unlinkat takes them). Returns 0, or
// -1 with errno set.
inline int unlink_at(int dir, const char *path, int flags = 0) {
  return io::unlinkat(dir, path, flags);
}

// fstatvfs(3) of the file system of fd. Returns 0, or -1 with errno set.
inline int statvfs_of(int fd, struct statvfs *out) { return io::fstatvfs(fd, out); }

}  // namespace workfiles

#endif  // VERBAMILL_REDUCER_FILEIO_H_
