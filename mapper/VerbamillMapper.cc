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
// not. Both files are written under partial names (WorkFiles.h) and renamed
// into place only when whole: the normalized file once grep and tr ended
// well, the map file once every input's records are in it. The map file's
// partial file is also the lock of its index, held to the end: a second run
// with the same index is refused before it writes anything. Its grep and tr
// children never outlive it, and a SIGINT, SIGTERM or SIGHUP is passed on to
// them before it ends with that signal; the partial files go with any end
// before their rename. Every step that fails is named on standard error,
// with status 1, and leaves the earlier map file as it was.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ChildProcess.h"
#include "Cleanup.h"
#include "DirLock.h"
#include "FileIo.h"
#include "OutOfMemory.h"
#include "ProgramStatus.h"
#include "SeedShell.h"
#include "StdDescriptors.h"
#include "WorkFiles.h"

namespace {

constexpr int kFixedArgs = 4;  // program, multi_map, tmp_dir, map_index
constexpr int kCountBytes = 256;
constexpr int kReadBytes = 4096;
constexpr int kMaxLineBytes = kReadBytes - 1;     // longest word of a record
constexpr int kWriteBytes = workfiles::kIoChunk;  // records gathered per write
constexpr int kRefusedStatus = kUsageStatus;      // an input is a work file
// grep, its options, the input, and the end of the list.
constexpr int kGrepArgvEntries = 1 + kWordGrepOptionCount + 2;

constexpr const char kProgramName[] = "VerbamillMapper";
constexpr const char kUsageArguments[] =
    "<multi_map:0|1> <tmp_dir> <map_index> <input1> [input2 ...]";
constexpr const char kMultiMapError[] = "Error: multi_map debe ser 0 o 1.\n";
constexpr const char kMapIndexError[] = "Error: map_index inválido.\n";
constexpr const char kExtractStep[] = "extract_normalized_words";
constexpr const char kEmitStep[] = "emit_map_file";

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

// The files of one run in its work directory, as "<tmp_dir>/<name>" (for
// messages and for comparing inputs with them) and the name in the directory
// (for the calls relative to it).
enum RunFile { kMapFile, kNormFile, kMapPart, kNormPart, kRunFileCount };
struct RunFiles {
  char path[kRunFileCount][workfiles::kMapperPathBytes];
  const char *name[kRunFileCount];
};

// Builds the names of the run's files for index in tmp_dir. Returns 0, or
// -1 with ENAMETOOLONG when one does not fit.
int build_run_files(RunFiles *files, const char *tmp_dir, int index) {
  char part_map[workfiles::kMapperPathBytes];
  char part_norm[workfiles::kMapperPathBytes];
  if (workfiles::partial_name(part_map, sizeof part_map, workfiles::kMapperMapPrefix) != 0 ||
      workfiles::partial_name(part_norm, sizeof part_norm, workfiles::kMapperNormPrefix) != 0) {
    return -1;
  }
  const char *const prefixes[kRunFileCount] = {workfiles::kMapperMapPrefix,
                                               workfiles::kMapperNormPrefix, part_map, part_norm};
  const std::size_t dir_len = std::strlen(tmp_dir) + 1;  // "<tmp_dir>/"
  for (int f = 0; f < kRunFileCount; ++f) {
    if (build_path(files->path[f], sizeof files->path[f], tmp_dir, prefixes[f], index) != 0) {
      return -1;
    }
    files->name[f] = files->path[f] + dir_len;
  }
  return 0;
}

// Reports the first of the n inputs that is one of the run's files (also
// one not made yet). Returns true when there is one.
bool refuse_own_input(char *const *inputs, int n, const RunFiles &files) {
  const char *work[kRunFileCount];
  for (int f = 0; f < kRunFileCount; ++f) work[f] = files.path[f];
  return refuse_work_file_input(kProgramName, {inputs, static_cast<std::size_t>(n)}, work);
}

// Takes the lock of the map file's index: its partial file in the work
// directory open on dir_fd, opened and locked (lock_file_at), then emptied
// of what a run that was killed left there, and registered for removal
// should the run end before its rename (*slot). Returns the descriptor, held
// open (and the lock with it) until the rename; or -1 after reporting why:
// another run writes the map file (nothing is touched then), or the file
// cannot be made.
int lock_map_file(int dir_fd, const RunFiles &files, int *slot) {
  long holder = 0;
  const int fd = lock_file_at(dir_fd, files.name[kMapPart], &holder);
  if (fd < 0) {
    if (errno != EWOULDBLOCK) {
      say_step_error(kEmitStep);
    } else if (holder > 0) {
      say_line(
          "%s: the map file '%s' is being written by another run (pid %ld); wait for it or "
          "run elsewhere\n",
          kProgramName, files.path[kMapFile], holder);
    } else {
      say_line(
          "%s: the map file '%s' is being written by another run; wait for it or run "
          "elsewhere\n",
          kProgramName, files.path[kMapFile]);
    }
    return -1;
  }
  *slot = cleanup_add(dir_fd, files.name[kMapPart]);
  if (::ftruncate(fd, 0) != 0) {
    say_step_error(kEmitStep);
    return -1;
  }
  return fd;
}

// Creates the partial file name in the directory open on dir_fd for
// writing, mode 0644 before the umask, and registers it for removal (*slot).
// A regular file already there was left by a run of this index that was
// killed (the index is locked): it is removed first. Anything else under
// the name is no file of this program and stays: the create fails then.
// Returns the descriptor, or -1 with errno.
int create_partial(int dir_fd, const char *name, int *slot) {
  remove_leftover_partial(dir_fd, name);
  return open_partial(dir_fd, name, slot);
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
  if (no_match_ok && outcome.end == ChildEnd::kExited && outcome.code == kGrepNoMatchStatus) {
    return 0;
  }
  *failure = {tool, outcome};
  return -1;
}

// Writes the line of a child of the extraction of input that did not end
// well.
void log_child_failure(const ChildFailure &failure, const char *input) {
  const ChildOutcome &o = failure.outcome;
  if (o.end == ChildEnd::kKilled) {
    say_line("%s: %s was killed by signal %d (input %s)\n", kExtractStep, failure.tool, o.code,
             input);
  } else if (o.code == kChildSetupStatus) {
    say_line("%s: %s could not be started, exit status %d (input %s)\n", kExtractStep, failure.tool,
             o.code, input);
  } else {
    say_line("%s: %s ended with exit status %d (input %s)\n", kExtractStep, failure.tool, o.code,
             input);
  }
}

// Runs grep on input_file piped into tr, whose output is the file open on
// normfd (closed here). Returns 0 when both ended well; else -1 with errno,
// or with *failure telling which child ended how. No child is left running
// either way.
int run_grep_tr(const char *input_file, int normfd, ChildFailure *failure) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    close_keeping_errno(normfd);
    return -1;
  }
  const char *grep_argv[kGrepArgvEntries];
  int k = 0;
  grep_argv[k++] = "grep";
  for (const char *option : kWordGrepOptions) grep_argv[k++] = option;
  grep_argv[k++] = tool_input_name(input_file);
  grep_argv[k] = nullptr;

  const pid_t grep_pid = start_child();
  if (grep_pid == 0) {
    if (::dup2(pipefd[1], STDOUT_FILENO) < 0) _exit(kChildSetupStatus);
    ::execvp("grep", const_cast<char *const *>(grep_argv));
    _exit(kChildSetupStatus);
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
      _exit(kChildSetupStatus);
    }
    ::execvp(kLowerTrArgv[0], const_cast<char *const *>(kLowerTrArgv));
    _exit(kChildSetupStatus);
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

// Runs grep on input_file piped into tr, which writes the normalized file
// of the work directory open on dir_fd under its partial name (never through
// a symbolic link); once both ended well, the partial file is renamed over
// the normalized file. Returns 0 then; else -1 with errno, or with *failure
// telling which child ended how, the partial file removed and an earlier
// normalized file untouched. No child is left running either way.
int extract_normalized_words(const char *input_file, int dir_fd, const RunFiles &files,
                             ChildFailure *failure) {
  int slot = -1;
  const int normfd = create_partial(dir_fd, files.name[kNormPart], &slot);
  if (normfd < 0) return -1;
  const int rc = run_grep_tr(input_file, normfd, failure);
  if (rc == 0 && cleanup_rename(dir_fd, files.name[kNormPart], files.name[kNormFile], slot) == 0) {
    return 0;
  }
  discard_partial(dir_fd, files.name[kNormPart], &slot);
  return -1;
}

// The map file being written, under its partial name: the descriptor (its
// lock too) and the records gathered for one write.
struct MapOutput {
  int fd = -1;
  std::size_t used = 0;
  char buf[kWriteBytes];
};

// Writes the gathered records. Returns 0, or -1 with the write's errno (the
// run then fails, and the partial file goes with it).
int flush_records(MapOutput *out) {
  if (out->used == 0) return 0;
  if (workfiles::write_full(out->fd, out->buf, out->used) != 0) return -1;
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

// Turns every non-empty line of the normalized file norm_name of the work
// directory open on dir_fd (never opened through a symbolic link) into a
// record added to *out, and adds the count to *word_count. A line of more
// than kMaxLineBytes bytes is cut to its first kMaxLineBytes, the rest of it
// dropped. Returns 0, or -1 with the errno of the open, read or write that
// failed.
int emit_map_file(int dir_fd, const char *norm_name, MapOutput *out, long *word_count) {
  const int infd = workfiles::openat_path(dir_fd, norm_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (infd < 0) return -1;
  auto fail = [&](int code) {
    ::close(infd);
    errno = code;
    return -1;
  };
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
          if (add_record(out, line, line_len) != 0) return fail(errno);
          ++words;
        }
        line_len = 0;
      } else if (line_len < sizeof line) {
        line[line_len++] = rbuf[i];
      }  // else: past the longest word kept, dropped
    }
  }
  if (line_len > 0) {  // a last line without newline
    if (add_record(out, line, line_len) != 0) return fail(errno);
    ++words;
  }
  ::close(infd);  // only read: whatever close says, nothing is lost
  *word_count += words;
  return 0;
}

// Makes the map file final once every input's records are in it: the last
// records written, then the partial file renamed over the map file. The
// descriptor stays open, and the lock with it, until the rename is done; a
// close of a duplicate first reports what a close would (an error of a
// write the file system had put off) while the lock is still held. Returns
// 0, or -1 with errno (the partial file then goes with the run's end, and
// the earlier map file stays).
int finish_map_file(int dir_fd, const RunFiles &files, MapOutput *out, int slot) {
  if (flush_records(out) != 0) return -1;
  const int dup_fd = ::dup(out->fd);  // closed at once: no child can inherit it
  if (dup_fd < 0 || close_written(dup_fd) != 0) return -1;
  if (cleanup_rename(dir_fd, files.name[kMapPart], files.name[kMapFile], slot) != 0) return -1;
  ::close(out->fd);  // the data is in place; only the lock goes
  out->fd = -1;
  return 0;
}

}  // namespace

int main(int argc, char **argv) try {
  ensure_std_descriptors();
  std::setlocale(LC_ALL, "");
  forward_end_signals();
  if (argc < kFixedArgs + 1) {
    say_usage(argv[0], kUsageArguments);
    return kFailureStatus;
  }
  const int multi_map = std::atoi(argv[1]);
  const char *const tmp_dir = argv[2];
  const int map_index = std::atoi(argv[3]);
  if (multi_map != 0 && multi_map != 1) {
    say(kMultiMapError);
    return kFailureStatus;
  }
  if (map_index < 0) {
    say(kMapIndexError);
    return kFailureStatus;
  }
  // Every name is checked before anything is created, opened or removed.
  RunFiles files;
  if (build_run_files(&files, tmp_dir, map_index) != 0) {
    say_step_error("build_path tmp_dir");
    return kFailureStatus;
  }
  const int n_inputs = argc - kFixedArgs;
  char *const *const inputs = argv + kFixedArgs;
  if (refuse_own_input(inputs, n_inputs, files)) return kRefusedStatus;
  if (refuse_unreadable_tool_input(inputs, n_inputs)) return kFailureStatus;
  if (ensure_dir_exists(tmp_dir) != 0) {
    say_step_error("mkdir/stat tmp_dir");
    return kFailureStatus;
  }
  // Held to the end (the descriptor is never closed); every work file is
  // opened in the directory locked.
  const int dir_fd = workfiles::open_path(tmp_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    say_step_error("open tmp_dir");
    return kFailureStatus;
  }
  if (lock_work_dir_or_say(kProgramName, dir_fd, DirLockMode::kShared, "the work directory",
                           tmp_dir) != 0) {
    return kFailureStatus;
  }
  // Every input's records go to the map file's partial file, which is the
  // lock of this index for the whole run; the exit handlers remove it (and
  // the normalized file's) on every return before the rename.
  MapOutput out;
  int map_slot = -1;
  out.fd = lock_map_file(dir_fd, files, &map_slot);
  if (out.fd < 0) return kFailureStatus;

  long total_words = 0;
  for (int i = 0; i < n_inputs; ++i) {
    ChildFailure failure;
    if (extract_normalized_words(inputs[i], dir_fd, files, &failure) != 0) {
      if (failure.tool != nullptr) {
        log_child_failure(failure, inputs[i]);
      } else {
        say_step_error(kExtractStep);
      }
      return kFailureStatus;
    }
    if (emit_map_file(dir_fd, files.name[kNormFile], &out, &total_words) != 0) {
      say_step_error(kEmitStep);
      ::unlinkat(dir_fd, files.name[kNormFile], 0);
      return kFailureStatus;
    }
    ::unlinkat(dir_fd, files.name[kNormFile], 0);
  }
  if (finish_map_file(dir_fd, files, &out, map_slot) != 0) {
    say_step_error(kEmitStep);
    return kFailureStatus;
  }

  char count[kCountBytes];
  const int n =
      std::snprintf(count, sizeof count, "[Verbamill:map] Processed %ld words.\n", total_words);
  // A count line that goes nowhere (standard output closed at start, or
  // full) fails the run.
  if (n > 0 && write_output(STDOUT_FILENO, count, static_cast<std::size_t>(n)) != 0) {
    say_step_error(kStdoutStep);
    return kFailureStatus;
  }
  return 0;
} catch (const std::bad_alloc &) {
  exit_out_of_memory(kProgramName, kFailureStatus);
}
