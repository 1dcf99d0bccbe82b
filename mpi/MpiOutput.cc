// Rank 0's standard output written where the user sees it: mpirun's own
// standard output, reached through pidfd_getfd or /proc.

#include "MpiOutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FileIo.h"
#include "Paths.h"
#include "StdDescriptors.h"
#include "WorkFiles.h"

namespace {

constexpr std::size_t kProcPathBytes = 64;
constexpr std::size_t kLinkBytes = 4096;
// The head of an fdinfo file holds the lines read here ("pos", "flags",
// "mnt_id", "ino", then a pseudo-terminal master's "tty-index").
constexpr std::size_t kFdInfoBytes = 1024;
constexpr int kOctal = 8;
constexpr int kDecimal = 10;

// What a link in /proc/<pid>/fd names for a pipe, and where the slave
// sides of pseudo-terminals and their master device are.
constexpr const char kPipeLinkPrefix[] = "pipe:";
constexpr const char kPtySlavePrefix[] = "/dev/pts/";
constexpr const char kPtyMasterName[] = "ptmx";
constexpr const char kFlagsField[] = "flags:";
constexpr const char kTtyIndexField[] = "tty-index:";

// The environment Open MPI's mpirun (ORTE) gives a rank: the contact of
// mpirun itself and that of the rank's local daemon, equal where mpirun
// started the rank on its own host.
constexpr const char kLauncherUriEnv[] = "OMPI_MCA_orte_hnp_uri";
constexpr const char kLocalDaemonUriEnv[] = "OMPI_MCA_orte_local_daemon_uri";
// mpirun settings under which it does not copy a rank's output unchanged
// to its own standard output: line tags, time stamps, XML, files of their
// own.
constexpr const char *kChangingFlagsEnv[] = {
    "OMPI_MCA_orte_tag_output", "OMPI_MCA_orte_timestamp_output", "OMPI_MCA_orte_xml_output"};
constexpr const char kOutputFilenameEnv[] = "OMPI_MCA_orte_output_filename";
// The names Open MPI's mpirun is installed under (mpirun and mpiexec are
// normally links to orterun).
constexpr const char *kLauncherPrograms[] = {"orterun", "mpirun", "mpiexec"};
// How a boolean setting of Open MPI reads when it is off.
constexpr const char *kOffValues[] = {"", "0", "false", "no"};

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string proc_fd_path(pid_t pid, int fd) {
  char path[kProcPathBytes];
  std::snprintf(path, sizeof path, "/proc/%ld/fd/%d", static_cast<long>(pid), fd);
  return path;
}

// The target of the link at path. Returns 0, or -1 with errno.
int read_link(const std::string &path, std::string *target) {
  char buf[kLinkBytes];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return -1;
  target->assign(buf, static_cast<std::size_t>(n));
  return 0;
}

// What /proc/<pid>/fdinfo/<fd> says of one descriptor.
struct FdInfo {
  int flags = 0;        // the open file description's flags (O_ACCMODE, O_APPEND, ...)
  long tty_index = -1;  // of a pseudo-terminal master: the number of its slave
};

// The number after field at the start of a line of text, or false.
bool field_value(const char *text, const char *field, int base, long *value) {
  const std::size_t n = std::strlen(field);
  for (const char *line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, field, n) == 0) {
      char *end = nullptr;
      *value = std::strtol(line + n, &end, base);
      return end != line + n;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

int read_fd_info(pid_t pid, int fd, FdInfo *info) {
  char path[kProcPathBytes];
  std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%d", static_cast<long>(pid), fd);
  const int in = workfiles::open_path(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  char text[kFdInfoBytes];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = workfiles::read_some(in, text + got, sizeof text - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof text - 1) break;
  }
  ::close(in);
  text[got] = '\0';
  long flags = 0;
  if (!field_value(text, kFlagsField, kOctal, &flags)) {
    errno = EINVAL;
    return -1;
  }
  info->flags = static_cast<int>(flags);
  if (!field_value(text, kTtyIndexField, kDecimal, &info->tty_index)) info->tty_index = -1;
  return 0;
}

bool reads(const FdInfo &info) { return (info.flags & O_ACCMODE) != O_WRONLY; }

// Calls visit(fd, link target) for every descriptor of pid until it
// returns true. Returns whether one did.
template <typename Visit>
bool any_fd_of(pid_t pid, Visit visit) {
  char path[kProcPathBytes];
  std::snprintf(path, sizeof path, "/proc/%ld/fd", static_cast<long>(pid));
  DIR *const dir = ::opendir(path);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent *e = ::readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(e->d_name, &end, kDecimal);
    if (end == e->d_name || *end != '\0') continue;  // "." and ".."
    std::string target;
    if (read_link(proc_fd_path(pid, static_cast<int>(fd)), &target) != 0) continue;
    if (visit(static_cast<int>(fd), target)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// True when pid holds the pipe named link (as /proc shows it) open for
// reading.
bool reads_pipe(pid_t pid, const std::string &link) {
  return any_fd_of(pid, [&](int fd, const std::string &target) {
    FdInfo info;
    return target == link && read_fd_info(pid, fd, &info) == 0 && reads(info);
  });
}

// The number of the pseudo-terminal slave named path, or -1.
long pty_slave_index(const std::string &path) {
  if (!starts_with(path, kPtySlavePrefix)) return -1;
  const char *const digits = path.c_str() + std::strlen(kPtySlavePrefix);
  char *end = nullptr;
  const long index = std::strtol(digits, &end, kDecimal);
  return end != digits && *end == '\0' && index >= 0 ? index : -1;
}

bool off_value(const char *value) {
  for (const char *off : kOffValues) {
    if (std::strcmp(value, off) == 0) return true;
  }
  return false;
}

// pidfd_getfd(2) of descriptor fd of pid: a new descriptor of this process
// (close-on-exec) for the same open file description. Returns it, or -1
// with errno.
int duplicate_from(pid_t pid, int fd) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return -1;
  const long dup = ::syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), fd, 0);
  const int code = errno;
  ::close(static_cast<int>(pidfd));
  errno = code;
  return static_cast<int>(dup);
#else
  (void)pid;
  (void)fd;
  errno = ENOSYS;
  return -1;
#endif
}

bool same_file(int fd, const struct stat &want) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && same_identity(st, want);
}

}  // namespace

bool launcher_passes_output_through() {
  const char *const launcher = std::getenv(kLauncherUriEnv);
  const char *const daemon = std::getenv(kLocalDaemonUriEnv);
  if (launcher == nullptr || daemon == nullptr || *launcher == '\0' ||
      std::strcmp(launcher, daemon) != 0) {
    return false;
  }
  for (const char *name : kChangingFlagsEnv) {
    const char *const value = std::getenv(name);
    if (value != nullptr && !off_value(value)) return false;
  }
  const char *const files = std::getenv(kOutputFilenameEnv);
  return files == nullptr || *files == '\0';
}

bool is_mpirun(pid_t pid) {
  char path[kProcPathBytes];
  std::snprintf(path, sizeof path, "/proc/%ld/exe", static_cast<long>(pid));
  std::string exe;
  if (read_link(path, &exe) != 0) return false;
  const std::string base = exe.substr(exe.find_last_of('/') + 1);
  for (const char *name : kLauncherPrograms) {
    if (base == name) return true;
  }
  return false;
}

bool forwards_output_of(pid_t pid, int fd) {
  std::string own;
  if (read_link(proc_fd_path(::getpid(), fd), &own) != 0) return false;
  if (starts_with(own, kPipeLinkPrefix)) return reads_pipe(pid, own);
  const long index = pty_slave_index(own);
  if (index < 0) return false;
  return any_fd_of(pid, [&](int master, const std::string &target) {
    FdInfo info;
    return ends_with(target, kPtyMasterName) && read_fd_info(pid, master, &info) == 0 &&
           info.tty_index == index && reads(info);
  });
}

void reach_launcher_output(pid_t pid, int launcher_fd, LauncherReach reach, UserOutput *out) {
  const std::string path = proc_fd_path(pid, launcher_fd);
  std::string target;
  if (read_link(path, &target) != 0) {
    // No such descriptor: the launcher's output is closed. Anything else
    // (no permission to look) leaves the output as it is.
    if (errno == ENOENT) out->gone = true;
    return;
  }
  FdInfo info;
  struct stat st;
  if (read_fd_info(pid, launcher_fd, &info) != 0 || ::stat(path.c_str(), &st) != 0) return;
  // A descriptor open for reading only, or a pipe the launcher itself
  // reads, is one the launcher opened after its output was closed.
  if ((info.flags & O_ACCMODE) == O_RDONLY ||
      (S_ISFIFO(st.st_mode) && starts_with(target, kPipeLinkPrefix) && reads_pipe(pid, target))) {
    out->gone = true;
    return;
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode) &&
      !S_ISSOCK(st.st_mode)) {
    return;
  }
  if (reach == LauncherReach::kAny) {
    const int dup = duplicate_from(pid, launcher_fd);
    if (dup >= 0) {
      // Kept when it blocks as this process's writes expect (a regular
      // file always does); a non-blocking one is opened anew below.
      const int flags = ::fcntl(dup, F_GETFL);
      if (same_file(dup, st) && flags >= 0 && (S_ISREG(st.st_mode) || (flags & O_NONBLOCK) == 0)) {
        out->fd = dup;
        out->borrowed = true;
        return;
      }
      ::close(dup);
    }
  }
  // A new open file description writes where the launcher's does only
  // when no offset of its own comes into it: not so for a regular file
  // without O_APPEND, and a socket cannot be opened through /proc.
  if (S_ISSOCK(st.st_mode) || (S_ISREG(st.st_mode) && (info.flags & O_APPEND) == 0)) return;
  const int fd = workfiles::open_path(
      path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (info.flags & O_APPEND));
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (!same_file(fd, st) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  out->fd = fd;
  out->borrowed = true;
}

UserOutput find_user_output() {
  UserOutput out;
  // A descriptor closed at start is write_output's to report.
  if (std_closed_at_start(STDOUT_FILENO) || !launcher_passes_output_through()) return out;
  const pid_t parent = ::getppid();
  if (is_mpirun(parent) && forwards_output_of(parent, STDOUT_FILENO)) {
    reach_launcher_output(parent, STDOUT_FILENO, LauncherReach::kAny, &out);
  }
  return out;
}

int user_output_write(const UserOutput &out, const void *buf, std::size_t len) {
  if (out.gone) {
    errno = EBADF;
    return -1;
  }
  if (!out.borrowed) return write_output(out.fd, buf, len);
  return workfiles::write_full(out.fd, buf, len);
}

int user_output_stream_fd(const UserOutput &out) {
  if (out.gone) {
    errno = EBADF;
    return -1;
  }
  if (!out.borrowed) return out.fd;
  return ::fcntl(out.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

int user_output_close(UserOutput *out) {
  const UserOutput was = *out;
  *out = UserOutput{};
  if (was.gone) return 0;
  if (was.borrowed) return workfiles::close_fd(was.fd);
  if (std_closed_at_start(was.fd)) return 0;
  const int dup = ::fcntl(was.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (dup < 0) return -1;
  return workfiles::close_fd(dup);
}
