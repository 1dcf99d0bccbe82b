// VerbamillMapper: a stand-alone map stage. For each input it runs
// `grep -oE '[[:alpha:]]+'` piped into `tr '[:upper:]' '[:lower:]'`, which
// leave the input's lower-cased words, one per line, in a normalized file of
// the work directory, and turns every non-empty line of that file into a map
// record "<word> 1" of the map file <tmp_dir>/_map_<map_index>.tmp.
//
// Before anything is created it refuses an input that is one of the run's
// own work files (reading it would destroy or double it), and one that is
// missing, unreadable or no regular file (grep could wait on it for good).
// It then holds the shared lock of the work directory to the end: mappers of
// other indexes may run beside it, a chain run that writes the directory may
// not. Its grep and tr children never outlive it, and a SIGINT, SIGTERM or
// SIGHUP is passed on to them before it ends with that signal. Every step
// that fails is named on standard error, with status 1; a map file left by a
// failed run holds whole records only.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "ChildProcess.h"
#include "DirLock.h"
#include "Errors.h"
#include "OutOfMemory.h"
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
constexpr const char kExtractStep[] = "extract_normalized_words";
// grep reads standard input for an input named "-", even after "--"; this
// other name of the same file keeps it a file.
constexpr const char kDashInput[] = "-";
constexpr const char kDashInputAsFile[] = "./-";

// Formats one line into a kMsgBytes buffer and writes it to standard error;
// a line cut to the buffer still ends with its newline.
__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...) {
  char buf[kMsgBytes];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) >= sizeof buf) buf[sizeof buf - 2] = '\n';
  print_error(buf);
}

// "<prefix>: <text of errno>\n" on standard error.
void log_errno_msg(const char *prefix) { log_line("%s: %s\n", prefix, std::strerror(errno)); }

void log_usage(const char *progname) {
  print_error("Uso: ");
  print_error(progname);
  print_error(" <multi_map:0|1> <tmp_dir> <map_index> <input1> [input2 ...]\n");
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

// Takes the shared lock of the work directory open on dir_fd, named dir.
// Returns true when it is held; otherwise reports why (status 1).
bool lock_work_dir(int dir_fd, const char *dir) {
  char why[kDirLockLineBytes + PATH_MAX];
  if (dir_lock_or_say(dir_fd, DirLockMode::kShared, "the work directory", dir, why, sizeof why) ==
      0) {
    return true;
  }
  print_error(kProgramName);
  print_error(": ");
  print_error(why);
  print_error("\n");
  return false;
}

// A child of the extraction that did not end well, and how it ended.
struct ChildFailure {
  const char *tool = nullptr;  // nullptr: the failure is in errno
  ChildOutcome outcome{};
};

// Waits for the child pid running tool. Returns 0 when it exited with status
// 0 (or with grep's "no match" status 1 when no_match_ok); -1 with errno when
// the wait failed; -1 with *failure telling how it ended otherwise.
int wait_child(pid_t pid, const char *tool, bool no_match_ok, ChildFailure *failure) {
  int status = 0;
  if (await_child(pid, &status) != 0) return -1;
  const ChildOutcome outcome = child_outcome(status);
  if (outcome.end == ChildEnd::kSucceeded) return 0;
  if (no_match_ok && outcome.end == ChildEnd::kExited && outcome.code == kGrepNoMatch) return 0;
  *failure = {tool, outcome};
  return -1;
}

// Writes the line of a child of the extraction of input that did not end
// well.
void log_child_failure(const ChildFailure &failure, const char *input) {
  const ChildOutcome &o = failure.outcome;
  if (o.end == ChildEnd::kKilled) {
    log_line("%s: %s was killed by signal %d (input %s)\n", kExtractStep, failure.tool, o.code,
             input);
  } else if (o.code == kChildFailure) {
    log_line("%s: %s could not be started, exit status %d (input %s)\n", kExtractStep, failure.tool,
             o.code, input);
  } else {
    log_line("%s: %s ended with exit status %d (input %s)\n", kExtractStep, failure.tool, o.code,
             input);
  }
}

// Runs grep on input_file piped into tr, which writes the normalized file
// norm_name of the work directory open on dir_fd (created, or emptied, first:
// never through a symbolic link). Returns 0 when both ended well; else -1
// with errno, or with *failure telling which child ended how. No child is
// left running either way.
int extract_normalized_words(const char *input_file, int dir_fd, const char *norm_name,
                             ChildFailure *failure) {
  const int normfd = workfiles::openat_path(dir_fd, norm_name,
                                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                            workfiles::kFileMode);
  if (normfd < 0) return -1;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    close_keeping_errno(normfd);
    return -1;
  }
  const char *const grep_input =
      std::strcmp(input_file, kDashInput) == 0 ? kDashInputAsFile : input_file;

  const pid_t grep_pid = start_child();
  if (grep_pid == 0) {
    if (::dup2(pipefd[1], STDOUT_FILENO) < 0) _exit(kChildFailure);
    // "--" ends the options: an input named "-x" is read as a file.
    ::execlp("grep", "grep", "-oE", "[[:alpha:]]+", "--", grep_input, static_cast<char *>(nullptr));
    _exit(kChildFailure);
  }
  if (grep_pid < 0) {
    const int saved = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::close(normfd);
    errno = saved;
    return -1;
  }

  const pid_t tr_pid = start_child();
  if (tr_pid == 0) {
    if (::dup2(pipefd[0], STDIN_FILENO) < 0 || ::dup2(normfd, STDOUT_FILENO) < 0) {
      _exit(kChildFailure);
    }
    ::execlp("tr", "tr", "[:upper:]", "[:lower:]", static_cast<char *>(nullptr));
    _exit(kChildFailure);
  }
  // Closed before waiting, so that tr sees the end of its input. (A close
  // that reports an error has released the descriptor all the same, and
  // what tr writes is tr's to store.)
  const int fork_errno = errno;
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  ::close(normfd);
  if (tr_pid < 0) {
    // No child is left behind: the grep already started is stopped.
    ::kill(grep_pid, SIGKILL);
    int status = 0;
    (void)await_child(grep_pid, &status);
    errno = fork_errno;
    return -1;
  }

  // Both are waited for; the first failure is the one reported, unless grep
  // only died of a broken pipe: then tr, its reader, ended first, and tr's
  // ending is the cause.
  ChildFailure grep_failure;
  ChildFailure tr_failure;
  const int grep_rc = wait_child(grep_pid, "grep", true, &grep_failure);
  const int saved = errno;
  const int tr_rc = wait_child(tr_pid, "tr", false, &tr_failure);
  const bool broken_pipe = grep_failure.tool != nullptr &&
                           grep_failure.outcome.end == ChildEnd::kKilled &&
                           grep_failure.outcome.code == SIGPIPE;
  if (grep_rc != 0 && !(broken_pipe && tr_rc != 0)) {
    *failure = grep_failure;
    errno = saved;
    return -1;
  }
  if (tr_rc != 0) *failure = tr_failure;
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

// Turns every non-empty line of the normalized file norm_name into a record
// of the map file map_name, both in the work directory open on dir_fd and
// never opened through a symbolic link (the map file is appended to when
// append_mode, else emptied first), and adds the count to *word_count. A line
// of more than kMaxLineBytes bytes is cut to its first kMaxLineBytes, the
// rest of it dropped. Returns 0, or -1 with the errno of the read, write or
// close that failed; the whole records written before a failure stay.
int emit_map_file(int dir_fd, const char *norm_name, const char *map_name, bool append_mode,
                  long *word_count) {
  const int infd = workfiles::openat_path(dir_fd, norm_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (infd < 0) return -1;
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append_mode ? O_APPEND : O_TRUNC);
  MapOutput out;
  out.fd = workfiles::openat_path(dir_fd, map_name, flags, workfiles::kFileMode);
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
  char line[kMaxLineBytes];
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
      } else if (line_len < sizeof line) {
        line[line_len++] = rbuf[i];
      }  // else: past the longest word kept, dropped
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

int main(int argc, char **argv) try {
  ensure_std_descriptors();
  std::setlocale(LC_ALL, "");
  forward_end_signals();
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
  // The names inside the work directory: what follows "<tmp_dir>/".
  const std::size_t dir_len = std::strlen(tmp_dir) + 1;
  const char *const map_name = map_file + dir_len;
  const char *const norm_name = normalized_file + dir_len;
  const int n_inputs = argc - kFixedArgs;
  char *const *const inputs = argv + kFixedArgs;
  if (refuse_work_file_input(inputs, n_inputs, map_file, normalized_file)) {
    return kRefusedStatus;
  }
  if (refuse_unreadable_tool_input(inputs, n_inputs)) return 1;
  if (ensure_dir_exists(tmp_dir) != 0) {
    log_errno_msg("mkdir/stat tmp_dir");
    return 1;
  }
  // Held to the end (the descriptor is never closed); every work file is
  // opened in the directory locked.
  const int dir_fd = workfiles::open_path(tmp_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    log_errno_msg("open tmp_dir");
    return 1;
  }
  if (!lock_work_dir(dir_fd, tmp_dir)) return 1;

  long total_words = 0;
  for (int i = 0; i < n_inputs; ++i) {
    ChildFailure failure;
    if (extract_normalized_words(inputs[i], dir_fd, norm_name, &failure) != 0) {
      if (failure.tool != nullptr) {
        log_child_failure(failure, inputs[i]);
      } else {
        log_errno_msg(kExtractStep);
      }
      return 1;
    }
    if (emit_map_file(dir_fd, norm_name, map_name, i > 0, &total_words) != 0) {
      log_errno_msg("emit_map_file");
      ::unlinkat(dir_fd, norm_name, 0);
      return 1;
    }
    ::unlinkat(dir_fd, norm_name, 0);
  }

  char count[kCountBytes];
  const int n =
      std::snprintf(count, sizeof count, "[Verbamill:map] Processed %ld words.\n", total_words);
  if (n > 0 && workfiles::write_full(STDOUT_FILENO, count, static_cast<std::size_t>(n)) != 0) {
    log_errno_msg(kStdoutStep);
    return 1;
  }
  return 0;
} catch (const std::bad_alloc &) {
  exit_out_of_memory("VerbamillMapper", 1);
}
