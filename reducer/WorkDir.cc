// Work files written as a whole: begun under a partial name, renamed into
// place once finished.

#include "WorkDir.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "Cleanup.h"
#include "FileIo.h"

namespace workfiles {

namespace {

constexpr int kNameBytes = NAME_MAX + 1;

// The directory wd stands for, opened when wd has none. *own says to close
// it. Returns the descriptor or -1.
int open_dir_of(const WorkDir &wd, bool *own) {
  *own = wd.fd < 0;
  if (!*own) return wd.fd;
  return open_path(kTmpDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void close_own(int dir, bool own) {
  if (!own) return;
  const int saved = errno;
  io::close(dir);
  errno = saved;
}

// The partial name of base (WorkFiles.h). False when it does not fit a
// file name.
bool partial_name(const char *base, char (&out)[kNameBytes]) {
  return workfiles::partial_name(out, sizeof out, base) == 0;
}

}  // namespace

int begin_work_file(const WorkDir &wd, const char *name, WorkFileOut *out) {
  out->fd = -1;
  out->slot = -1;
  const char *const base = work_file_base(wd, name);
  if (!wd.partial || base == nullptr) {
    out->fd = open_work_file(wd, name, O_RDWR | O_CREAT | O_TRUNC, kFileMode);
    return out->fd < 0 ? -1 : 0;
  }
  char part[kNameBytes];
  if (!partial_name(base, part)) return -1;
  bool own = false;
  const int dir = open_dir_of(wd, &own);
  if (dir < 0) return -1;
  // A new file, never one that is there: what a run that ended early left
  // under this name was moved aside when the directory was locked, and an
  // entry that appeared since is not this run's to replace or write into.
  out->fd = openat_path(dir, part, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  // Removal on a signal needs the directory for as long as the name lives:
  // only a run with its directory open registers it.
  if (out->fd >= 0 && !own) out->slot = cleanup_add(dir, part);
  close_own(dir, own);
  return out->fd < 0 ? -1 : 0;
}

int finish_work_file(const WorkDir &wd, const char *name, WorkFileOut *out) {
  const int fd = out->fd;
  out->fd = -1;
  const char *const base = work_file_base(wd, name);
  if (!wd.partial || base == nullptr) return close_fd(fd);
  char part[kNameBytes];
  if (!partial_name(base, part)) return -1;
  bool own = false;
  const int dir = open_dir_of(wd, &own);
  int rc = dir < 0 ? -1 : 0;
  if (rc == 0 && close_fd(fd) != 0) rc = -1;
  if (rc == 0) rc = rename_at(dir, part, dir, base);
  if (rc != 0 && dir >= 0) {
    const int saved = errno;
    unlink_at(dir, part);
    errno = saved;
  }
  cleanup_forget(out->slot);
  out->slot = -1;
  if (dir >= 0) close_own(dir, own);
  return rc;
}

void abandon_work_file(const WorkDir &wd, const char *name, WorkFileOut *out) {
  if (out->fd >= 0) close_fd(out->fd);
  out->fd = -1;
  const char *const base = work_file_base(wd, name);
  char part[kNameBytes];
  if (wd.partial && base != nullptr && partial_name(base, part)) {
    bool own = false;
    const int dir = open_dir_of(wd, &own);
    if (dir >= 0) {
      unlink_at(dir, part);
      close_own(dir, own);
    }
  }
  cleanup_forget(out->slot);
  out->slot = -1;
}

int remove_work_file(const WorkDir &wd, const char *name) {
  const char *const base = work_file_base(wd, name);
  if (base == nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool own = false;
  const int dir = open_dir_of(wd, &own);
  if (dir < 0) return -1;
  const int rc = unlink_at(dir, base);
  close_own(dir, own);
  return rc;
}

}  // namespace workfiles
