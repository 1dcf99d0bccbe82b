// Verbamill: counts words end to end with tool programs alone. Five stages
// run one after another, each a child whose standard input and output are
// work files of the current directory:
//   grep -oE '[[:alpha:]]+' FILES  > tmp1.txt
//   tr '[:upper:]' '[:lower:]'     < tmp1.txt > tmp2.txt
//   sort                           < tmp2.txt > tmp3.txt
//   uniq -c                        < tmp3.txt > tmp4.txt
//   sort -nr                       < tmp4.txt > result.txt
// Each stage writes its file under a partial name (WorkFiles.h), renamed over
// the file only once the tool ended well: a stage that fails or is ended
// leaves the earlier file as it was, and its partial file goes with it (a
// run killed outright leaves it to the next run, which removes it first).
// Before it starts anything it refuses an input that is one of these work
// files or their partial files (the stage writing it would destroy it), and
// one that is missing, unreadable or no regular file (grep could wait on it
// for good); it then holds the exclusive lock of the current directory to
// the end, so that two runs never mix their work files. A stage's child
// never outlives the program, and a SIGINT, SIGTERM or SIGHUP is passed on
// to it before the program ends with that signal. A progress line that
// cannot be written ends the run with status 1, as any failed stage does.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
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
#include "WorkDir.h"
#include "WorkFiles.h"

namespace {

constexpr int kLineBytes = 256;
constexpr int kRefusedStatus = kUsageStatus;  // an input is one of the work files

constexpr const char kProgramName[] = "Verbamill";
constexpr const char kUsageArguments[] = "<input_file1> [input_file2 ...]";
constexpr const char kSuccess[] = "[Verbamill:verbamill] Verbamill completed successfully.\n";
// The directory of the work files, as the lock messages name it.
constexpr const char kWorkDir[] = ".";

// The work files of the current directory, in the order the stages write
// them.
enum WorkFile { kGrepOut, kTrOut, kSortOut, kUniqOut, kResult, kWorkFileCount };
constexpr const char *const kWorkFiles[kWorkFileCount] = {"tmp1.txt", "tmp2.txt", "tmp3.txt",
                                                          "tmp4.txt", "result.txt"};
constexpr int kNameBytes = NAME_MAX + 1;

// The partial name of each work file, which its stage writes.
struct PartialNames {
  char name[kWorkFileCount][kNameBytes];
};

// One stage of the pipeline.
struct Stage {
  const char *log_name;
  const char *program;
  const char *const *argv;  // ends with nullptr
  const char *input;        // nullptr: inherited standard input
  WorkFile output;
  bool no_match_ok;  // exit status 1 means "nothing matched"
};

// Where the stages write: the current directory, open (and locked), and the
// partial names.
struct WorkDir {
  int fd = -1;
  PartialNames parts;
};

// The progress line of a started stage on standard output. Returns 0, or -1
// with errno when it could not be written.
int log_created(const char *stage, const char *program, int pid) {
  char buf[kLineBytes];
  const int n = std::snprintf(buf, sizeof buf, "[Verbamill:%s] Created %s process %d.\n", stage,
                              program, pid);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    errno = EOVERFLOW;
    return -1;
  }
  return write_output(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
}

// "[Verbamill:<stage>] Error in <program> (<reason>)." on standard error.
void log_failed(const char *stage, const char *program, const char *reason) {
  say_line("[Verbamill:%s] Error in %s (%s).\n", stage, program, reason);
}

// In the child: makes the open descriptor fd (-1: its open failed with
// open_errno) descriptor target. On failure writes "<prefix>: <error>" and
// ends the child with status kChildSetupStatus.
void redirect_fd(int fd, int open_errno, int target, const char *prefix) {
  if (fd < 0) {
    errno = open_errno;
    say_step_error(prefix);
    _exit(kChildSetupStatus);
  }
  if (fd == target) return;  // cannot happen with 0, 1 and 2 kept open
  if (::dup2(fd, target) < 0) {
    close_keeping_errno(fd);
    say_step_error(prefix);
    _exit(kChildSetupStatus);
  }
  // Nothing was written through fd, and a close that reports an error has
  // released the descriptor all the same: its result changes nothing.
  ::close(fd);
}

// In the child: makes the file path, opened with flags, descriptor target,
// as redirect_fd does.
void redirect(const char *path, int flags, int target, const char *prefix) {
  const int fd = workfiles::open_path(path, flags, workfiles::kFileMode);
  redirect_fd(fd, errno, target, prefix);
}

// Reports the first of the n inputs that is one of the work files or their
// partial files (also one not made yet). Returns true when there is one.
bool refuse_own_input(char *const *inputs, int n, const PartialNames &parts) {
  const char *work[2 * kWorkFileCount];
  for (int f = 0; f < kWorkFileCount; ++f) {
    work[2 * f] = kWorkFiles[f];
    work[2 * f + 1] = parts.name[f];
  }
  return refuse_work_file_input(kProgramName, {inputs, static_cast<std::size_t>(n)}, work);
}

// Takes the exclusive lock of the current directory, which holds the work
// files, on a descriptor kept open (and the lock held) to the end of the
// process. Returns the descriptor; otherwise -1 after reporting why.
int lock_work_dir() {
  const int fd = workfiles::open_path(kWorkDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    say_line("%s: cannot open the directory '%s': %s\n", kProgramName, kWorkDir,
             std::strerror(errno));
    return -1;
  }
  if (lock_work_dir_or_say(kProgramName, fd, DirLockMode::kExclusive, "the directory", kWorkDir) !=
      0) {
    return -1;
  }
  return fd;
}

// Removes the partial files that a run killed outright left in the work
// directory. The directory is locked, so no live run writes them; only
// regular files are taken, the kind a stage makes: anything else under such
// a name is no file of this program, and the stage's create then fails.
void remove_leftover_partials(const WorkDir &wd) {
  for (const char *name : wd.parts.name) remove_leftover_partial(wd.fd, name);
}

// Waits for the child pid of stage. Returns 0 when it exited with status 0
// (or with grep's "no match" status where the stage allows it), -1 on any
// failure after reporting it.
int wait_stage(const Stage &stage, pid_t pid) {
  int status = 0;
  if (await_child(pid, &status) != 0) {
    const int saved = errno;
    log_failed(stage.log_name, stage.program, "waitpid");
    errno = saved;
    say_step_error("waitpid");
    return -1;
  }
  const ChildOutcome outcome = child_outcome(status);
  switch (outcome.end) {
    case ChildEnd::kSucceeded:
      return 0;
    case ChildEnd::kKilled:
      log_failed(stage.log_name, stage.program, "terminated by signal");
      return -1;
    case ChildEnd::kExited:
      break;
  }
  if (stage.no_match_ok && outcome.code == kGrepNoMatchStatus) {
    return 0;  // no letter in any input: an empty tmp1.txt is the answer
  }
  log_failed(stage.log_name, stage.program, "non-zero exit status");
  return -1;
}

// Reports a step of the driver itself that failed for stage (errno set):
// the stage-failure line with the step as reason, then the step's error.
void log_step_failed(const Stage &stage, const char *step) {
  const int saved = errno;
  log_failed(stage.log_name, stage.program, step);
  errno = saved;
  say_step_error(step);
}

// Makes the partial file of a stage that ended well its output file: the
// result is put on disk first, then the partial file renamed over the
// output. Returns 0, or -1 after reporting the failure (the partial file is
// still registered for removal then).
int commit_output(const Stage &stage, const WorkDir &wd, int fd, int slot) {
  if (stage.output == kResult && workfiles::fsync_retrying(fd) != 0) {
    log_step_failed(stage, "fsync");
    return -1;
  }
  if (cleanup_rename(wd.fd, wd.parts.name[stage.output], kWorkFiles[stage.output], slot) != 0) {
    log_step_failed(stage, "rename");
    return -1;
  }
  return 0;
}

// Runs one stage to its end. Returns 0 when the child ended well, its
// output is in place and its progress line was written, -1 on any failure
// after reporting it. A progress line that cannot be written still lets the
// started child finish (it is waited for, and its output taken), and then
// ends the run.
int run_stage(const Stage &stage, const WorkDir &wd) {
  // The output's partial file is made here, before the child starts, so
  // that it is this run's own file when it is registered for removal. Work
  // files are never opened through a symbolic link: one planted in their
  // place would have the stage read or overwrite what it names.
  const char *const part = wd.parts.name[stage.output];
  int slot = -1;
  const int out_fd = open_partial(wd.fd, part, &slot);
  const int out_errno = errno;
  const auto discard = [&] {
    if (out_fd < 0) return;
    discard_partial(wd.fd, part, &slot);
    // Nothing was written through it here: its close changes nothing.
    close_keeping_errno(out_fd);
  };
  const pid_t pid = start_child();
  if (pid < 0) {
    discard();
    log_step_failed(stage, "fork");
    return -1;
  }
  if (pid == 0) {
    // The input is opened first, and the output's failed create reported
    // after it, as a stage that opens both in turn does.
    if (stage.input != nullptr) {
      redirect(stage.input, O_RDONLY | O_NOFOLLOW, STDIN_FILENO, "redirect input");
    }
    redirect_fd(out_fd, out_errno, STDOUT_FILENO, "redirect output");
    ::execvp(stage.program, const_cast<char *const *>(stage.argv));
    say_step_error(stage.program);
    _exit(kChildSetupStatus);
  }
  const int logged = log_created(stage.log_name, stage.program, static_cast<int>(pid));
  const int log_errno = errno;
  int rc = wait_stage(stage, pid);
  if (rc == 0) rc = commit_output(stage, wd, out_fd, slot);
  if (rc == 0) {
    ::close(out_fd);  // only the tool wrote through it: its close changes nothing
  } else {
    discard();
  }
  if (logged != 0) {
    errno = log_errno;
    say_step_error(kStdoutStep);
    return -1;
  }
  return rc;
}

constexpr const char *const kSortArgv[] = {"sort", nullptr};
constexpr const char *const kUniqArgv[] = {"uniq", "-c", nullptr};
constexpr const char *const kRankArgv[] = {"sort", "-nr", nullptr};

}  // namespace

int main(int argc, char **argv) try {
  ensure_std_descriptors();
  forward_end_signals();
  if (argc < 2) {
    say_usage(argv[0], kUsageArguments);
    return kFailureStatus;
  }
  WorkDir wd;
  for (int f = 0; f < kWorkFileCount; ++f) {
    if (workfiles::partial_name(wd.parts.name[f], sizeof wd.parts.name[f], kWorkFiles[f]) != 0) {
      return kFailureStatus;  // cannot happen: the names are short and fixed
    }
  }
  if (refuse_own_input(argv + 1, argc - 1, wd.parts)) return kRefusedStatus;
  if (refuse_unreadable_tool_input(argv + 1, argc - 1)) return kFailureStatus;
  wd.fd = lock_work_dir();
  if (wd.fd < 0) return kFailureStatus;
  remove_leftover_partials(wd);
  // "grep", "-h" with two or more inputs, the fixed arguments ("--" ends the
  // options, so an input named "-c" is read as a file), the inputs, nullptr.
  const int n_inputs = argc - 1;
  const bool many = n_inputs >= 2;
  const std::size_t entries =
      static_cast<std::size_t>(1 + (many ? 1 : 0) + kWordGrepOptionCount + n_inputs + 1);
  const char **const grep_argv = static_cast<const char **>(std::malloc(entries * sizeof(char *)));
  if (grep_argv == nullptr) {
    say_step_error("malloc");
    return kFailureStatus;
  }
  std::size_t k = 0;
  grep_argv[k++] = "grep";
  if (many) grep_argv[k++] = "-h";
  for (const char *a : kWordGrepOptions) grep_argv[k++] = a;
  for (int i = 1; i < argc; ++i) grep_argv[k++] = tool_input_name(argv[i]);
  grep_argv[k] = nullptr;

  const Stage stages[] = {
      {"map", "grep", grep_argv, nullptr, kGrepOut, true},
      {"map", "tr", kLowerTrArgv, kWorkFiles[kGrepOut], kTrOut, false},
      {"suffle", "sort", kSortArgv, kWorkFiles[kTrOut], kSortOut, false},
      {"reduce", "uniq", kUniqArgv, kWorkFiles[kSortOut], kUniqOut, false},
      {"reduce", "sort", kRankArgv, kWorkFiles[kUniqOut], kResult, false},
  };
  for (const Stage &stage : stages) {
    if (run_stage(stage, wd) != 0) {
      std::free(grep_argv);
      return kFailureStatus;
    }
  }
  std::free(grep_argv);
  if (write_output(STDOUT_FILENO, kSuccess, sizeof kSuccess - 1) != 0) {
    say_step_error(kStdoutStep);
    return kFailureStatus;
  }
  return 0;
} catch (const std::bad_alloc &) {
  exit_out_of_memory(kProgramName, kFailureStatus);
}
