// The work files of a run, checked by identity and by resolved path.

#include "OwnFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "FileIo.h"
#include "Paths.h"
#include "Quoting.h"
#include "WorkFiles.h"

// Tells whether a path names one of a run's own work files, and gives that file's name quoted for
// display, or an empty string. The constructor scans the work directory once and keeps the device
// and inode of each entry that is_own_name accepts under the run's settings. An existing target is
// then looked up by that identity; one that cannot be examined is compared by resolved directory
// and name.
bool is_own_name(const char *base, const RunFiles &f) {
  if (f.aside) {
    if (workfiles::is_retired_file_name(base)) return true;
    const char *const finished = workfiles::partial_work_file_of(base);
    if (finished != nullptr) base = finished;
  }
  int a = 0;
  int b = 0;
  switch (workfiles::classify_work_file_name(base, &a, &b)) {
    case workfiles::WorkFileKind::kSingleMap:
      return f.maps && !f.per_input;
    case workfiles::WorkFileKind::kMap:
      // The bound is exclusive: with ninputs 3, index 2 belongs to this run and index 3 does not.
      return f.maps && f.per_input && static_cast<std::size_t>(a) < f.ninputs;
    case workfiles::WorkFileKind::kBatch:
      return f.batches && a < f.reducers && b < f.batch_files;
    case workfiles::WorkFileKind::kSuffle:
      return f.shuffles && a < f.reducers;
    case workfiles::WorkFileKind::kRun:
      return f.runs && a < f.reducers;
    case workfiles::WorkFileKind::kNone:
      return false;
  }
  return false;
}

std::string OwnFiles::shown(const std::string &base) const {
  if (files_.dir == nullptr) return shell_quoted(workfiles::kTmpDir + base, Quoting::kWhenNeeded);
  const std::string dir = files_.dir;
  return shell_quoted(dir.back() == '/' ? dir + base : dir + "/" + base, Quoting::kWhenNeeded);
}

OwnFiles::OwnFiles(const RunFiles &files) : files_(files) {
  const int nofollow = files.dir == nullptr ? O_NOFOLLOW : 0;
  const int fd = workfiles::open_path(files.dir != nullptr ? files.dir : workfiles::kTmpDirName,
                                      O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
  // With no directory to read, found_ stays empty, and at_path can still match by name.
  if (fd < 0) return;
  DIR *const dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // A failed fdopendir leaves fd with the caller; after a successful one, closedir closes it.
    workfiles::close_fd(fd);
    return;
  }
  while (const dirent *e = ::readdir(dir)) {
    if (!is_own_name(e->d_name, files_)) continue;
    struct stat st;
    // Without following links, a symbolic link is recorded under its own inode, not its target's.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found_.push_back({{st.st_dev, st.st_ino}, shown(e->d_name)});
    }
  }
  ::closedir(dir);
}

std::string OwnFiles::by_id(dev_t dev, ino_t ino) const {
  for (const auto &f : found_) {
    if (f.first.first == dev && f.first.second == ino) return f.second;
  }
  return "";
}

std::string OwnFiles::at_path(const char *path) const {
  const std::string target = follow_links(path);
  struct stat st;
  // Identity alone decides here, so another hard link to a recorded file matches whatever its
  // name.
  if (::stat(target.c_str(), &st) == 0) return by_id(st.st_dev, st.st_ino);
  // Not there yet: where it would be created, compared by name, also when
  // neither it nor the work directory exists yet.
  char tmp[PATH_MAX];
  char dir[PATH_MAX];
  const std::string base = base_of(target);
  if (resolve_path(files_.dir != nullptr ? files_.dir : workfiles::kTmpDirName, tmp) != 0 ||
      resolve_path(dir_of(target).c_str(), dir) != 0) {
    return "";
  }
  if (std::strcmp(dir, tmp) == 0 && is_own_name(base.c_str(), files_)) {
    return shown(base);
  }
  return "";
}
