// VerbamillMapper: a stand-alone map stage. For each input it runs
// `grep -oE '[[:alpha:]]+'` piped into `tr '[:upper:]' '[:lower:]'`, which
// leave the input's lower-cased words, one per line, in a normalized file of
// the work directory, and turns every non-empty line of that file into a map
// record "<word> 1" of the map file <tmp_dir>/_map_<map_index>.tmp.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "WorkFiles.h"

namespace {

constexpr int kFixedArgs = 4;  // program, multi_map, tmp_dir, map_index
constexpr int kMsgBytes = 512;
constexpr int kCountBytes = 256;
constexpr int kReadBytes = 4096;
constexpr int kMaxLineBytes = kReadBytes - 1;  // longest word of a record
constexpr int kChildFailure = 127;             // a child's failed set-up
constexpr int kGrepNoMatch = 1;                // grep: no line selected
constexpr mode_t kDirMode = 0755;

constexpr const char kMultiMapError[] = "Error: multi_map debe ser 0 o 1.\n";
constexpr const char kMapIndexError[] = "Error: map_index inválido.\n";

// Writes all of buf; retries EINTR; any other failure ends the process at
// once with status 1.
void write_all(int fd, const void *buf, std::size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

void write_str(int fd, const char *s) { write_all(fd, s, std::strlen(s)); }

// Writes what a bounded snprintf into a buffer of size bytes left there.
void write_formatted(int fd, const char *buf, int n, std::size_t size) {
  if (n <= 0) return;
  const std::size_t len = static_cast<std::size_t>(n) < size
                              ? static_cast<std::size_t>(n)
                              : size - 1;
  write_all(fd, buf, len);
}

// "<prefix>: <text of errno>\n" on standard error.
void log_errno_msg(const char *prefix) {
  char buf[kMsgBytes];
  const int n = std::snprintf(buf, sizeof buf, "%s: %s\n", prefix,
                              std::strerror(errno));
  write_formatted(STDERR_FILENO, buf, n, sizeof buf);
}

void log_usage(const char *progname) {
  char buf[kMsgBytes];
  const int n = std::snprintf(
      buf, sizeof buf,
      "Uso: %s <multi_map:0|1> <tmp_dir> <map_index> <input1> [input2 ...]\n",
      progname);
  write_formatted(STDERR_FILENO, buf, n, sizeof buf);
}

// Makes sure path names a directory, creating it (the last component only)
// when it cannot be found. Returns 0, or -1 with errno (ENOTDIR when path
// exists but is no directory).
int ensure_dir_exists(const char *path) {
  struct stat st;
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  return ::mkdir(path, kDirMode) == 0 ? 0 : -1;
}

// Builds "<dir>/<prefix><index>.tmp" into out. Returns 0, or -1 with
// ENAMETOOLONG when the name does not fit: a cut name is never used.
int build_path(char *out, std::size_t out_size, const char *dir,
               const char *prefix, int index) {
  const int n = std::snprintf(out, out_size, "%s/%s%d.tmp", dir, prefix, index);
  if (n < 0 || static_cast<std::size_t>(n) >= out_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Waits for child pid. Returns 0 when it exited with status 0 (or with
// grep's "no match" status 1 when no_match_ok), else -1 with ECHILD, or the
// wait's own errno.
int wait_child(pid_t pid, bool no_match_ok) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Signal number and exit status all zero; the core-dump bit is ignored.
  if ((status & 0xFF7F) == 0) return 0;
  if (no_match_ok && WIFEXITED(status) && WEXITSTATUS(status) == kGrepNoMatch) {
    return 0;
  }
  errno = ECHILD;
  return -1;
}

// Runs grep on input_file piped into tr, which writes normalized_file.
// Returns 0 when both ended well, else -1 with errno.
int extract_normalized_words(const char *input_file,
                             const char *normalized_file) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;

  const pid_t grep_pid = ::fork();
  if (grep_pid == 0) {
    if (::dup2(pipefd[1], STDOUT_FILENO) < 0) _exit(kChildFailure);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    // "--" ends the options: an input named "-x" is read as a file.
    ::execlp("grep", "grep", "-oE", "[[:alpha:]]+", "--", input_file,
             static_cast<char *>(nullptr));
    _exit(kChildFailure);
  }
  if (grep_pid < 0) {
    const int saved = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    errno = saved;
    return -1;
  }

  const pid_t tr_pid = ::fork();
  if (tr_pid == 0) {
    const int fd = ::open(normalized_file, O_WRONLY | O_CREAT | O_TRUNC,
                          workfiles::kFileMode);
    if (fd < 0) _exit(kChildFailure);
    if (::dup2(pipefd[0], STDIN_FILENO) < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
      _exit(kChildFailure);
    }
    ::close(fd);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execlp("tr", "tr", "[:upper:]", "[:lower:]", static_cast<char *>(nullptr));
    _exit(kChildFailure);
  }
  if (tr_pid < 0) {
    // No child is left behind: the grep already started is stopped.
    const int saved = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::kill(grep_pid, SIGKILL);
    while (::waitpid(grep_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    return -1;
  }

  // Closed before waiting, so that tr sees the end of its input.
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  // Both are waited for; the first failure is the one reported.
  const int grep_rc = wait_child(grep_pid, true);
  const int saved = errno;
  const int tr_rc = wait_child(tr_pid, false);
  if (grep_rc != 0) {
    errno = saved;
    return -1;
  }
  return tr_rc;
}

// Turns every non-empty line of normalized_file into a record of map_file
// (appending when append_mode, else truncating it first) and adds the count
// to *word_count. Returns 0, or -1 with errno (ENOMEM for a line of more than
// 4095 bytes); records written before a failure stay.
int emit_map_file(const char *normalized_file, const char *map_file,
                  int append_mode, long *word_count) {
  const int infd = ::open(normalized_file, O_RDONLY);
  if (infd < 0) return -1;
  const int flags = O_WRONLY | O_CREAT | (append_mode != 0 ? O_APPEND : O_TRUNC);
  const int outfd = ::open(map_file, flags, workfiles::kFileMode);
  if (outfd < 0) {
    const int saved = errno;
    ::close(infd);
    errno = saved;
    return -1;
  }
  auto fail = [&](int code) {
    ::close(infd);
    ::close(outfd);
    errno = code;
    return -1;
  };
  auto emit = [&](const char *line, std::size_t len) {
    write_all(outfd, line, len);
    write_str(outfd, workfiles::kMapRecordSuffix);
    ++*word_count;
  };

  char rbuf[kReadBytes];
  char line[kReadBytes];
  std::size_t line_len = 0;
  ssize_t n;
  while ((n = ::read(infd, rbuf, sizeof rbuf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (rbuf[i] == '\n') {
        if (line_len > 0) emit(line, line_len);
        line_len = 0;
      } else if (line_len == static_cast<std::size_t>(kMaxLineBytes)) {
        return fail(ENOMEM);
      } else {
        line[line_len++] = rbuf[i];
      }
    }
  }
  if (n < 0) return fail(errno);
  if (line_len > 0) emit(line, line_len);  // a last line without newline
  if (::close(infd) != 0) {
    const int saved = errno;
    ::close(outfd);
    errno = saved;
    return -1;
  }
  return ::close(outfd) == 0 ? 0 : -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  if (argc < kFixedArgs + 1) {
    log_usage(argv[0]);
    return 1;
  }
  const int multi_map = std::atoi(argv[1]);
  const char *const tmp_dir = argv[2];
  const int map_index = std::atoi(argv[3]);
  if (multi_map != 0 && multi_map != 1) {
    write_all(STDERR_FILENO, kMultiMapError, sizeof kMultiMapError - 1);
    return 1;
  }
  if (map_index < 0) {
    write_all(STDERR_FILENO, kMapIndexError, sizeof kMapIndexError - 1);
    return 1;
  }
  // Both names are checked before anything is created, opened or removed.
  char map_file[workfiles::kMapperPathBytes];
  char normalized_file[workfiles::kMapperPathBytes];
  if (build_path(map_file, sizeof map_file, tmp_dir, workfiles::kMapperMapPrefix,
                 map_index) != 0 ||
      build_path(normalized_file, sizeof normalized_file, tmp_dir,
                 workfiles::kMapperNormPrefix, map_index) != 0) {
    log_errno_msg("build_path tmp_dir");
    return 1;
  }
  if (ensure_dir_exists(tmp_dir) != 0) {
    log_errno_msg("mkdir/stat tmp_dir");
    return 1;
  }

  long total_words = 0;
  const int n_inputs = argc - kFixedArgs;
  for (int i = 0; i < n_inputs; ++i) {
    const char *const input_file = argv[kFixedArgs + i];
    if (extract_normalized_words(input_file, normalized_file) != 0) {
      log_errno_msg("extract_normalized_words");
      return 1;
    }
    if (emit_map_file(normalized_file, map_file, i > 0, &total_words) != 0) {
      log_errno_msg("emit_map_file");
      ::unlink(normalized_file);
      return 1;
    }
    ::unlink(normalized_file);
  }

  char count[kCountBytes];
  const int n = std::snprintf(count, sizeof count,
                              "[Verbamill:map] Processed %ld words.\n",
                              total_words);
  write_formatted(STDOUT_FILENO, count, n, sizeof count);
  return 0;
}
