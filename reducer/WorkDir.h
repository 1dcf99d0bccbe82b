// The work directory as the stages open, write and remove its files: never
// through a symbolic link, and, for the files written as a whole, under a
// partial name until they are complete (WorkDir.cc).

#ifndef VERBAMILL_REDUCER_WORKDIR_H_
#define VERBAMILL_REDUCER_WORKDIR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "FileIo.h"
#include "WorkFiles.h"

namespace workfiles {

// A work directory as the stages open its files: the directory's open
// descriptor, and the prefix of the names its files are built and shown
// with ("tmp/"). With partial set, the files a stage writes as a whole (map
// and shuffle files: begin_work_file) are written under a name with
// kPartialPrefix in front and take their own name only once finished, so
// that a run killed half-way never leaves a part of one under its name.
struct WorkDir {
  int fd = -1;                   // -1: "tmp" of the current directory, opened for each file
  const char *prefix = kTmpDir;  // every name of its files starts with this
  bool partial = false;
};

// The work directory of the stage functions that run over process-wide
// state (Map.h, Suffle.h, Reduce.h): ./tmp, opened for each file, unless a
// caller of those functions points them elsewhere.
inline WorkDir &stage_work_dir() {
  static WorkDir dir;
  return dir;
}

// The bare name of the work file name in wd: name without "./" and wd's
// prefix, or nullptr when name does not start with the prefix.
inline const char *work_file_base(const WorkDir &wd, const char *name) {
  const char *rest = name;
  if (!detail::take(&rest, "./")) rest = name;
  return detail::take(&rest, wd.prefix) ? rest : nullptr;
}

// Opens the work file name (wd's prefix, optionally after "./", then the
// file) of wd with flags, never through a symbolic link: neither the
// directory ("tmp" when wd.fd is -1) nor the file itself may be one (the
// open then fails with ELOOP or ENOTDIR). mode is used with O_CREAT. Any
// other name is opened as it is, also without following a final link.
// Returns the descriptor (close-on-exec), or -1 with errno set.
inline int open_work_file(const WorkDir &wd, const char *name, int flags,
                          unsigned mode = kFileMode) {
  const char *const rest = work_file_base(wd, name);
  if (rest == nullptr) return open_path(name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int dir = wd.fd;
  const bool own = dir < 0;
  if (own) {
    dir = open_path(kTmpDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
  }
  const int fd = openat_path(dir, rest, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (own) {
    const int saved = errno;
    io::close(dir);
    errno = saved;
  }
  return fd;
}

// A work file of wd opened for writing: created if missing (mode 0644
// before the umask), emptied if present. Returns the descriptor, or -1 with
// errno.
inline int create_work_file(const WorkDir &wd, const char *name) {
  return open_work_file(wd, name, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
}

// A work file written as a whole: its descriptor (open for reading and
// writing) and, while it stands under its partial name, its entry in the
// table of temporaries removed on a signal (Cleanup.h).
struct WorkFileOut {
  int fd = -1;
  int slot = -1;
};

// Starts writing the work file name of wd: with wd.partial as a new file
// under its partial name (an entry there already makes it fail with
// EEXIST), registered for removal should the process end first, and given
// its own name by finish_work_file; otherwise as create_work_file. Returns
// 0, or -1 with errno set.
int begin_work_file(const WorkDir &wd, const char *name, WorkFileOut *out);

// Closes the file begun with begin_work_file and, with wd.partial, gives it
// its own name, replacing the entry of that name (a file is never written
// into: a link to another file there loses only its name). Returns 0, or
// -1 with errno set by the close or the rename (the partial file is
// removed then).
int finish_work_file(const WorkDir &wd, const char *name, WorkFileOut *out);

// Closes and removes a file begun with begin_work_file that will not be
// finished (with wd.partial; otherwise it is only closed).
void abandon_work_file(const WorkDir &wd, const char *name, WorkFileOut *out);

// Removes the work file name of wd (a name under wd's prefix). Returns 0,
// or -1 with errno set (EINVAL for a name outside wd).
int remove_work_file(const WorkDir &wd, const char *name);

}  // namespace workfiles

#endif  // VERBAMILL_REDUCER_WORKDIR_H_
