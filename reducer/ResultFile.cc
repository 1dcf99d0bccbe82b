// Files replaced only once complete: the temporary beside the target, its
// commit by rename, and the copy to a stream.

#include "ResultFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "Cleanup.h"
#include "FileIo.h"
#include "Paths.h"
#include "Quoting.h"
#include "StdDescriptors.h"
#include "WorkFiles.h"

namespace {

// What a stream on standard output is called.
constexpr const char kStandardOutput[] = "standard output";
constexpr int kTempAttempts = 100;
constexpr std::size_t kCopyChunk = std::size_t{1} << 16;
// A named temporary is ".<target's name>.<12 hex digits>".
constexpr std::size_t kTempSuffixDigits = 12;
constexpr unsigned long long kTempSuffixMask = (1ULL << (4 * kTempSuffixDigits)) - 1;

std::string error_text(int code) { return std::strerror(code); }

// Sets *why to "<what> '<name>': <error text>" (the name quoted as
// messages quote it) and returns -1, errno kept.
int fail(std::string *why, const std::string &what, const std::string &name) {
  const int code = errno;
  *why = what + " " + shell_quoted(name) + ": " + error_text(code);
  errno = code;
  return -1;
}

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
  return ::mkdir(dir.c_str(), workfiles::kDirMode) == 0 || errno == EEXIST ? 0 : -1;
}

// A name for a temporary beside the target: ".<base>.<random>".
std::string temp_name_for(const std::string &base) {
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%0*llx", static_cast<int>(kTempSuffixDigits),
                static_cast<unsigned long long>(rng() & kTempSuffixMask));
  return "." + base + suffix;
}

}  // namespace

bool is_result_temp(const char *name, const std::string &base) {
  const std::size_t n = std::strlen(name);
  const std::size_t prefix = base.size() + 2;  // "." base "."
  if (n != prefix + kTempSuffixDigits || name[0] != '.' ||
      std::strncmp(name + 1, base.c_str(), base.size()) != 0 || name[prefix - 1] != '.') {
    return false;
  }
  for (std::size_t i = prefix; i < n; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Removes the named temporaries of base in dir_fd that no process holds:
// a writer keeps its temporary locked for as long as it lives.
void remove_stale_temps(int dir_fd, const std::string &base) {
  const int fd = workfiles::openat_path(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *const d = ::fdopendir(fd);
  if (d == nullptr) {
    workfiles::close_fd(fd);
    return;
  }
  while (const dirent *e = ::readdir(d)) {
    if (!is_result_temp(e->d_name, base)) continue;
    const int t = workfiles::openat_path(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (t < 0) continue;
    struct stat st;
    if (::fstat(t, &st) == 0 && S_ISREG(st.st_mode) && ::flock(t, LOCK_EX | LOCK_NB) == 0) {
      workfiles::unlink_at(dir_fd, e->d_name);
    }
    ::close(t);
  }
  ::closedir(d);
}

// A named temporary in dir_fd, locked while this process lives and
// registered for removal. Returns the descriptor or -1.
int open_named_temp(int dir_fd, const std::string &base, std::string *named, int *slot) {
  for (int i = 0; i < kTempAttempts; ++i) {
    const std::string name = temp_name_for(base);
    const int t = workfiles::openat_path(dir_fd, name.c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         workfiles::kFileMode);
    if (t >= 0) {
      ::flock(t, LOCK_EX | LOCK_NB);
      *named = name;
      *slot = cleanup_add(dir_fd, name.c_str());
      return t;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// An unnamed file in directory dir_fd, or, where the file system cannot
// make one, a named one (*named set). Returns the descriptor or -1.
int open_temp(int dir_fd, const std::string &base, std::string *named, int *slot) {
  const int fd =
      workfiles::openat_path(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, workfiles::kFileMode);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  return open_named_temp(dir_fd, base, named, slot);
}

// Gives the unnamed temporary fd a name in dir_fd. Returns 0 or -1.
int link_temp(int fd, int dir_fd, const std::string &base, std::string *named, int *slot) {
  for (int i = 0; i < kTempAttempts; ++i) {
    const std::string name = temp_name_for(base);
    int rc = ::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) {
      // Without the privilege AT_EMPTY_PATH needs, the /proc link does it.
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      rc = ::linkat(AT_FDCWD, proc, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc == 0) {
      *named = name;
      *slot = cleanup_add(dir_fd, name.c_str());
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Opens the stream target (a FIFO or a device) for writing, without
// waiting for a FIFO's reader: one without a reader is an error (ENXIO).
int open_stream_target(const std::string &target) {
  const int fd = workfiles::open_path(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int result_open(ResultFile *r, const char *output, const ResultOptions &opts, std::string *why) {
  r->name = std::strcmp(output, "-") == 0 ? kStandardOutput : output;
  r->label =
      std::strcmp(output, "-") == 0 ? kStandardOutput : shell_quoted(output, Quoting::kWhenNeeded);
  r->noun = opts.noun;
  const std::string the = "the " + r->noun;
  if (std::strcmp(output, "-") == 0) {
    if (!opts.allow_stream) {
      errno = EINVAL;
      return fail(why, "cannot write " + the + " to", kStandardOutput);
    }
    r->stream = true;
    r->dest_fd = STDOUT_FILENO;
  } else {
    // The kind comes from the name itself: links of /proc such as
    // /proc/self/fd/N lead to pipes and sockets that no path names.
    struct stat st;
    const bool exists = ::stat(output, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return fail(why, "cannot write " + the + " to", output);
    }
    if (exists && !S_ISREG(st.st_mode)) {
      if (!opts.allow_stream) {
        errno = EINVAL;
        *why = "cannot write " + the + " to " + shell_quoted(output) + ": not a regular file";
        return -1;
      }
      // A device or a FIFO gets the bytes at the commit, as a redirection would.
      r->stream = true;
      r->dest_fd = open_stream_target(output);
      if (r->dest_fd < 0) return fail(why, "cannot write " + the + " to", output);
    } else {
      const std::string target = follow_links(output);
      if (exists) {
        // A file this process may not write is not replaced behind its back.
        const int probe =
            workfiles::open_path(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return fail(why, "cannot write " + the + " to", output);
        ::close(probe);
        r->have_mode = true;
        r->mode = st.st_mode & 07777;
      }
      const std::string dir = dir_of(target);
      if (opts.make_dirs && make_dirs(dir) != 0) {
        return fail(why, "cannot create directory", dir);
      }
      r->dir_fd = workfiles::open_path(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (r->dir_fd < 0) return fail(why, "cannot open directory", dir);
      r->base = base_of(target);
      remove_stale_temps(r->dir_fd, r->base);
      r->fd = open_temp(r->dir_fd, r->base, &r->temp_name, &r->cleanup_slot);
      if (r->fd < 0) return fail(why, "cannot create " + the + " in", dir);
    }
  }
  if (r->stream) {
    const std::string temporary = "cannot create a temporary " + r->noun + " in";
    if (opts.stream_dir_fd < 0) {
      errno = EBADF;
      return fail(why, temporary, opts.stream_dir_label);
    }
    std::string named;
    int slot = -1;
    r->fd = open_temp(opts.stream_dir_fd, r->noun, &named, &slot);
    if (r->fd < 0) return fail(why, temporary, opts.stream_dir_label);
    if (!named.empty()) {
      workfiles::unlink_at(opts.stream_dir_fd, named.c_str());  // unnamed from now on
      cleanup_forget(slot);
    }
  }
  return 0;
}

int result_sync(ResultFile *r, std::string *why) {
  if (r->stream || r->synced) return 0;
  const std::string the = "the " + r->noun;
  const auto failed = [&](const std::string &what) {
    const int code = errno;
    result_discard(r);
    errno = code;
    return fail(why, what, r->name);
  };
  if (r->have_mode && ::fchmod(r->fd, r->mode) != 0) return failed("cannot set the mode of " + the);
  if (workfiles::fsync_retrying(r->fd) != 0) return failed("cannot write " + the);
  r->synced = true;
  return 0;
}

int result_commit(ResultFile *r, std::string *why) {
  const std::string the = "the " + r->noun;
  const auto failed = [&](const std::string &what) {
    const int code = errno;
    result_discard(r);
    errno = code;
    return fail(why, what, r->name);
  };
  if (r->stream) {
    if (::lseek(r->fd, 0, SEEK_SET) < 0) return failed("cannot read " + the + " back for");
    char buf[kCopyChunk];
    for (;;) {
      const ssize_t n = workfiles::read_some(r->fd, buf, sizeof buf);
      if (n < 0) return failed("cannot read " + the + " back for");
      if (n == 0) break;
      if (write_output(r->dest_fd, buf, static_cast<std::size_t>(n)) != 0) {
        return failed("cannot write " + the + " to");
      }
    }
  } else {
    if (result_sync(r, why) != 0) return -1;
    if (r->temp_name.empty() &&
        link_temp(r->fd, r->dir_fd, r->base, &r->temp_name, &r->cleanup_slot) != 0) {
      return failed("cannot create " + the);
    }
    if (workfiles::rename_at(r->dir_fd, r->temp_name.c_str(), r->dir_fd, r->base.c_str()) != 0) {
      return failed("cannot replace " + the);
    }
    cleanup_forget(r->cleanup_slot);
    r->cleanup_slot = -1;
    r->temp_name.clear();
    workfiles::fsync_retrying(
        r->dir_fd);  // the rename itself on disk; a failure loses nothing written
  }
  if (::lseek(r->fd, 0, SEEK_SET) < 0) return failed("cannot read " + the + " back for");
  return 0;
}

void result_discard(ResultFile *r) {
  if (!r->temp_name.empty() && r->dir_fd >= 0)
    workfiles::unlink_at(r->dir_fd, r->temp_name.c_str());
  cleanup_forget(r->cleanup_slot);
  r->cleanup_slot = -1;
  r->temp_name.clear();
}

void result_close(ResultFile *r) {
  for (int *fd : {&r->fd, &r->dir_fd}) {
    if (*fd >= 0) workfiles::close_fd(*fd);
    *fd = -1;
  }
  if (r->dest_fd > STDERR_FILENO) workfiles::close_fd(r->dest_fd);
  r->dest_fd = -1;
}
