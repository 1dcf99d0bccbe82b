// VerbamillMapper: a stand-alone map stage. For each input it runs
// `grep -oE '[[:alpha:]]+'` piped into `tr '[:upper:]' '[:lower:]'`, which
// leave the input's lower-cased words, one per line, in a normalized file of
// the work directory, and turns every non-empty line of that file into a map
// record "<word> 1" of the map file <tmp_dir>/_map_<map_index>.tmp.
//
// Before anything is created it refuses an input that is one of the run's
// own work files (reading it would destroy or double it). Every step that
// fails is named on standard error, with status 1; a map file left by a
// failed run holds whole records only.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Errors.h"
#include "Paths.h"
#include "StdDescriptors.h"
#include "WorkFiles.h"

namespace {

constexpr int kFixedArgs = 4;  // program, multi_map, tmp_dir, map_index
constexpr int kMsgBytes = 512;
constexpr int kCountBytes = 256;
constexpr int kReadBytes = 4096;
constexpr int kMaxLineBytes = kReadBytes - 1;     // longest word of a record
constexpr int kWriteBytes = workfiles::kIoChunk;  // records gathered per write
constexpr int kChildFailure = 127;                // a child's failed set-up
constexpr int kGrepNoMatch = 1;                   // grep: no line selected
constexpr int kRefusedStatus = 2;                 // an input is a work file

constexpr const char kProgramName[] = "VerbamillMapper";
constexpr const char kMultiMapError[] = "Error: multi_map debe ser 0 o 1.\n";
constexpr const char kMapIndexError[] = "Error: map_index inválido.\n";
constexpr const char kStdoutStep[] = "write standard output";

// "<prefix>: <text of errno>\n" on standard error.
void log_errno_msg(const char *prefix) {
  char buf[kMsgBytes];
  const int n = std::snprintf(buf, sizeof buf, "%s: %s\n", prefix, std::strerror(errno));
  if (n > 0) print_error(buf);
}

void log_usage(const char *progname) {
  print_error("Uso: ");
  print_error(progname);
  print_error(" <multi_map:0|1> <tmp_dir> <map_index> <input1> [input2 ...]\n");
}

// fork(2), retried when a signal interrupts it.
pid_t fork_retrying() {
  pid_t pid;
  do {
    pid = ::fork();
  } while (pid < 0 && errno == EINTR);
  return pid;
}

// Closes fd, keeping errno as it was.
void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Closes a descriptor that was written to. Returns 0, or -1 with errno when
// the data may not have reached the file. An interrupted close is done:
// Linux releases the descriptor whatever close returns, so it is never
// retried (that could close a descriptor opened since).
int close_written(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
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
  return ::mkdir(path, workfiles::kDirMode) == 0 ? 0 : -1;
}

// Builds "<dir>/<prefix><index>.tmp" into out. Returns 0, or -1 with
// ENAMETOOLONG when the name does not fit: a cut name is never used.
int build_path(char *out, std::size_t out_size, const char *dir, const char *prefix, int index) {
  const int n = std::snprintf(out, out_size, "%s/%s%d.tmp", dir, prefix, index);
  if (n < 0 || static_cast<std::size_t>(n) >= out_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Reports the first of the n inputs that is the map file or the normalized
// file of this run. Returns true when there is one.
bool refuse_work_file_input(char *const *inputs, int n, const char *map_file,
                            const char *normalized_file) {
  for (int i = 0; i < n; ++i) {
    for (const char *work : {map_file, normalized_file}) {
      if (!same_file(inputs[i], work)) continue;
      print_error(kProgramName);
      print_error(": refusing to read '");
      print_error(inputs[i]);
      print_error("': it is one of this run's work files (");
      print_error(work);
      print_error(")\n");
      return true;
    }
  }
  return false;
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
int extract_normalized_words(const char *input_file, const char *normalized_file) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;

  const pid_t grep_pid = fork_retrying();
  if (grep_pid == 0) {
    if (::dup2(pipefd[1], STDOUT_FILENO) < 0) _exit(kChildFailure);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    // "--" ends the options: an input named "-x" is read as a file.
    ::execlp("grep", "grep", "-oE", "[[:alpha:]]+", "--", input_file, static_cast<char *>(nullptr));
    _exit(kChildFailure);
  }
  if (grep_pid < 0) {
    const int saved = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    errno = saved;
    return -1;
  }

  const pid_t tr_pid = fork_retrying();
  if (tr_pid == 0) {
    const int fd = workfiles::open_path(normalized_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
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

  // Closed before waiting, so that tr sees the end of its input. (A close
  // that reports an error has released the descriptor all the same.)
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

// The map file being written: records gathered for one write, and how many
// bytes at the start of the file are whole records.
struct MapOutput {
  int fd = -1;
  off_t whole = 0;
  std::size_t used = 0;
  char buf[kWriteBytes];
};

// Writes the gathered records. A write that fails midway would leave a cut
// record at the end of the file: the file is cut back to its whole records.
// Returns 0, or -1 with the write's errno.
int flush_records(MapOutput *out) {
  if (out->used == 0) return 0;
  if (workfiles::write_full(out->fd, out->buf, out->used) != 0) {
    const int saved = errno;
    (void)!::ftruncate(out->fd, out->whole);
    errno = saved;
    return -1;
  }
  out->whole += static_cast<off_t>(out->used);
  out->used = 0;
  return 0;
}

// Adds the record "<word> 1" (word: len bytes, at most kMaxLineBytes).
// Returns 0, or -1 with errno when a write failed.
int add_record(MapOutput *out, const char *word, std::size_t len) {
  const std::size_t need = len + workfiles::kMapRecordSuffixLen;
  if (out->used + need > sizeof out->buf && flush_records(out) != 0) return -1;
  std::memcpy(out->buf + out->used, word, len);
  std::memcpy(out->buf + out->used + len, workfiles::kMapRecordSuffix,
              workfiles::kMapRecordSuffixLen);
  out->used += need;
  return 0;
}

// Turns every non-empty line of normalized_file into a record of map_file
// (appending when append_mode, else truncating it first) and adds the count
// to *word_count. Returns 0, or -1 with errno (ENOMEM for a line of more than
// 4095 bytes, or the error of the read, write or close that failed); the
// whole records written before a failure stay.
int emit_map_file(const char *normalized_file, const char *map_file, bool append_mode,
                  long *word_count) {
  const int infd = workfiles::open_path(normalized_file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (infd < 0) return -1;
  // Work files are never opened through a symbolic link.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append_mode ? O_APPEND : O_TRUNC);
  MapOutput out;
  out.fd = workfiles::open_path(map_file, flags, workfiles::kFileMode);
  if (out.fd < 0) {
    close_keeping_errno(infd);
    return -1;
  }
  auto fail = [&](int code) {
    ::close(infd);
    ::close(out.fd);
    errno = code;
    return -1;
  };
  struct stat st;
  if (::fstat(out.fd, &st) != 0) return fail(errno);
  out.whole = st.st_size;

  char rbuf[kReadBytes];
  char line[kReadBytes];
  std::size_t line_len = 0;
  long words = 0;
  for (;;) {
    const ssize_t n = workfiles::read_some(infd, rbuf, sizeof rbuf);
    if (n == 0) break;
    if (n < 0) return fail(errno);
    for (ssize_t i = 0; i < n; ++i) {
      if (rbuf[i] == '\n') {
        if (line_len > 0) {
          if (add_record(&out, line, line_len) != 0) return fail(errno);
          ++words;
        }
        line_len = 0;
      } else if (line_len == static_cast<std::size_t>(kMaxLineBytes)) {
        return fail(flush_records(&out) != 0 ? errno : ENOMEM);
      } else {
        line[line_len++] = rbuf[i];
      }
    }
  }
  if (line_len > 0) {  // a last line without newline
    if (add_record(&out, line, line_len) != 0) return fail(errno);
    ++words;
  }
  if (flush_records(&out) != 0) return fail(errno);
  ::close(infd);  // only read: whatever close says, nothing is lost
  if (close_written(out.fd) != 0) return -1;
  *word_count += words;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  ensure_std_descriptors();
  std::setlocale(LC_ALL, "");
  if (argc < kFixedArgs + 1) {
    log_usage(argv[0]);
    return 1;
  }
  const int multi_map = std::atoi(argv[1]);
  const char *const tmp_dir = argv[2];
  const int map_index = std::atoi(argv[3]);
  if (multi_map != 0 && multi_map != 1) {
    print_error(kMultiMapError);
    return 1;
  }
  if (map_index < 0) {
    print_error(kMapIndexError);
    return 1;
  }
  // Both names are checked before anything is created, opened or removed.
  char map_file[workfiles::kMapperPathBytes];
  char normalized_file[workfiles::kMapperPathBytes];
  if (build_path(map_file, sizeof map_file, tmp_dir, workfiles::kMapperMapPrefix, map_index) != 0 ||
      build_path(normalized_file, sizeof normalized_file, tmp_dir, workfiles::kMapperNormPrefix,
                 map_index) != 0) {
    log_errno_msg("build_path tmp_dir");
    return 1;
  }
  const int n_inputs = argc - kFixedArgs;
  char *const *const inputs = argv + kFixedArgs;
  if (refuse_work_file_input(inputs, n_inputs, map_file, normalized_file)) {
    return kRefusedStatus;
  }
  if (ensure_dir_exists(tmp_dir) != 0) {
    log_errno_msg("mkdir/stat tmp_dir");
    return 1;
  }

  long total_words = 0;
  for (int i = 0; i < n_inputs; ++i) {
    if (extract_normalized_words(inputs[i], normalized_file) != 0) {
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
  const int n =
      std::snprintf(count, sizeof count, "[Verbamill:map] Processed %ld words.\n", total_words);
  if (n > 0 && workfiles::write_full(STDOUT_FILENO, count, static_cast<std::size_t>(n)) != 0) {
    log_errno_msg(kStdoutStep);
    return 1;
  }
  return 0;
}
