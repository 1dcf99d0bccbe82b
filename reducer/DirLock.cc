// The lock of a work directory, the lock that is a file, and who holds
// them.

#include "DirLock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FileIo.h"
#include "Paths.h"
#include "WorkFiles.h"

namespace {

// Takes non-blocking flock locks on an open directory or on a named lock file, and words a refusal
// for the user. When the kernel answers EWOULDBLOCK, the locking functions look the inode up in
// the kernel's lock table to learn a pid; 0 means that none was found. The lock belongs to the
// open descriptor, so the caller keeps it by keeping that descriptor open. Failures come back as
// -1 with errno kept across the lookup and the formatting.
constexpr const char kLocksFile[] = "/proc/locks";
constexpr int kLineBytes = 512;
// Opens of a lock file whose name moved on before it was locked: each one
// means another writer finished in between, so a few are plenty.
constexpr int kLockFileAttempts = 100;

int flock_retrying(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

int dir_lock(int dir_fd, DirLockMode mode, long *holder) {
  *holder = 0;
  const int op = (mode == DirLockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  if (flock_retrying(dir_fd, op) == 0) return 0;
  // Saved first, because the lookup opens and reads a file and may change errno.
  const int code = errno;
  if (code == EWOULDBLOCK) *holder = flock_holder(dir_fd);
  errno = code;
  return -1;
}

int dir_lock_or_say_shown(int dir_fd, DirLockMode mode, const char *what, const char *shown,
                          char *out, std::size_t size) {
  long holder = 0;
  if (dir_lock(dir_fd, mode, &holder) == 0) return 0;
  const int code = errno;
  if (code != EWOULDBLOCK) {
    std::snprintf(out, size, "cannot lock %s: %s", shown, std::strerror(code));
  } else if (holder > 0) {
    std::snprintf(out, size,
                  "%s %s is in use by another run (pid %ld); wait for it or run elsewhere", what,
                  shown, holder);
  } else {
    std::snprintf(out, size, "%s %s is in use by another run; wait for it or run elsewhere", what,
                  shown);
  }
  errno = code;
  return -1;
}

int lock_file_at(int dir_fd, const char *name, long *holder) {
  *holder = 0;
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    const int fd = workfiles::openat_path(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                          workfiles::kFileMode);
    if (fd < 0) return -1;
    // Takes the error by value, so that close cannot replace it; closing also drops a lock already
    // taken.
    const auto fail = [fd](int code) {
      ::close(fd);
      errno = code;
      return -1;
    };
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      if (code == EWOULDBLOCK) *holder = flock_holder(fd);
      return fail(code);
    }
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0) return fail(errno);
    // Between the open and the lock the name may have been removed or given to another file. A
    // lock on the old inode would exclude nobody who opens the name now, so such a descriptor is
    // dropped and the name opened again.
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        ::close(fd);
        continue;
      }
      return fail(errno);
    }
    if (!same_identity(held, named)) {
      ::close(fd);
      continue;
    }
    // Checked after the identity, so that a file unlinked meanwhile (link count 0) is retried
    // above, not refused here.
    if (!S_ISREG(held.st_mode) || held.st_nlink != 1) return fail(EEXIST);
    return fd;
  }
  // On Linux this equals EWOULDBLOCK, so running out of attempts looks like a held lock with
  // holder 0.
  errno = EAGAIN;
  return -1;
}

int dir_lock_or_say(int dir_fd, DirLockMode mode, const char *what, const char *name, char *out,
                    std::size_t size) {
  char shown[PATH_MAX + 2];
  std::snprintf(shown, sizeof shown, "'%s'", name);
  return dir_lock_or_say_shown(dir_fd, mode, what, shown, out, size);
}

long flock_holder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  std::FILE *const f = std::fopen(kLocksFile, "re");
  if (f == nullptr) return 0;
  // Lines such as "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF";
  // a waiting lock's line carries "->" after its number.
  char line[kLineBytes];
  long found = 0;
  const long self = static_cast<long>(::getpid());
  while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16] = {};
    char mode[16] = {};
    char access[16] = {};
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long ino = 0;
    const char *p = std::strchr(line, ':');
    if (p == nullptr || std::strstr(line, "->") != nullptr) continue;
    // Device numbers are hexadecimal, the inode decimal: "fd:01:1234567" gives major 253, minor 1,
    // inode 1234567.
    if (std::sscanf(p + 1, "%15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major,
                    &minor, &ino) != 7) {
      continue;
    }
    // A lock this process holds through another descriptor is passed over, so the holder may stay
    // 0.
    if (std::strcmp(kind, "FLOCK") != 0 || pid == self || pid <= 0) continue;
    if (::makedev(major, minor) == st.st_dev && ino == static_cast<unsigned long long>(st.st_ino)) {
      found = pid;
    }
  }
  std::fclose(f);
  return found;
}
