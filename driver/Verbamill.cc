// Verbamill: counts words end to end with tool programs alone. Five stages
// run one after another, each a child whose standard input and output are
// work files of the current directory:
//   grep -oE '[[:alpha:]]+' FILES  > tmp1.txt
//   tr '[:upper:]' '[:lower:]'     < tmp1.txt > tmp2.txt
//   sort                           < tmp2.txt > tmp3.txt
//   uniq -c                        < tmp3.txt > tmp4.txt
//   sort -nr                       < tmp4.txt > result.txt

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kErrorBytes = 512;
constexpr int kLineBytes = 256;
constexpr int kChildFailure = 127;
constexpr int kGrepNoMatch = 1;
constexpr unsigned kFileMode = 0644;

constexpr const char kSuccess[] =
    "[Verbamill:verbamill] Verbamill completed successfully.\n";

// One stage of the pipeline.
struct Stage {
  const char *log_name;
  const char *program;
  const char *const *argv;  // ends with nullptr
  const char *input;        // nullptr: inherited standard input
  const char *output;
  bool no_match_ok;         // exit status 1 means "nothing matched"
};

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

// Writes what a bounded snprintf into a buffer of size bytes left there.
void write_formatted(int fd, const char *buf, int n, std::size_t size) {
  if (n <= 0) return;
  const std::size_t len = static_cast<std::size_t>(n) < size
                              ? static_cast<std::size_t>(n)
                              : size - 1;
  write_all(fd, buf, len);
}

void log_errno_msg(const char *prefix) {
  char buf[kErrorBytes];
  const int n = std::snprintf(buf, sizeof buf, "%s: %s\n", prefix,
                              std::strerror(errno));
  write_formatted(STDERR_FILENO, buf, n, sizeof buf);
}

void log_created(const char *stage, const char *program, int pid) {
  char buf[kLineBytes];
  const int n = std::snprintf(buf, sizeof buf,
                              "[Verbamill:%s] Created %s process %d.\n", stage,
                              program, pid);
  write_formatted(STDOUT_FILENO, buf, n, sizeof buf);
}

void log_failed(const char *stage, const char *program, const char *reason) {
  char buf[kLineBytes];
  const int n = std::snprintf(buf, sizeof buf, "[Verbamill:%s] Error in %s (%s).\n",
                              stage, program, reason);
  write_formatted(STDERR_FILENO, buf, n, sizeof buf);
}

// In the child: makes the file path, opened with flags, descriptor target.
// On failure writes "<prefix>: <error>" and ends the child with status 127.
void redirect(const char *path, int flags, int target, const char *prefix) {
  const int fd = ::open(path, flags, kFileMode);
  if (fd < 0) {
    log_errno_msg(prefix);
    _exit(kChildFailure);
  }
  if (::dup2(fd, target) < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    log_errno_msg(prefix);
    _exit(kChildFailure);
  }
  if (::close(fd) != 0) {
    log_errno_msg(prefix);
    _exit(kChildFailure);
  }
}

// Runs one stage to its end. Returns 0 when the child exited with status 0
// (or with grep's "no match" status where the stage allows it), -1 on any
// failure after reporting it.
int run_stage(const Stage &stage) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    log_failed(stage.log_name, stage.program, "fork");
    errno = saved;
    log_errno_msg("fork");
    return -1;
  }
  if (pid == 0) {
    // The input is opened first: a stage whose input cannot be opened leaves
    // its output file untouched.
    if (stage.input != nullptr) {
      redirect(stage.input, O_RDONLY, STDIN_FILENO, "redirect input");
    }
    redirect(stage.output, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO,
             "redirect output");
    ::execvp(stage.program, const_cast<char *const *>(stage.argv));
    log_errno_msg(stage.program);
    _exit(kChildFailure);
  }
  log_created(stage.log_name, stage.program, static_cast<int>(pid));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    log_failed(stage.log_name, stage.program, "waitpid");
    errno = saved;
    log_errno_msg("waitpid");
    return -1;
  }
  // Signal number and exit status all zero; the core-dump bit is ignored.
  if ((status & 0xFF7F) == 0) return 0;
  const int signal = status & 0x7F;
  if (signal >= 1 && signal <= 126) {
    log_failed(stage.log_name, stage.program, "terminated by signal");
    return -1;
  }
  if (stage.no_match_ok && WIFEXITED(status) &&
      WEXITSTATUS(status) == kGrepNoMatch) {
    return 0;  // no letter in any input: an empty tmp1.txt is the answer
  }
  log_failed(stage.log_name, stage.program, "non-zero exit status");
  return -1;
}

constexpr const char *kGrepArgs[] = {"-oE", "[[:alpha:]]+", "--"};
constexpr int kGrepArgCount = sizeof kGrepArgs / sizeof kGrepArgs[0];
constexpr const char *const kTrArgv[] = {"tr", "[:upper:]", "[:lower:]", nullptr};
constexpr const char *const kSortArgv[] = {"sort", nullptr};
constexpr const char *const kUniqArgv[] = {"uniq", "-c", nullptr};
constexpr const char *const kRankArgv[] = {"sort", "-nr", nullptr};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    char buf[kErrorBytes];
    const int n = std::snprintf(buf, sizeof buf,
                                "Uso: %s <input_file1> [input_file2 ...]\n",
                                argv[0]);
    write_formatted(STDERR_FILENO, buf, n, sizeof buf);
    return 1;
  }
  // "grep", "-h" with two or more inputs, the fixed arguments ("--" ends the
  // options, so an input named "-c" is read as a file), the inputs, nullptr.
  const int n_inputs = argc - 1;
  const bool many = n_inputs >= 2;
  const std::size_t entries =
      static_cast<std::size_t>(1 + (many ? 1 : 0) + kGrepArgCount + n_inputs + 1);
  const char **const grep_argv =
      static_cast<const char **>(std::malloc(entries * sizeof(char *)));
  if (grep_argv == nullptr) {
    log_errno_msg("malloc");
    return 1;
  }
  std::size_t k = 0;
  grep_argv[k++] = "grep";
  if (many) grep_argv[k++] = "-h";
  for (const char *a : kGrepArgs) grep_argv[k++] = a;
  for (int i = 1; i < argc; ++i) grep_argv[k++] = argv[i];
  grep_argv[k] = nullptr;

  const Stage stages[] = {
      {"map", "grep", grep_argv, nullptr, "tmp1.txt", true},
      {"map", "tr", kTrArgv, "tmp1.txt", "tmp2.txt", false},
      {"suffle", "sort", kSortArgv, "tmp2.txt", "tmp3.txt", false},
      {"reduce", "uniq", kUniqArgv, "tmp3.txt", "tmp4.txt", false},
      {"reduce", "sort", kRankArgv, "tmp4.txt", "result.txt", false},
  };
  for (const Stage &stage : stages) {
    if (run_stage(stage) != 0) {
      std::free(grep_argv);
      return 1;
    }
  }
  std::free(grep_argv);
  write_all(STDOUT_FILENO, kSuccess, sizeof kSuccess - 1);
  return 0;
}
