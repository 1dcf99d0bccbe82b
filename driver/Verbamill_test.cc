// Tests of Verbamill, run as the real program in scratch directories with the
// real tools, or with stand-ins placed first on PATH; also with two runs in
// one directory. The cases it shares with VerbamillMapper (standard
// descriptors, unreadable inputs, "-", inputs that are its own work files,
// links, a signal ignored at start, signals that end it mid-stage, the fault
// table) are in reducer/SeedPrograms_test.cc.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kProgram = vmtest::bin_path("Verbamill");
const std::string kSuccess = "[Verbamill:verbamill] Verbamill completed successfully.\n";
const char *const kWorkFiles[] = {"tmp1.txt", "tmp2.txt", "tmp3.txt", "tmp4.txt", "result.txt"};
// A stage writes its file under this prefix until the file is whole.
const std::string kPartial = ".part.";
// The input of most runs.
const std::string kInputText = "b a B\nc b\n";

// A bin/ directory in dir with links to the real tools named in `real` and
// scripts for the stand-ins (name, body).
std::string tool_dir(const ScratchDir &dir, const std::vector<std::string> &real,
                     const std::vector<std::pair<std::string, std::string>> &fake = {}) {
  vmtest::make_dir(dir.file("bin"));
  for (const auto &t : real) {
    const std::string target = "/usr/bin/" + t;
    EXPECT_EQ(::symlink(target.c_str(), dir.file("bin/" + t).c_str()), 0) << t;
  }
  for (const auto &[name, body] : fake) vmtest::write_script(dir.file("bin/" + name), body);
  return "PATH=" + dir.file("bin");
}

// The names in dir that start with the partial prefix.
std::vector<std::string> partial_files(const std::string &dir) {
  std::vector<std::string> names;
  DIR *const d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent *e = ::readdir(d)) {
    if (std::string(e->d_name).rfind(kPartial, 0) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// "  2 b" as uniq -c writes it: the count and the word.
std::vector<std::pair<int, std::string>> ranked(const std::string &text) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto &line : lines_of(text)) {
    const auto start = line.find_first_not_of(' ');
    const auto space = line.find(' ', start);
    out.emplace_back(std::stoi(line.substr(start, space - start)), line.substr(space + 1));
  }
  return out;
}

TEST(Verbamill, UsageWithoutInputStartsNothing) {
  ScratchDir dir;
  const auto r = vmtest::run(kProgram, {}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Uso: " + kProgram + " <input_file1> [input_file2 ...]\n");
  EXPECT_EQ(r.out, "");
  for (const char *f : kWorkFiles) EXPECT_FALSE(file_exists(dir.file(f))) << f;
}

TEST(Verbamill, RunsTheFiveStagesAndRanksTheCounts) {
  ScratchDir dir;
  write_file(dir.file("in"), "b a B\n");
  const auto r = vmtest::run(kProgram, {"in"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  static const char *const kCreated[] = {
      "[Verbamill:map] Created grep process ", "[Verbamill:map] Created tr process ",
      "[Verbamill:suffle] Created sort process ", "[Verbamill:reduce] Created uniq process ",
      "[Verbamill:reduce] Created sort process "};
  ASSERT_EQ(lines.size(), 6u) << r.out;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].rfind(kCreated[i], 0), 0u) << lines[i];
    const std::string pid = lines[i].substr(std::string(kCreated[i]).size());
    EXPECT_GT(std::stoi(pid), 0) << lines[i];
    EXPECT_EQ(pid.back(), '.');
  }
  EXPECT_EQ(lines[5] + "\n", kSuccess);
  EXPECT_EQ(ranked(read_file(dir.file("result.txt"))),
            (std::vector<std::pair<int, std::string>>{{2, "b"}, {1, "a"}}));
}

TEST(Verbamill, GrepGetsDashHOnlyForSeveralInputsAndTheNamesAfterDashDash) {
  static const struct {
    std::vector<std::string> inputs;
    std::string args;
  } cases[] = {
      {{"a"}, "-oE\n[[:alpha:]]+\n--\na\n"},
      {{"a", "b"}, "-h\n-oE\n[[:alpha:]]+\n--\na\nb\n"},
      {{"-c"}, "-oE\n[[:alpha:]]+\n--\n-c\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    for (const auto &in : c.inputs) write_file(dir.file(in), "Word word\n");
    const std::string path =
        tool_dir(dir, {"tr", "sort", "uniq"},
                 {{"grep", "printf '%s\\n' \"$@\" > args.txt\nexec /usr/bin/grep \"$@\"\n"}});
    const auto r = vmtest::run(kProgram, c.inputs, dir.path(), {path});
    EXPECT_EQ(r.status, 0) << c.args << r.err;
    EXPECT_EQ(read_file(dir.file("args.txt")), c.args);
    EXPECT_EQ(
        ranked(read_file(dir.file("result.txt"))),
        (std::vector<std::pair<int, std::string>>{{2 * static_cast<int>(c.inputs.size()), "word"}}))
        << c.args;
  }
}

TEST(Verbamill, InputsWithoutLettersGiveAnEmptyResult) {
  ScratchDir dir;
  write_file(dir.file("digits"), "123 456\n");
  write_file(dir.file("empty"), "");
  write_file(dir.file("result.txt"), "old\n");
  const auto r = vmtest::run(kProgram, {"digits", "empty"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - kSuccess.size()), kSuccess);
  for (const char *f : kWorkFiles) EXPECT_EQ(read_file(dir.file(f)), "") << f;
}

TEST(Verbamill, SecondRunOverwritesAllFiveFiles) {
  ScratchDir dir;
  write_file(dir.file("in"), "alpha beta\n");
  ASSERT_EQ(vmtest::run(kProgram, {"in"}, dir.path()).status, 0);
  write_file(dir.file("in"), "gamma\n");
  ASSERT_EQ(vmtest::run(kProgram, {"in"}, dir.path()).status, 0);
  static const struct {
    const char *file;
    const char *content;
  } expected[] = {{"tmp1.txt", "gamma\n"}, {"tmp2.txt", "gamma\n"}, {"tmp3.txt", "gamma\n"}};
  for (const auto &e : expected) EXPECT_EQ(read_file(dir.file(e.file)), e.content) << e.file;
  EXPECT_EQ(ranked(read_file(dir.file("tmp4.txt"))),
            (std::vector<std::pair<int, std::string>>{{1, "gamma"}}));
  EXPECT_EQ(ranked(read_file(dir.file("result.txt"))),
            (std::vector<std::pair<int, std::string>>{{1, "gamma"}}));
  // Each is a new file, of mode 0644 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char *f : kWorkFiles) {
    struct stat st;
    ASSERT_EQ(::stat(dir.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask) << f;
  }
}

TEST(Verbamill, StageFailuresEndWithStatus1AndLeaveLaterFilesUntouched) {
  static const struct {
    const char *label;
    std::vector<std::string> real;                          // tools linked
    std::vector<std::pair<std::string, std::string>> fake;  // stand-ins
    bool tmp1_is_dir;
    std::vector<std::string> inputs;
    std::string err;
    int started;  // progress lines before the failure
  } cases[] = {
      {"grep fails",
       {"tr", "sort", "uniq"},
       {{"grep", "exit 2\n"}},
       false,
       {"good"},
       "[Verbamill:map] Error in grep (non-zero exit status).\n",
       1},
      {"tool missing",
       {"grep", "tr", "sort"},
       {},
       false,
       {"good"},
       "uniq: No such file or directory\n"
       "[Verbamill:reduce] Error in uniq (non-zero exit status).\n",
       4},
      {"tmp1.txt cannot be replaced",
       {"grep", "tr", "sort", "uniq"},
       {},
       true,
       {"good"},
       "[Verbamill:map] Error in grep (rename).\n"
       "rename: Is a directory\n",
       1},
      {"tool killed",
       {"grep", "tr", "uniq"},
       {{"sort", "kill -9 $$\n"}},
       false,
       {"good"},
       "[Verbamill:suffle] Error in sort (terminated by signal).\n",
       3},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("good"), "some words\n");
    if (c.tmp1_is_dir) vmtest::make_dir(dir.file("tmp1.txt"));
    const std::string path = tool_dir(dir, c.real, c.fake);
    const auto r = vmtest::run(kProgram, c.inputs, dir.path(), {path});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(static_cast<int>(lines_of(r.out).size()), c.started) << c.label << r.out;
    EXPECT_EQ(r.out.find("completed successfully"), std::string::npos) << c.label;
    for (int i = c.started; i < 5; ++i) {
      EXPECT_FALSE(file_exists(dir.file(kWorkFiles[i]))) << c.label << " " << kWorkFiles[i];
    }
    EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>{}) << c.label;
  }
}

// A run of the program that the test ends itself: started in a directory
// with PATH set, standard input /dev/null, standard output and error pipes
// that the test reads. The destructor kills and reaps a run not finished.
class BackgroundRun {
 public:
  BackgroundRun(const ScratchDir &dir, const std::vector<std::string> &args,
                const std::string &path) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(kProgram.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
          ::chdir(dir.path().c_str()) != 0 || ::setenv("PATH", path.c_str(), 1) != 0) {
        _exit(126);
      }
      ::execv(kProgram.c_str(), argv.data());
      _exit(126);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~BackgroundRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  BackgroundRun(const BackgroundRun &) = delete;
  BackgroundRun &operator=(const BackgroundRun &) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, with its newline; what is left when
  // the output ends first.
  std::string next_line() { return read_line(out_, &out_seen_); }
  // The same for standard error.
  std::string next_error_line() { return read_line(err_, &err_seen_); }

  // Reads both outputs to their end and waits for the program.
  vmtest::RunResult finish() {
    vmtest::RunResult r;
    r.out = out_seen_ + drain(&out_);
    r.err = err_seen_ + drain(&err_);
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }

 private:
  static std::string read_line(int fd, std::string *seen) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line += c;
    }
    *seen += line;
    return line;
  }

  static std::string drain(int *fd) {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    *fd = -1;
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_seen_;
  std::string err_seen_;
};

// PATH with a stand-in grep that sleeps for a minute (never that long in a
// passing test: the run is ended first) before the real tools; the sleep
// keeps none of the run's outputs open. It first writes kGrepStarted to
// standard error: its stage's redirections are then in place.
const std::string kGrepStarted = "grep started\n";
std::string sleeping_grep_path(const ScratchDir &dir) {
  vmtest::make_dir(dir.file("bin"));
  vmtest::write_script(dir.file("bin/grep"),
                       "printf '" + kGrepStarted + "' >&2\nexec sleep 60 2>/dev/null\n");
  return dir.file("bin") + ":/usr/bin:/bin";
}

// The pid in "[Verbamill:map] Created grep process <pid>.\n", or -1.
int grep_pid_of(const std::string &line) {
  const std::string head = "[Verbamill:map] Created grep process ";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + 2) return -1;
  return std::atoi(line.c_str() + head.size());
}

TEST(Verbamill, SecondRunInTheSameDirectoryIsRefused) {
  // The first run holds the exclusive lock of the directory while its grep
  // stage sleeps: a second run there ends at once with status 1, naming the
  // first, and writes nothing (no work file, and no lock file either).
  ScratchDir dir;
  write_file(dir.file("in"), kInputText);
  write_file(dir.file("result.txt"), "earlier result\n");
  BackgroundRun first(dir, {"in"}, sleeping_grep_path(dir));
  ASSERT_GT(grep_pid_of(first.next_line()), 0);
  ASSERT_EQ(first.next_error_line(), kGrepStarted);
  const auto before = vmtest::files_in(dir.path());
  const auto second = vmtest::run(kProgram, {"in"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Verbamill: the directory '.' is in use by another run (pid " +
                            std::to_string(first.pid()) + "); wait for it or run elsewhere\n");
  EXPECT_EQ(second.out, "");
  vmtest::expect_same_files(before, vmtest::files_in(dir.path()), "after the second run");
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.finish().signal, SIGTERM);
  EXPECT_EQ(read_file(dir.file("result.txt")), "earlier result\n");
}

}  // namespace
