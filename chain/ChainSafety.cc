// What keeps a VerbamillChain run safe: the work-directory lock, the
// own-file checks and the retiring of old work files.

#include "ChainSafety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

#include "Cleanup.h"
#include "DirLock.h"
#include "ExitStatus.h"
#include "FileIo.h"
#include "Paths.h"
#include "Quoting.h"
#include "WorkDir.h"
#include "WorkFiles.h"

namespace {

using workfiles::kDirMode;

int refuse(Refusal *r, int status, std::string message) {
  r->status = status;
  r->message = std::move(message);
  return -1;
}

std::string error_text(int code) { return std::strerror(code); }

// Slots of the table of files removed on a signal (Cleanup.h) that files
// moved aside may take at once: the rest stay for the run's own
// unfinished files.
constexpr int kRetiredCleanupSlots = kMaxCleanupFiles / 4;

// Files moved aside that hold no more bytes than this in all are deleted
// on the calling thread: freeing their few blocks takes less than starting
// a thread.
constexpr off_t kRetireHereBytes = off_t{1} << 20;

// A file moved aside, and its entry in the table of files removed on a
// signal (-1: none).
struct Retired {
  std::string name;
  int slot = -1;
};

// The thread that deletes files moved aside.
struct Retirer {
  std::mutex mu;
  std::thread thread;
  std::vector<Retired> leftovers;  // of runs that ended early
  std::atomic<int> slots{0};       // cleanup slots the files moved aside hold
};

// Never destroyed: a run that ends early (exit) must not wait for
// (or trip over) a thread that is still deleting.
Retirer &retirer() {
  static Retirer *const r = new Retirer;
  return *r;
}

// A name to move a file aside under: random, so that no other run's name
// (not even one of a run with this process's pid, in another PID
// namespace) can be the same.
std::string retired_name() {
  static std::mt19937_64 rng(std::random_device{}());
  static unsigned long serial = 0;
  char name[NAME_MAX + 1];
  workfiles::retired_file_name(name, sizeof name, serial++, rng());
  return name;
}

// Registers the file moved aside for removal on a signal, while slots last.
void hold_cleanup_slot(Retirer *r, int dir_fd, Retired *aside) {
  aside->slot = -1;
  if (r->slots.load() >= kRetiredCleanupSlots) return;
  aside->slot = cleanup_add(dir_fd, aside->name.c_str());
  if (aside->slot >= 0) r->slots.fetch_add(1);
}

// Moves the file name of the directory dir_fd aside under a retired name,
// registered for removal on a signal while slots last, never over an entry
// that is there. Returns false when it could not be moved.
bool move_aside(Retirer *r, int dir_fd, const char *name, Retired *aside) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    aside->name = retired_name();
    int rc = ::renameat2(dir_fd, name, dir_fd, aside->name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system (or kernel) without RENAME_NOREPLACE: a random name
      // nobody has.
      struct stat st;
      if (::fstatat(dir_fd, aside->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      rc = ::renameat(dir_fd, name, dir_fd, aside->name.c_str());
    }
    if (rc == 0) {
      hold_cleanup_slot(r, dir_fd, aside);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Deletes the files moved aside and forgets their cleanup slots.
void delete_retired(Retirer *r, int dir_fd, const std::vector<Retired> &moved) {
  for (const Retired &f : moved) {
    ::unlinkat(dir_fd, f.name.c_str(), 0);
    if (f.slot >= 0) {
      cleanup_forget(f.slot);
      r->slots.fetch_sub(1);
    }
  }
}

// What the scan of a locked work directory found.
struct DirScan {
  // Regular files of this user's under names only a run that ended early
  // leaves: unfinished work files and files moved aside.
  std::vector<std::string> leftovers;
  // The first entry (in byte order) under a name the run may write (a work
  // file's, or its partial name) that is not a regular file of this
  // user's, and what it is; "" when none.
  std::string in_the_way;
  std::string what;
};

// What an entry in the way of the run's files is, in a message.
std::string what_is_in_the_way(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return file_kind(st.st_mode);
  return "a file of another user (uid " + std::to_string(st.st_uid) + ")";
}

// Scans the locked directory dir_fd for the names the chain's files have.
// Nobody else may hold such files while the lock is this run's.
void scan_work_dir(int dir_fd, DirScan *scan) {
  const int fd = workfiles::openat_path(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *const d = ::fdopendir(fd);
  if (d == nullptr) {
    workfiles::close_fd(fd);
    return;
  }
  const uid_t me = ::geteuid();
  while (const dirent *e = ::readdir(d)) {
    int a = 0;
    int b = 0;
    const bool work =
        workfiles::classify_work_file_name(e->d_name, &a, &b) != workfiles::WorkFileKind::kNone;
    const bool partial = workfiles::partial_work_file_of(e->d_name) != nullptr;
    const bool retired = workfiles::is_retired_file_name(e->d_name);
    struct stat st;
    if (!(work || partial || retired) || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    const bool mine = S_ISREG(st.st_mode) && st.st_uid == me;
    if (mine && (partial || retired)) scan->leftovers.emplace_back(e->d_name);
    if (!mine && (work || partial) &&
        (scan->in_the_way.empty() || std::strcmp(e->d_name, scan->in_the_way.c_str()) < 0)) {
      scan->in_the_way = e->d_name;
      scan->what = what_is_in_the_way(st);
    }
  }
  ::closedir(d);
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
  const std::string shown = shell_quoted(name);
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
  std::vector<char> why(kDirLockLineBytes + shown.size());
  if (dir_lock_or_say_shown(dir->fd, DirLockMode::kExclusive, "the work directory", shown.c_str(),
                            why.data(), why.size()) != 0) {
    return refuse(refusal, kFailureStatus, why.data());
  }
  DirScan scan;
  scan_work_dir(dir->fd, &scan);
  if (!scan.in_the_way.empty()) {
    // Never replaced, written into or opened: the run stops before any work.
    return refuse(refusal, kFailureStatus,
                  shell_quoted(path_in(name, scan.in_the_way)) +
                      " is in the way of the run's work files: " + scan.what +
                      "; remove it or choose another work directory with -T");
  }
  // What dead runs left is moved aside at once (this run may write files of
  // the same names next), and deleted with the first files retired.
  Retirer &r = retirer();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const std::string &left : scan.leftovers) {
    Retired aside;
    if (workfiles::is_retired_file_name(left.c_str())) {
      aside.name = left;
      hold_cleanup_slot(&r, dir->fd, &aside);
      r.leftovers.push_back(aside);
    } else if (move_aside(&r, dir->fd, left.c_str(), &aside)) {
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
      return refuse(
          refusal, kUsageStatus,
          "refusing to read " + shell_quoted(in.name) + ": it is this run's work file " + name);
    }
  }
  if (outputs.result != nullptr) {
    const std::string result = "refusing to write the result to " + shell_quoted(outputs.result);
    const std::string name = own.at_path(outputs.result);
    if (!name.empty())
      return refuse(refusal, kUsageStatus, result + ": it is this run's work file " + name);
    const std::string input = input_named_by(outputs.result, inputs, outputs.name_list);
    if (!input.empty()) return refuse(refusal, kUsageStatus, result + ": it is " + input);
  }
  if (outputs.plot == nullptr) return 0;
  const std::string plot = "refusing to draw the plot into " + shell_quoted(outputs.plot);
  const std::string name = own.at_path(outputs.plot);
  if (!name.empty())
    return refuse(refusal, kUsageStatus, plot + ": it is this run's work file " + name);
  if (outputs.result != nullptr &&
      same_file(follow_links(outputs.result).c_str(), follow_links(outputs.plot).c_str())) {
    return refuse(refusal, kUsageStatus, plot + ": it is the result file");
  }
  const std::string input = input_named_by(outputs.plot, inputs, outputs.name_list);
  if (!input.empty()) return refuse(refusal, kUsageStatus, plot + ": it is " + input);
  return 0;
}

namespace {

// The names of the entries of the directory dir_fd, in *names; false when
// it cannot be read.
bool entry_names(int dir_fd, std::unordered_set<std::string> *names) {
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR *const d = ::fdopendir(fd);
  if (d == nullptr) {
    workfiles::close_fd(fd);
    return false;
  }
  while (const dirent *e = ::readdir(d)) names->insert(e->d_name);
  ::closedir(d);
  return true;
}

}  // namespace

void retire_old_files(const WorkDir &dir, const std::vector<std::string> &names) {
  Retirer &r = retirer();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<Retired> moved;
  moved.swap(r.leftovers);
  // What dead runs left may be of any size; the files named are measured.
  bool small = moved.empty();
  off_t bytes = 0;
  const uid_t me = ::geteuid();
  // One walk of the directory instead of a look-up of every name: a run
  // may name thousands of batch files that are not there.
  std::unordered_set<std::string> present;
  const bool listed = entry_names(dir.fd, &present);
  for (const std::string &name : names) {
    if (listed && present.count(name) == 0) continue;
    // An empty file holds no blocks to free: the new one replaces it as
    // well. What is not a regular file of this user's is never touched
    // (lock_work_dir refused the run when one was in the way).
    struct stat st;
    Retired aside;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == me && st.st_size > 0 && move_aside(&r, dir.fd, name.c_str(), &aside)) {
      moved.push_back(aside);
      bytes += st.st_size;
    }
  }
  if (moved.empty()) return;
  if (small && bytes <= kRetireHereBytes) {
    // Files this small are deleted sooner than a thread is started.
    delete_retired(&r, dir.fd, moved);
    return;
  }
  if (r.thread.joinable()) r.thread.join();
  const int dir_fd = dir.fd;
  Retirer *const rp = &r;
  try {
    r.thread = std::thread([rp, dir_fd, moved] { delete_retired(rp, dir_fd, moved); });
  } catch (const std::system_error &) {
    delete_retired(rp, dir_fd, moved);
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
      *problem = "cannot remove the work file " + shell_quoted(path_in(dir_name, name)) + ": " +
                 error_text(errno);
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
      same_identity(held, named)) {
    ::rmdir(dir_name);
  }
  return rc;
}
