// The tests' Env: faults injected by kind and count, and the power cut.

#include "FaultEnv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace fileio {

namespace {

// Each call made through the Env takes the same path: step() counts it and may cut the power,
// judge() decides whether the fault hits it, and it then reaches posix_env() whole or halved, or
// gives -1 with the fault's errno. Opens record each descriptor's name in paths_, where judge()
// finds it for later calls on that descriptor. Once cut_power_at() has been given 0 or more,
// writes and fsyncs also keep watched_ current, and cut_power() restores files from it. mutex_
// guards both maps, and the counters are atomics in a shared mapping.
constexpr int kFirstFileFd = 3;  // 0, 1 and 2 are the console
constexpr std::size_t kCopyBytes = 65536;

bool holds(const char *path, const std::string &text) {
  return path != nullptr && std::strstr(path, text.c_str()) != nullptr;
}

// Every byte of the file open on fd (by position, from 0).
std::string content_of(int fd) {
  std::string bytes;
  char buf[kCopyBytes];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return bytes;
}

}  // namespace

const char *call_kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::kOpen:
      return "open";
    case CallKind::kRead:
      return "read";
    case CallKind::kWrite:
      return "write";
    case CallKind::kFsync:
      return "fsync";
    case CallKind::kClose:
      return "close";
    case CallKind::kRename:
      return "rename";
    case CallKind::kUnlink:
      return "unlink";
    case CallKind::kStatvfs:
      return "statvfs";
  }
  return "?";
}

bool call_kind_named(const char *name, CallKind *kind) {
  // A new kind has to be listed here as well as in the switch above, or its name is not found.
  constexpr CallKind kKinds[] = {CallKind::kOpen,   CallKind::kRead,   CallKind::kWrite,
                                 CallKind::kFsync,  CallKind::kClose,  CallKind::kRename,
                                 CallKind::kUnlink, CallKind::kStatvfs};
  for (const CallKind k : kKinds) {
    if (std::strcmp(call_kind_name(k), name) == 0) {
      *kind = k;
      return true;
    }
  }
  return false;
}

FaultEnv::FaultEnv() {
  // MAP_SHARED keeps the counters common to parent and child after a fork. The other members are
  // copied, so a fault or a cut meant for the child is set before forking.
  void *const mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) std::abort();
  shared_ = new (mem) Shared;
}

FaultEnv::~FaultEnv() {
  for (auto &entry : watched_) ::close(entry.second.fd);
  // The object was built by placement new, so its destructor is run by hand while the mapping
  // still exists.
  shared_->~Shared();
  ::munmap(shared_, sizeof(Shared));
}

void FaultEnv::set_fault(const Fault &fault) {
  fault_ = fault;
  have_fault_ = true;
  // Only matched starts again; calls and injected keep adding up over successive faults.
  shared_->matched.store(0);
}

void FaultEnv::cut_power_at(long step) { cut_at_.store(step); }

long FaultEnv::calls() const { return shared_->calls.load(); }

long FaultEnv::injected() const { return shared_->injected.load(); }

void FaultEnv::step() {
  // fetch_add returns the old value, so the first call is number 1. The count is shared, so just
  // one call, in one process, gets the number of the cut.
  const long n = shared_->calls.fetch_add(1) + 1;
  if (cut_at_.load() > 0 && n == cut_at_.load()) {
    // std::mutex is not recursive, so step() has to run before its caller takes mutex_.
    mutex_.lock();  // held to the end: no write of another thread lands after the cut
    cut_power();
  }
}

FaultEnv::Verdict FaultEnv::judge(CallKind kind, int fd, const char *path, const char *path2,
                                  std::size_t len) {
  if (!have_fault_ || kind != fault_.kind) return Verdict::kPass;
  const bool on_fd = kind == CallKind::kRead || kind == CallKind::kWrite ||
                     kind == CallKind::kFsync || kind == CallKind::kClose ||
                     kind == CallKind::kStatvfs;
  if (on_fd && fd < kFirstFileFd) return Verdict::kPass;
  if (!fault_.path.empty()) {
    if (on_fd) {
      // path_of() locks mutex_, so a call is judged before its method takes the lock. A descriptor
      // with no recorded name gives an empty string, which cannot hold a non-empty fault path.
      const std::string name = path_of(fd);
      if (!holds(name.c_str(), fault_.path)) return Verdict::kPass;
    } else if (!holds(path, fault_.path) && !holds(path2, fault_.path)) {
      return Verdict::kPass;
    }
  }
  // Half of 1 is 0, which a reader would take for the end of the file and write_loop would turn
  // into EIO. Calls other than reads and writes pass len 0, so a shortio fault does not hit them.
  if (fault_.shortio && len <= 1) return Verdict::kPass;
  const long n = shared_->matched.fetch_add(1) + 1;
  // With nth 2 and times 1, match 1 passes, match 2 is hit, and match 3 passes because 3 >= 2 + 1.
  // With times 0 there is no upper bound.
  if (n < fault_.nth || (fault_.times > 0 && n >= fault_.nth + fault_.times)) {
    return Verdict::kPass;
  }
  shared_->injected.fetch_add(1);
  return fault_.shortio ? Verdict::kShort : Verdict::kFail;
}

std::string FaultEnv::path_of(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = paths_.find(fd);
  return it == paths_.end() ? std::string() : it->second;
}

void FaultEnv::watch(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Keyed by device and inode, so two descriptors on one file, or a file renamed since, share one
  // entry.
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  // Later writes must not replace the snapshot, which may only move forward at an fsync.
  if (watched_.count(key) != 0) return;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  Watched w;
  // Opening through /proc gives a descriptor that can read and write even if fd is write-only,
  // lacks its O_APPEND (on Linux pwrite would then append), and outlives the program's close of
  // fd.
  w.fd = ::open(proc, O_RDWR | O_CLOEXEC);
  if (w.fd < 0) return;
  w.durable = content_of(w.fd);
  watched_.emplace(key, std::move(w));
}

void FaultEnv::made_durable(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  const auto it = watched_.find(std::make_pair(st.st_dev, st.st_ino));
  // A file with no entry has not been written while watched, so a cut has nothing to restore in
  // it.
  if (it != watched_.end()) it->second.durable = content_of(it->second.fd);
}

void FaultEnv::cut_power() {
  for (const auto &entry : watched_) {
    const Watched &w = entry.second;
    // Emptying the file first drops any bytes past the durable ones: "oldnew" with "old" durable
    // ends as "old".
    if (::ftruncate(w.fd, 0) != 0) std::abort();
    for (std::size_t done = 0; done < w.durable.size();) {
      const ssize_t n = ::pwrite(w.fd, w.durable.data() + done, w.durable.size() - done,
                                 static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ::_exit(kPowerCutStatus);
}

int FaultEnv::open(const char *path, int flags, unsigned mode) {
  step();
  if (judge(CallKind::kOpen, -1, path, nullptr, 0) == Verdict::kFail) {
    errno = fault_.err;
    return -1;
  }
  const int fd = posix_env()->open(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[fd] = path;
  }
  return fd;
}

int FaultEnv::openat(int dir, const char *path, int flags, unsigned mode) {
  step();
  if (judge(CallKind::kOpen, -1, path, nullptr, 0) == Verdict::kFail) {
    errno = fault_.err;
    return -1;
  }
  const int fd = posix_env()->openat(dir, path, flags, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[fd] = path;
  }
  return fd;
}

int FaultEnv::close(int fd) {
  step();
  // Judged before the erase below, since matching by path needs the name recorded for fd.
  const Verdict v = judge(CallKind::kClose, fd, nullptr, nullptr, 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erased before the real close: once the kernel frees the number, another thread's open may
    // get it and record its own name there.
    paths_.erase(fd);
  }
  const int rc = posix_env()->close(fd);
  if (v == Verdict::kFail) {
    // Set after the real close, which could itself change errno.
    errno = fault_.err;
    return -1;
  }
  return rc;
}

ssize_t FaultEnv::read_through(int fd, std::size_t len,
                               const std::function<ssize_t(std::size_t)> &read_n) {
  step();
  switch (judge(CallKind::kRead, fd, nullptr, nullptr, len)) {
    case Verdict::kFail:
      errno = fault_.err;
      return -1;
    case Verdict::kShort:
      return read_n(len / 2);
    case Verdict::kPass:
      break;
  }
  return read_n(len);
}

ssize_t FaultEnv::write_through(int fd, std::size_t len,
                                const std::function<ssize_t(std::size_t)> &write_n) {
  step();
  const Verdict v = judge(CallKind::kWrite, fd, nullptr, nullptr, len);
  if (v == Verdict::kFail) {
    errno = fault_.err;
    return -1;
  }
  const std::size_t n = v == Verdict::kShort ? len / 2 : len;
  if (cut_at_.load() < 0 || fd < kFirstFileFd) return write_n(n);
  // Held across both snapshot and write, so a cut in another thread comes before the pair or after
  // it.
  std::lock_guard<std::mutex> lock(mutex_);
  watch(fd);
  return write_n(n);
}

ssize_t FaultEnv::read(int fd, void *buf, std::size_t len) {
  return read_through(fd, len, [&](std::size_t n) { return posix_env()->read(fd, buf, n); });
}

ssize_t FaultEnv::pread(int fd, void *buf, std::size_t len, off_t off) {
  return read_through(fd, len, [&](std::size_t n) { return posix_env()->pread(fd, buf, n, off); });
}

ssize_t FaultEnv::write(int fd, const void *buf, std::size_t len) {
  return write_through(fd, len, [&](std::size_t n) { return posix_env()->write(fd, buf, n); });
}

ssize_t FaultEnv::pwrite(int fd, const void *buf, std::size_t len, off_t off) {
  return write_through(fd, len,
                       [&](std::size_t n) { return posix_env()->pwrite(fd, buf, n, off); });
}

int FaultEnv::fsync(int fd) {
  step();
  if (judge(CallKind::kFsync, fd, nullptr, nullptr, 0) == Verdict::kFail) {
    errno = fault_.err;
    return -1;
  }
  if (cut_at_.load() < 0) return posix_env()->fsync(fd);
  // Without the lock, another thread's write could land between the fsync and the snapshot and be
  // counted as durable.
  std::lock_guard<std::mutex> lock(mutex_);
  const int rc = posix_env()->fsync(fd);
  if (rc == 0) made_durable(fd);
  return rc;
}

int FaultEnv::renameat(int from_dir, const char *from, int to_dir, const char *to) {
  step();
  if (judge(CallKind::kRename, -1, from, to, 0) == Verdict::kFail) {
    errno = fault_.err;
    return -1;
  }
  // Nothing in watched_ needs changing: the restore goes through descriptors, so the bytes follow
  // the file to its new name.
  return posix_env()->renameat(from_dir, from, to_dir, to);
}

int FaultEnv::unlinkat(int dir, const char *path, int flags) {
  step();
  if (judge(CallKind::kUnlink, -1, path, nullptr, 0) == Verdict::kFail) {
    errno = fault_.err;
    return -1;
  }
  return posix_env()->unlinkat(dir, path, flags);
}

int FaultEnv::fstatvfs(int fd, struct statvfs *out) {
  step();
  if (judge(CallKind::kStatvfs, fd, nullptr, nullptr, 0) == Verdict::kFail) {
    errno = fault_.err;
    return -1;
  }
  return posix_env()->fstatvfs(fd, out);
}

}  // namespace fileio
