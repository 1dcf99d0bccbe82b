// Tests of where rank 0's standard output goes, against a stand-in for
// mpirun (a child process that holds the descriptors it is given): which
// launcher descriptors are reached, and how (a duplicate that shares the
// offset, or a new open through /proc only where that writes to the same
// place), which count as closed, when the launcher forwards this
// process's output, when mpirun's settings let the bytes through
// unchanged, and the writes, stream descriptors and closes of each kind
// of output.

#include "MpiOutput.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

// The descriptor numbers a FakeLauncher holds what it is given at, from
// kFirstPlace on; kControl is its end of the pipe that keeps it alive.
constexpr int kFirstPlace = 100;
constexpr int kControl = 99;
constexpr int kMaxFd = 1024;

// A child process that holds descriptors at given numbers until it goes
// away: what mpirun holds, for the functions that inspect it through /proc.
class FakeLauncher {
 public:
  // Descriptor fds[i] of this process is held at kFirstPlace + i; a
  // negative entry leaves that number closed. The child holds nothing else.
  explicit FakeLauncher(const std::vector<int> &fds) {
    int control[2];
    int ready[2];
    EXPECT_EQ(::pipe(control), 0);
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(control[0], kControl) < 0) _exit(1);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && ::dup2(fds[i], kFirstPlace + static_cast<int>(i)) < 0) _exit(1);
      }
      const int ready_fd = ::fcntl(ready[1], F_DUPFD, kMaxFd);
      for (int fd = STDERR_FILENO + 1; fd < kMaxFd; ++fd) {
        const bool placed = fd >= kFirstPlace && fd < kFirstPlace + static_cast<int>(fds.size()) &&
                            fds[static_cast<std::size_t>(fd - kFirstPlace)] >= 0;
        if (fd != kControl && !placed) ::close(fd);
      }
      const char byte = 1;
      if (ready_fd < 0 || ::write(ready_fd, &byte, 1) != 1) _exit(1);
      ::close(ready_fd);
      char c;
      while (::read(kControl, &c, 1) > 0) {
      }
      _exit(0);
    }
    ::close(control[0]);
    ::close(ready[1]);
    control_ = control[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the stand-in did not start";
    ::close(ready[0]);
  }
  ~FakeLauncher() {
    ::close(control_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeLauncher(const FakeLauncher &) = delete;
  FakeLauncher &operator=(const FakeLauncher &) = delete;

  pid_t pid() const { return pid_; }
  // Where it holds fds[i].
  static int at(std::size_t i) { return kFirstPlace + static_cast<int>(i); }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
};

// How an output was reached.
enum class Reached { kOwn, kBorrowed, kGone };

Reached reached(const UserOutput &out) {
  if (out.gone) return Reached::kGone;
  return out.borrowed ? Reached::kBorrowed : Reached::kOwn;
}

const char *name_of(Reached r) {
  switch (r) {
    case Reached::kOwn:
      return "own";
    case Reached::kBorrowed:
      return "borrowed";
    case Reached::kGone:
      return "gone";
  }
  return "?";
}

UserOutput reach(pid_t pid, int fd, LauncherReach how) {
  UserOutput out;
  reach_launcher_output(pid, fd, how, &out);
  return out;
}

// Descriptors made for one case, closed when it ends.
class Fds {
 public:
  Fds() = default;
  ~Fds() {
    for (const int fd : fds_) ::close(fd);
  }
  Fds(const Fds &) = delete;
  Fds &operator=(const Fds &) = delete;
  int add(int fd) {
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

TEST(MpiOutput, LauncherDescriptorsAreReachedOnlyWhereTheyWriteWhereTheLaunchersWould) {
  ScratchDir dir;
  write_file(dir.file("file"), "head\n");
  const std::string file = dir.file("file");
  const struct {
    const char *what;
    // The descriptors the launcher holds; the first is its output.
    std::function<std::vector<int>(Fds *)> make;
    Reached any;   // with pidfd_getfd
    Reached proc;  // through /proc alone
  } cases[] = {
      {"/dev/full", [](Fds *f) { return std::vector<int>{f->add(::open("/dev/full", O_WRONLY))}; },
       Reached::kBorrowed, Reached::kBorrowed},
      {"a pipe another process reads",
       [](Fds *f) {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         f->add(p[0]);
         return std::vector<int>{f->add(p[1])};
       },
       Reached::kBorrowed, Reached::kBorrowed},
      {"a file without O_APPEND",
       [&](Fds *f) { return std::vector<int>{f->add(::open(file.c_str(), O_WRONLY))}; },
       Reached::kBorrowed, Reached::kOwn},
      {"a file with O_APPEND",
       [&](Fds *f) { return std::vector<int>{f->add(::open(file.c_str(), O_WRONLY | O_APPEND))}; },
       Reached::kBorrowed, Reached::kBorrowed},
      {"a socket",
       [](Fds *f) {
         int s[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
         f->add(s[1]);
         return std::vector<int>{f->add(s[0])};
       },
       Reached::kBorrowed, Reached::kOwn},
      // What mpirun holds at descriptor 1 when it was started with it
      // closed: the reading end of a pipe of its own.
      {"the launcher's own pipe",
       [](Fds *f) {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         return std::vector<int>{f->add(p[0]), f->add(p[1])};
       },
       Reached::kGone, Reached::kGone},
      {"the writing end of the launcher's own pipe",
       [](Fds *f) {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         return std::vector<int>{f->add(p[1]), f->add(p[0])};
       },
       Reached::kGone, Reached::kGone},
      {"a file open for reading",
       [&](Fds *f) { return std::vector<int>{f->add(::open(file.c_str(), O_RDONLY))}; },
       Reached::kGone, Reached::kGone},
      {"a closed descriptor", [](Fds *) { return std::vector<int>{-1}; }, Reached::kGone,
       Reached::kGone},
  };
  for (const auto &c : cases) {
    Fds fds;
    const FakeLauncher launcher(c.make(&fds));
    for (const LauncherReach how : {LauncherReach::kAny, LauncherReach::kProcOnly}) {
      UserOutput out = reach(launcher.pid(), FakeLauncher::at(0), how);
      const Reached want = how == LauncherReach::kAny ? c.any : c.proc;
      EXPECT_EQ(reached(out), want) << c.what << (how == LauncherReach::kAny ? "" : ", /proc only")
                                    << ": " << name_of(reached(out));
      if (out.borrowed) {
        EXPECT_GT(out.fd, STDERR_FILENO) << c.what;
        EXPECT_NE(::fcntl(out.fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
        EXPECT_EQ(::fcntl(out.fd, F_GETFL) & O_NONBLOCK, 0) << c.what;
      } else if (!out.gone) {
        EXPECT_EQ(out.fd, STDOUT_FILENO) << c.what;
      }
      EXPECT_EQ(user_output_close(&out), 0) << c.what;
    }
  }
}

// The file position of descriptor fd of pid, from /proc.
long long position_of(pid_t pid, int fd) {
  const std::string info =
      read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  return std::atoll(info.c_str() + info.find("pos:") + 4);
}

TEST(MpiOutput, AFileIsWrittenAtTheLaunchersOffsetWhichMovesOn) {
  ScratchDir dir;
  const std::string file = dir.file("out");
  // The shell wrote a first line before mpirun; it writes another after.
  const int shell = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(shell, 0);
  ASSERT_EQ(::write(shell, "head\n", 5), 5);
  {
    const FakeLauncher launcher({shell});
    UserOutput out = reach(launcher.pid(), FakeLauncher::at(0), LauncherReach::kAny);
    ASSERT_TRUE(out.borrowed);
    ASSERT_EQ(user_output_write(out, "alpha 2\n", 8), 0);
    EXPECT_EQ(position_of(launcher.pid(), FakeLauncher::at(0)), 13);
    EXPECT_EQ(user_output_close(&out), 0);
  }
  ASSERT_EQ(::write(shell, "tail\n", 5), 5);
  ::close(shell);
  EXPECT_EQ(read_file(file), "head\nalpha 2\ntail\n");

  // Opened anew for appending, every write goes to the end.
  const int appending = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);
  {
    const FakeLauncher launcher({appending});
    UserOutput out = reach(launcher.pid(), FakeLauncher::at(0), LauncherReach::kProcOnly);
    ASSERT_TRUE(out.borrowed);
    ASSERT_EQ(user_output_write(out, "beta 1\n", 7), 0);
    EXPECT_EQ(user_output_close(&out), 0);
  }
  ASSERT_EQ(::write(appending, "end\n", 4), 4);
  ::close(appending);
  EXPECT_EQ(read_file(file), "head\nalpha 2\ntail\nbeta 1\nend\n");
}

TEST(MpiOutput, WritesReportTheLaunchersErrors) {
  for (const LauncherReach how : {LauncherReach::kAny, LauncherReach::kProcOnly}) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const FakeLauncher launcher({full, -1});
    ::close(full);
    UserOutput out = reach(launcher.pid(), FakeLauncher::at(0), how);
    errno = 0;
    EXPECT_EQ(user_output_write(out, "x\n", 2), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(user_output_close(&out), 0);
    UserOutput closed = reach(launcher.pid(), FakeLauncher::at(1), how);
    errno = 0;
    EXPECT_EQ(user_output_write(closed, "x\n", 2), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(user_output_stream_fd(closed), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(user_output_close(&closed), 0);
  }
}

TEST(MpiOutput, ABorrowedPipeCarriesEveryByteAndItsStreamIsADuplicate) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const FakeLauncher launcher({p[1]});
  ::close(p[1]);
  UserOutput out = reach(launcher.pid(), FakeLauncher::at(0), LauncherReach::kAny);
  ASSERT_TRUE(out.borrowed);
  // The launcher's description turns non-blocking; more than a pipe holds
  // is still written whole while the reader drains it.
  ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) | O_NONBLOCK);
  const std::string text(std::size_t{1} << 20, 'w');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    while (got.size() < text.size()) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  ASSERT_EQ(user_output_write(out, text.data(), text.size()), 0);
  const int stream = user_output_stream_fd(out);
  EXPECT_GT(stream, STDERR_FILENO);
  EXPECT_NE(stream, out.fd);
  EXPECT_NE(::fcntl(stream, F_GETFD) & FD_CLOEXEC, 0);
  ::close(stream);
  const int borrowed = out.fd;
  EXPECT_EQ(user_output_close(&out), 0);
  EXPECT_EQ(::fcntl(borrowed, F_GETFD), -1) << "the borrowed descriptor is closed";
  EXPECT_FALSE(out.borrowed);
  EXPECT_EQ(out.fd, STDOUT_FILENO);
  reader.join();
  EXPECT_EQ(got.size(), text.size());
  ::close(p[0]);
}

TEST(MpiOutput, TheLauncherForwardsWhatItReadsOfThisProcesssOutput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int other_master = -1;
  int other_slave = -1;
  ASSERT_EQ(::openpty(&other_master, &other_slave, nullptr, nullptr, nullptr), 0);
  ScratchDir dir;
  const int file = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  const struct {
    const char *what;
    int own;                    // this process's output
    std::vector<int> launcher;  // what the launcher holds
    bool forwards;
  } cases[] = {
      {"the reading end of the pipe", p[1], {p[0]}, true},
      {"only the writing end of the pipe", p[1], {p[1]}, false},
      {"the master of the pseudo-terminal", slave, {master}, true},
      {"the master of another pseudo-terminal", slave, {other_master}, false},
      {"the slave side too", slave, {slave}, false},
      {"the same file", file, {file}, false},
      {"nothing", p[1], {}, false},
  };
  for (const auto &c : cases) {
    const FakeLauncher launcher(c.launcher);
    EXPECT_EQ(forwards_output_of(launcher.pid(), c.own), c.forwards) << c.what;
  }
  for (const int fd : {p[0], p[1], master, slave, other_master, other_slave, file}) ::close(fd);
}

// Sets or unsets environment variables for the lifetime of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<const char *, const char *>> &vars) {
    for (const auto &[name, value] : vars) {
      const char *const old = std::getenv(name);
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const Saved &s : saved_) {
      if (s.had) {
        ::setenv(s.name, s.value.c_str(), 1);
      } else {
        ::unsetenv(s.name);
      }
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  struct Saved {
    const char *name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(MpiOutput, OnlyMpirunOnThisHostCopyingOutputUnchangedPassesItThrough) {
  constexpr const char *kLauncher = "OMPI_MCA_orte_hnp_uri";
  constexpr const char *kDaemon = "OMPI_MCA_orte_local_daemon_uri";
  constexpr const char *kHere = "1.0;tcp://10.0.0.1:1";
  constexpr const char *kThere = "1.1;tcp://10.0.0.2:1";
  const struct {
    const char *launcher, *daemon;
    std::vector<std::pair<const char *, const char *>> more;
    bool through;
  } cases[] = {
      {nullptr, nullptr, {}, false},  // no mpirun
      {kHere, kHere, {}, true},
      {kHere, kThere, {}, false},  // started by a daemon on another host
      {kHere, nullptr, {}, false},
      {"", "", {}, false},
      {kHere, kHere, {{"OMPI_MCA_orte_tag_output", "1"}}, false},
      {kHere, kHere, {{"OMPI_MCA_orte_tag_output", "0"}}, true},
      {kHere, kHere, {{"OMPI_MCA_orte_timestamp_output", "true"}}, false},
      {kHere, kHere, {{"OMPI_MCA_orte_xml_output", "1"}}, false},
      {kHere, kHere, {{"OMPI_MCA_orte_xml_output", "false"}}, true},
      {kHere, kHere, {{"OMPI_MCA_orte_output_filename", "/tmp/out"}}, false},
      {kHere, kHere, {{"OMPI_MCA_orte_output_filename", ""}}, true},
  };
  const std::vector<std::pair<const char *, const char *>> none = {
      {"OMPI_MCA_orte_tag_output", nullptr},
      {"OMPI_MCA_orte_timestamp_output", nullptr},
      {"OMPI_MCA_orte_xml_output", nullptr},
      {"OMPI_MCA_orte_output_filename", nullptr}};
  for (const auto &c : cases) {
    const ScopedEnv clean(none);
    const ScopedEnv ids({{kLauncher, c.launcher}, {kDaemon, c.daemon}});
    const ScopedEnv more(c.more);
    std::string label = std::string(c.launcher != nullptr ? c.launcher : "-") + " / " +
                        (c.daemon != nullptr ? c.daemon : "-");
    for (const auto &[name, value] : c.more) label += std::string(" ") + name + "=" + value;
    EXPECT_EQ(launcher_passes_output_through(), c.through) << label;
  }
}

// Runs a copy of sleep(1) named name in dir until the object goes away.
class NamedSleeper {
 public:
  NamedSleeper(const ScratchDir &dir, const std::string &name) {
    const std::string exe = dir.file(name);
    write_file(exe, read_file("/bin/sleep"));
    EXPECT_EQ(::chmod(exe.c_str(), 0755), 0);
    // The end of a close-on-exec pipe tells that the exec is done.
    int exec_done[2];
    EXPECT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), name.c_str(), "60", static_cast<char *>(nullptr));
      _exit(127);
    }
    ::close(exec_done[1]);
    char c;
    EXPECT_EQ(::read(exec_done[0], &c, 1), 0);
    ::close(exec_done[0]);
  }
  ~NamedSleeper() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NamedSleeper(const NamedSleeper &) = delete;
  NamedSleeper &operator=(const NamedSleeper &) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(MpiOutput, OnlyMpirunIsTheLauncher) {
  EXPECT_FALSE(is_mpirun(::getpid())) << "a test program";
  EXPECT_FALSE(is_mpirun(999999999)) << "no such process";
  ScratchDir dir;
  const struct {
    const char *name;
    bool launcher;
  } cases[] = {
      {"orterun", true}, {"mpirun", true}, {"mpiexec", true}, {"orted", false}, {"sh", false}};
  for (const auto &c : cases) {
    const NamedSleeper process(dir, c.name);
    EXPECT_EQ(is_mpirun(process.pid()), c.launcher) << c.name;
  }
}

TEST(MpiOutput, ThisProcesssOwnOutputIsWrittenAndClosedInPlace) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UserOutput out;
  out.fd = p[1];
  ASSERT_EQ(user_output_write(out, "own\n", 4), 0);
  EXPECT_EQ(user_output_stream_fd(out), p[1]);
  EXPECT_EQ(user_output_close(&out), 0);
  EXPECT_GE(::fcntl(p[1], F_GETFD), 0) << "the own descriptor stays open";
  char buf[8] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "own\n");
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
