// What keeps a VerbamillChain run safe: the work-directory lock, the
// own-file checks and the retiring of old work files.

#include "ChainSafety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "DirLock.h"
#include "ExitStatus.h"
#include "WorkFiles.h"

namespace {

using workfiles::kDirMode;

int refuse(Refusal *r, int status, std::string message) {
  r->status = status;
  r->message = std::move(message);
  return -1;
}

std::string error_text(int code) { return std::strerror(code); }

// Files moved aside: their names start with this.
constexpr const char kRetiredPrefix[] = ".retired.";

// The thread that deletes files moved aside.
struct Retirer {
  std::mutex mu;
  std::thread thread;
  std::vector<std::string> leftovers;  // of runs that ended early
};

// Never destroyed: a run that ends early through Error must not wait for
// (or trip over) a thread that is still deleting.
Retirer &retirer() {
  static Retirer *const r = new Retirer;
  return *r;
}

bool starts_with(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The files of the locked directory that only a run that ended early can
// have left: retired files not yet deleted, and unfinished work files.
// Nobody else may hold them while the lock is this run's.
std::vector<std::string> leftovers_of_dead_runs(int dir_fd) {
  std::vector<std::string> found;
  const int fd = workfiles::openat_path(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR *const d = ::fdopendir(fd);
  if (d == nullptr) {
    workfiles::close_fd(fd);
    return found;
  }
  while (const dirent *e = ::readdir(d)) {
    if (starts_with(e->d_name, kRetiredPrefix) ||
        starts_with(e->d_name, workfiles::kPartialPrefix)) {
      found.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return found;
}

// A name to move a file aside under: random, so that no other run's name
// (not even one of a run with this process's pid, in another PID
// namespace) can be the same.
std::string retired_name() {
  static std::mt19937_64 rng(std::random_device{}());
  static unsigned long serial = 0;
  char name[64];
  std::snprintf(name, sizeof name, "%s%lu.%016llx", kRetiredPrefix, serial++,
                static_cast<unsigned long long>(rng()));
  return name;
}

// The path of the file name in the directory dir_name.
std::string path_in(const char *dir_name, const std::string &name) {
  const std::string dir = dir_name;
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

const char *work_dir_name(const char *chosen) {
  return chosen != nullptr ? chosen : workfiles::kTmpDirName;
}

int lock_work_dir(const char *chosen, WorkDir *dir, bool *created, Refusal *refusal) {
  const char *const name = work_dir_name(chosen);
  const std::string shown = std::string("'") + name + "'";
  *created = false;
  struct stat st;
  if (::lstat(name, &st) != 0) {
    if (errno != ENOENT || (::mkdir(name, kDirMode) != 0 && errno != EEXIST) ||
        ::lstat(name, &st) != 0) {
      return refuse(refusal, kFailureStatus,
                    "cannot create directory " + shown + ": " + error_text(errno));
    }
    *created = S_ISDIR(st.st_mode);
  }
  if (S_ISLNK(st.st_mode)) {
    // ./tmp is the run's own name: a link there was planted. A directory
    // the user names may be a link to where they want the files.
    if (chosen == nullptr) {
      return refuse(
          refusal, kFailureStatus,
          "the work directory " + shown + " is a symbolic link; remove it or run elsewhere");
    }
    if (::stat(name, &st) != 0) {
      return refuse(refusal, kFailureStatus,
                    "cannot use the work directory " + shown + ": " + error_text(errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return refuse(refusal, kFailureStatus, "the work directory " + shown + " is not a directory");
  }
  const int nofollow = chosen == nullptr ? O_NOFOLLOW : 0;
  dir->fd = workfiles::open_path(name, O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
  if (dir->fd < 0) {
    return refuse(refusal, kFailureStatus,
                  "cannot open directory " + shown + ": " + error_text(errno));
  }
  if (chosen != nullptr && ::faccessat(dir->fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return refuse(refusal, kFailureStatus,
                  "the work directory " + shown + " is not writable: " + error_text(errno));
  }
  char why[kDirLockLineBytes + PATH_MAX];
  if (dir_lock_or_say(dir->fd, DirLockMode::kExclusive, "the work directory", name, why,
                      sizeof why) != 0) {
    return refuse(refusal, kFailureStatus, why);
  }
  // What dead runs left is moved aside at once (this run may write files of
  // the same names next), and deleted with the first files retired.
  Retirer &r = retirer();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const std::string &left : leftovers_of_dead_runs(dir->fd)) {
    if (left.rfind(kRetiredPrefix, 0) == 0) {
      r.leftovers.push_back(left);
      continue;
    }
    const std::string aside = retired_name();
    if (::renameat(dir->fd, left.c_str(), dir->fd, aside.c_str()) == 0) {
      r.leftovers.push_back(aside);
    }
  }
  return 0;
}

int check_own_files(const std::vector<ChainInput> &inputs, const RunOutputs &outputs,
                    const RunFiles &files, Refusal *refusal) {
  const OwnFiles own(files);
  for (const ChainInput &in : inputs) {
    const std::string name = own.by_id(in.dev, in.ino);
    if (!name.empty()) {
      return refuse(refusal, kUsageStatus,
                    "refusing to read '" + in.name + "': it is this run's work file " + name);
    }
  }
  if (outputs.result != nullptr) {
    const std::string name = own.at_path(outputs.result);
    if (!name.empty()) {
      return refuse(refusal, kUsageStatus,
                    std::string("refusing to write the result to '") + outputs.result +
                        "': it is this run's work file " + name);
    }
  }
  if (outputs.plot == nullptr) return 0;
  const std::string plot = outputs.plot;
  const std::string name = own.at_path(outputs.plot);
  if (!name.empty()) {
    return refuse(
        refusal, kUsageStatus,
        "refusing to draw the plot into '" + plot + "': it is this run's work file " + name);
  }
  if (outputs.result != nullptr &&
      same_file(follow_links(outputs.result).c_str(), follow_links(outputs.plot).c_str())) {
    return refuse(refusal, kUsageStatus,
                  "refusing to draw the plot into '" + plot + "': it is the result file");
  }
  struct stat st;
  if (::stat(outputs.plot, &st) == 0) {
    for (const ChainInput &in : inputs) {
      if (in.dev == st.st_dev && in.ino == st.st_ino) {
        return refuse(
            refusal, kUsageStatus,
            "refusing to draw the plot into '" + plot + "': it is the input '" + in.name + "'");
      }
    }
  }
  return 0;
}

void retire_old_files(const WorkDir &dir, const std::vector<std::string> &names) {
  Retirer &r = retirer();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> moved;
  moved.swap(r.leftovers);
  for (const std::string &name : names) {
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0) {
      continue;
    }
    const std::string aside = retired_name();
    if (::renameat(dir.fd, name.c_str(), dir.fd, aside.c_str()) == 0) moved.push_back(aside);
  }
  if (moved.empty()) return;
  if (r.thread.joinable()) r.thread.join();
  const int dir_fd = dir.fd;
  try {
    r.thread = std::thread([dir_fd, moved] {
      for (const std::string &n : moved) ::unlinkat(dir_fd, n.c_str(), 0);
    });
  } catch (const std::system_error &) {
    for (const std::string &n : moved) ::unlinkat(dir_fd, n.c_str(), 0);
  }
}

void retired_files_wait() {
  Retirer &r = retirer();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.thread.joinable()) r.thread.join();
}

int remove_run_files(const WorkDir &dir, const char *dir_name,
                     const std::vector<std::string> &names, bool made, std::string *problem) {
  int rc = 0;
  for (const std::string &name : names) {
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT && rc == 0) {
      *problem =
          "cannot remove the work file '" + path_in(dir_name, name) + "': " + error_text(errno);
      rc = -1;
    }
  }
  if (!made) return rc;
  // The name may have been given to another directory since: only the one
  // this run holds goes, and only when nothing is left in it (rmdir
  // refuses otherwise).
  struct stat held;
  struct stat named;
  if (::fstat(dir.fd, &held) == 0 && ::lstat(dir_name, &named) == 0 && S_ISDIR(named.st_mode) &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::rmdir(dir_name);
  }
  return rc;
}
