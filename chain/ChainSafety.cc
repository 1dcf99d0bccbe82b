// What keeps a VerbamillChain run safe: the work-directory lock, the
// own-file checks and the result that is replaced only on success.

#include "ChainSafety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "ExitStatus.h"
#include "WorkFiles.h"

namespace {

using workfiles::kDirMode;
constexpr int kTempAttempts = 100;
constexpr std::size_t kCopyChunk = 1 << 16;
constexpr std::size_t kPidBytes = 32;

int refuse(Refusal *r, int status, std::string message) {
  r->status = status;
  r->message = std::move(message);
  return -1;
}

std::string error_text(int code) { return std::strerror(code); }

// Creates dir and its missing parents. Returns 0, or -1 with errno.
int make_dirs(const std::string &dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    return 0;
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && make_dirs(dir.substr(0, slash)) != 0) {
    return -1;
  }
  return ::mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST ? 0 : -1;
}

// Files moved aside: their names start with this.
constexpr const char kRetiredPrefix[] = ".retired.";

// The thread that deletes files moved aside.
struct Retirer {
  std::mutex mu;
  std::thread thread;
};

// Never destroyed: a run that ends early through Error must not wait for
// (or trip over) a thread that is still deleting.
Retirer &retirer() {
  static Retirer *const r = new Retirer;
  return *r;
}

// The sink whose named temporary is removed when the process exits early.
ResultSink *pending_sink = nullptr;

void discard_pending() {
  if (pending_sink != nullptr) result_discard(pending_sink);
}

// A name for a temporary beside the result: ".<base>.<random>".
std::string temp_name_for(const std::string &base) {
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%012llx",
                static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFULL));
  return "." + base + suffix;
}

// An unnamed file in directory dir_fd, or, where the file system cannot
// make one, a named one (*named set). Returns the descriptor or -1.
int open_temp(int dir_fd, const std::string &base, std::string *named) {
  const int fd =
      workfiles::openat_path(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, workfiles::kFileMode);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int i = 0; i < kTempAttempts; ++i) {
    const std::string name = temp_name_for(base);
    const int t = workfiles::openat_path(dir_fd, name.c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         workfiles::kFileMode);
    if (t >= 0) {
      *named = name;
      return t;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives the unnamed temporary fd a name in dir_fd. Returns 0 or -1.
int link_temp(int fd, int dir_fd, const std::string &base, std::string *named) {
  for (int i = 0; i < kTempAttempts; ++i) {
    const std::string name = temp_name_for(base);
    if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) {
      *named = name;
      return 0;
    }
    if (errno == EEXIST) continue;
    // Without the privilege AT_EMPTY_PATH needs, the /proc link does it.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *named = name;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// fsync(2), repeated when a signal interrupts it.
int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// renameat(2) within one directory, repeated when a signal interrupts it.
int rename_retrying(int dir_fd, const char *from, const char *to) {
  int rc;
  do {
    rc = ::renameat(dir_fd, from, dir_fd, to);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

int lock_work_dir(WorkDir *dir, Refusal *refusal) {
  const char *const name = workfiles::kTmpDirName;
  struct stat st;
  if (::lstat(name, &st) != 0) {
    if (errno != ENOENT || (::mkdir(name, kDirMode) != 0 && errno != EEXIST) ||
        ::lstat(name, &st) != 0) {
      return refuse(refusal, kFailureStatus,
                    std::string("cannot create directory '") + name + "': " + error_text(errno));
    }
  }
  if (S_ISLNK(st.st_mode)) {
    return refuse(refusal, kFailureStatus,
                  std::string("the work directory '") + name +
                      "' is a symbolic link; remove it or run elsewhere");
  }
  if (!S_ISDIR(st.st_mode)) {
    return refuse(refusal, kFailureStatus,
                  std::string("the work directory '") + name + "' is not a directory");
  }
  dir->fd = workfiles::open_path(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir->fd < 0) {
    return refuse(refusal, kFailureStatus,
                  std::string("cannot open directory '") + name + "': " + error_text(errno));
  }
  dir->lock_fd =
      workfiles::openat_path(dir->fd, workfiles::kLockFileName,
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, workfiles::kFileMode);
  if (dir->lock_fd < 0) {
    return refuse(refusal, kFailureStatus,
                  std::string("cannot open the lock file '") + name + "/" +
                      workfiles::kLockFileName + "': " + error_text(errno));
  }
  if (::flock(dir->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK) {
      return refuse(refusal, kFailureStatus,
                    std::string("cannot lock '") + name + "/" + workfiles::kLockFileName +
                        "': " + error_text(code));
    }
    char pid[kPidBytes] = {};
    const ssize_t n = ::pread(dir->lock_fd, pid, sizeof pid - 1, 0);
    const long holder = n > 0 ? std::strtol(pid, nullptr, 10) : 0;
    std::string msg = std::string("the work directory '") + name + "' is in use by another run";
    if (holder > 0) msg += " (pid " + std::to_string(holder) + ")";
    return refuse(refusal, kFailureStatus, msg + "; wait for it or run elsewhere");
  }
  char pid[kPidBytes];
  const int len = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(dir->lock_fd, 0) != 0 ||
      workfiles::pwrite_full(dir->lock_fd, pid, static_cast<std::size_t>(len), 0) != 0) {
    return refuse(refusal, kFailureStatus,
                  std::string("cannot write the lock file '") + name + "/" +
                      workfiles::kLockFileName + "': " + error_text(errno));
  }
  workfiles::work_dir_fd() = dir->fd;
  return 0;
}

int check_own_files(const std::vector<ChainInput> &inputs, const char *output,
                    const RunFiles &files, Refusal *refusal) {
  const OwnFiles own(files);
  for (const ChainInput &in : inputs) {
    const std::string name = own.by_id(in.dev, in.ino);
    if (!name.empty()) {
      return refuse(refusal, kUsageStatus,
                    "refusing to read '" + in.name + "': it is this run's work file " + name);
    }
  }
  if (output == nullptr) return 0;
  const std::string name = own.at_path(output);
  if (!name.empty()) {
    return refuse(refusal, kUsageStatus,
                  std::string("refusing to write the result to '") + output +
                      "': it is this run's work file " + name);
  }
  return 0;
}

int result_open(ResultSink *sink, const char *output, const WorkDir &work_dir, Refusal *refusal) {
  sink->label = output;
  if (std::strcmp(output, "-") == 0) {
    sink->label = "standard output";
    sink->stream = true;
    sink->dest_fd = STDOUT_FILENO;
  } else {
    const std::string target = follow_links(output);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        return refuse(
            refusal, kFailureStatus,
            std::string("cannot write the result to '") + output + "': " + error_text(EISDIR));
      }
      // A device or a FIFO is written directly, as a redirection would.
      sink->stream = true;
      sink->dest_fd = workfiles::open_path(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (sink->dest_fd < 0) {
        return refuse(
            refusal, kFailureStatus,
            std::string("cannot write the result to '") + output + "': " + error_text(errno));
      }
    } else {
      if (::stat(target.c_str(), &st) == 0) {
        sink->have_mode = true;
        sink->mode = st.st_mode & 07777;
      }
      const std::string dir = dir_of(target);
      if (make_dirs(dir) != 0) {
        return refuse(refusal, kFailureStatus,
                      "cannot create directory '" + dir + "': " + error_text(errno));
      }
      sink->dir_fd = workfiles::open_path(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sink->dir_fd < 0) {
        return refuse(refusal, kFailureStatus,
                      "cannot open directory '" + dir + "': " + error_text(errno));
      }
      sink->base = base_of(target);
      sink->fd = open_temp(sink->dir_fd, sink->base, &sink->temp_name);
      if (sink->fd < 0) {
        return refuse(refusal, kFailureStatus,
                      "cannot create the result in '" + dir + "': " + error_text(errno));
      }
    }
  }
  if (sink->stream) {
    std::string named;
    sink->fd = open_temp(work_dir.fd, "result", &named);
    if (sink->fd < 0) {
      return refuse(refusal, kFailureStatus,
                    std::string("cannot create a temporary result in '") + workfiles::kTmpDirName +
                        "': " + error_text(errno));
    }
    if (!named.empty()) ::unlinkat(work_dir.fd, named.c_str(), 0);  // unnamed from now on
  }
  if (!sink->temp_name.empty()) {
    pending_sink = sink;
    std::atexit(discard_pending);
  }
  return 0;
}

int result_commit(ResultSink *sink, Refusal *refusal) {
  const auto fail = [&](const char *what) {
    const int code = errno;
    result_discard(sink);
    return refuse(refusal, kFailureStatus,
                  std::string(what) + " '" + sink->label + "': " + error_text(code));
  };
  if (sink->stream) {
    if (::lseek(sink->fd, 0, SEEK_SET) < 0) return fail("cannot read the result back for");
    char buf[kCopyChunk];
    for (;;) {
      const ssize_t n = workfiles::read_some(sink->fd, buf, sizeof buf);
      if (n < 0) return fail("cannot read the result back for");
      if (n == 0) break;
      if (workfiles::write_full(sink->dest_fd, buf, static_cast<std::size_t>(n)) != 0) {
        return fail("cannot write the result to");
      }
    }
  } else {
    if (sink->have_mode && ::fchmod(sink->fd, sink->mode) != 0) {
      return fail("cannot set the mode of the result");
    }
    if (fsync_retrying(sink->fd) != 0) return fail("cannot write the result");
    if (sink->temp_name.empty() &&
        link_temp(sink->fd, sink->dir_fd, sink->base, &sink->temp_name) != 0) {
      return fail("cannot create the result");
    }
    if (rename_retrying(sink->dir_fd, sink->temp_name.c_str(), sink->base.c_str()) != 0) {
      return fail("cannot replace the result");
    }
    sink->temp_name.clear();
    pending_sink = nullptr;
    fsync_retrying(sink->dir_fd);  // the rename itself on disk; a failure loses nothing written
  }
  if (::lseek(sink->fd, 0, SEEK_SET) < 0) return fail("cannot read the result back for");
  return 0;
}

void retire_old_files(const WorkDir &dir, const std::vector<std::string> &names) {
  std::vector<std::string> moved;
  static unsigned long serial = 0;
  for (const std::string &name : names) {
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0) {
      continue;
    }
    const std::string aside =
        std::string(kRetiredPrefix) + std::to_string(::getpid()) + "." + std::to_string(serial++);
    if (::renameat(dir.fd, name.c_str(), dir.fd, aside.c_str()) == 0) moved.push_back(aside);
  }
  // What earlier runs moved aside and could not delete.
  const int fd = workfiles::openat_path(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR *const d = ::fdopendir(fd)) {
      const std::string own = std::string(kRetiredPrefix) + std::to_string(::getpid()) + ".";
      while (const dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind(kRetiredPrefix, 0) == 0 && n.rfind(own, 0) != 0) moved.push_back(n);
      }
      ::closedir(d);
    } else {
      workfiles::close_fd(fd);
    }
  }
  if (moved.empty()) return;
  Retirer &r = retirer();
  std::lock_guard<std::mutex> lock(r.mu);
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

void result_discard(ResultSink *sink) {
  if (!sink->temp_name.empty() && sink->dir_fd >= 0) {
    ::unlinkat(sink->dir_fd, sink->temp_name.c_str(), 0);
  }
  sink->temp_name.clear();
}
