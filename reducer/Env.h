// The system calls under the programs' file I/O, as one replaceable
// object: every open, read, write, fsync, rename and removal of a work file
// or a result (FileIo.h) goes through the Env in place. Without one the
// calls go straight to the kernel; a test puts its own Env in place for a
// scope (ScopedEnv) to make chosen calls fail, or to see what a power cut
// would leave on disk.
//
// Each method is one system call, made once: it returns what the call
// returns, with errno set, and neither retries an interrupted call nor
// continues a short count (the loops of FileIo.h do). The cost of the seam
// is one atomic load per call when no Env is in place: one call per buffer,
// never per byte.
//
// Everything here is in the header, so that code built without the
// project's libraries (the chart module) shares the one write loop; such
// code always sees no Env in place.

#ifndef VERBAMILL_REDUCER_ENV_H_
#define VERBAMILL_REDUCER_ENV_H_

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace fileio {

// The file system as the programs use it.
class Env {
 public:
  virtual ~Env() = default;

  // open(2) and openat(2); mode is used with O_CREAT and O_TMPFILE.
  virtual int open(const char *path, int flags, unsigned mode) = 0;
  virtual int openat(int dir, const char *path, int flags, unsigned mode) = 0;
  // close(2).
  virtual int close(int fd) = 0;
  // read(2) and pread(2).
  virtual ssize_t read(int fd, void *buf, std::size_t len) = 0;
  virtual ssize_t pread(int fd, void *buf, std::size_t len, off_t off) = 0;
  // write(2) and pwrite(2).
  virtual ssize_t write(int fd, const void *buf, std::size_t len) = 0;
  virtual ssize_t pwrite(int fd, const void *buf, std::size_t len, off_t off) = 0;
  // fsync(2).
  virtual int fsync(int fd) = 0;
  // renameat(2).
  virtual int renameat(int from_dir, const char *from, int to_dir, const char *to) = 0;
  // unlinkat(2).
  virtual int unlinkat(int dir, const char *path, int flags) = 0;
  // fstatvfs(3).
  virtual int fstatvfs(int fd, struct statvfs *out) = 0;
};

// The kernel's calls themselves: what runs when no Env is in place, and
// what a test's Env passes the calls it lets through to.
class PosixEnv final : public Env {
 public:
  int open(const char *path, int flags, unsigned mode) override {
    return ::open(path, flags, mode);
  }
  int openat(int dir, const char *path, int flags, unsigned mode) override {
    return ::openat(dir, path, flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void *buf, std::size_t len) override { return ::read(fd, buf, len); }
  ssize_t pread(int fd, void *buf, std::size_t len, off_t off) override {
    return ::pread(fd, buf, len, off);
  }
  ssize_t write(int fd, const void *buf, std::size_t len) override { return ::write(fd, buf, len); }
  ssize_t pwrite(int fd, const void *buf, std::size_t len, off_t off) override {
    return ::pwrite(fd, buf, len, off);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int renameat(int from_dir, const char *from, int to_dir, const char *to) override {
    return ::renameat(from_dir, from, to_dir, to);
  }
  int unlinkat(int dir, const char *path, int flags) override {
    return ::unlinkat(dir, path, flags);
  }
  int fstatvfs(int fd, struct statvfs *out) override { return ::fstatvfs(fd, out); }
};

// The one PosixEnv of the process.
inline PosixEnv *posix_env() {
  static PosixEnv env;
  return &env;
}

namespace detail {

// The Env in place; nullptr: the kernel's calls, made directly.
inline std::atomic<Env *> g_env{nullptr};

}  // namespace detail

// The Env in place, or nullptr when the calls go straight to the kernel.
// Safe in a signal handler (a lock-free load).
inline Env *env_in_place() { return detail::g_env.load(std::memory_order_acquire); }

// The Env the calls go to: the one in place, else posix_env().
inline Env *current_env() {
  Env *const env = env_in_place();
  return env != nullptr ? env : posix_env();
}

// Puts env in place for the life of this object and then restores what was
// in place before. For tests: the Env is process-wide, so a scope that
// starts threads must outlive them.
// REQUIRES: env outlives this object; scopes nest (are destroyed in the
// reverse order of their construction).
class ScopedEnv {
 public:
  explicit ScopedEnv(Env *env) : previous_(detail::g_env.exchange(env)) {}
  ~ScopedEnv() { detail::g_env.store(previous_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  Env *const previous_;
};

}  // namespace fileio

#endif  // VERBAMILL_REDUCER_ENV_H_
