// End-to-end tests of what keeps a VerbamillChain run from losing data or
// reporting a success that did not happen, when runs meet in one directory,
// when a run is ended by a signal at a chosen point, when an input changes
// under it, when its output goes nowhere, and when its chart or result
// would land on something it must not replace.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::Fault;
using vmtest::file_exists;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::StdFd;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");
const std::string kReducer = vmtest::bin_path("VerbamillReducer");
constexpr const char kExe[] = "VerbamillChain";
constexpr const char kEarlier[] = "earlier 1\n";

// The names in dir that start with prefix.
std::vector<std::string> names_starting(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> found;
  for (const auto &f : vmtest::files_in(dir)) {
    if (f.first.rfind(prefix, 0) == 0) found.push_back(f.first);
  }
  return found;
}

// A directory with an input and the result of an earlier run.
void prepare(const ScratchDir &dir, const std::string &words = "alpha beta alpha\n") {
  write_file(dir.file("in.txt"), words);
  vmtest::make_dir(dir.file("Result"));
  write_file(dir.file("Result/vm.txt"), kEarlier);
}

// True once some process holds a flock(2) lock on the directory path, as
// /proc/locks tells: looking never takes the lock, not even for a moment in
// which the run would find it taken.
bool locked(const std::string &path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (const std::string &line : vmtest::lines_of(read_file("/proc/locks"))) {
    if (line.find(" FLOCK ") != std::string::npos && line.find(id) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Opens the writing end of the FIFO at path as soon as a reader has it
// open (a blocking open of the writing end waits for exactly that), or
// gives up, with -1, when the process pid ends first: then this process
// becomes the reader that lets the waiting open go on.
int open_writer_when_read(const std::string &path, int pid) {
  int fd = -1;
  const int done = ::eventfd(0, EFD_CLOEXEC);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (done < 0 || pidfd < 0) {
    ADD_FAILURE() << "eventfd or pidfd_open: " << std::strerror(errno);
    if (done >= 0) ::close(done);
    return -1;
  }
  std::thread opener([&] {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(done, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  struct pollfd fds[2] = {{done, POLLIN, 0}, {pidfd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  int reader = -1;
  if ((fds[0].revents & POLLIN) == 0) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  opener.join();
  if (reader >= 0) {
    ::close(reader);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::close(done);
  ::close(pidfd);
  return fd;
}

// A chain run that reads a FIFO: it holds its lock and waits in the map
// stage until the test writes the FIFO's words and closes it.
class HeldRun {
  static std::string make_fifo(const std::string &path) {
    ::mkfifo(path.c_str(), 0644);
    return path;
  }
  static std::vector<std::string> with_fifo(std::vector<std::string> args) {
    args.push_back("fifo");
    return args;
  }

 public:
  HeldRun(const ScratchDir &dir, std::vector<std::string> args,
          const std::vector<std::string> &env = {})
      : fifo_(make_fifo(dir.file("fifo"))),
        run_(vmtest::start(kChain, with_fifo(std::move(args)), dir.path(), env)) {
    // The run opens the FIFO while it checks its inputs, then locks tmp/
    // and makes its map file there, where it waits for the words: looked at
    // again each time the directory or tmp/ change, or the run ends.
    fd_ = open_writer_when_read(fifo_, run_.pid());
    EXPECT_GE(fd_, 0) << "the held run ended early";
    if (fd_ >= 0) {
      vmtest::wait_until_changed([&dir, this] { return locked(dir.file("tmp")) || zombie(); },
                                 {dir.path(), dir.file("tmp")}, run_.pid(),
                                 "the held run locks tmp/");
    }
  }
  // Gives the run its words and waits for its end.
  RunResult finish(const std::string &words) {
    if (fd_ >= 0) {
      EXPECT_EQ(::write(fd_, words.data(), words.size()), static_cast<ssize_t>(words.size()));
      ::close(fd_);
      fd_ = -1;
    }
    return run_.wait();
  }
  vmtest::Started &run() { return run_; }
  // True when the run has ended (and is not reaped yet).
  bool zombie() const {
    siginfo_t info = {};
    return ::waitid(P_PID, static_cast<id_t>(run_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid != 0;
  }
  ~HeldRun() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::string fifo_;
  vmtest::Started run_;
  int fd_ = -1;
};

TEST(ChainSafeRuns, ALiveRunsLockIsTheDirectoryItselfAndNoNameBreaksIt) {
  ScratchDir dir;
  prepare(dir);
  write_file(dir.file("other.txt"), "gamma\n");
  HeldRun a(dir, {"-q", "-o", "A.txt"});
  const std::string in_use = "the work directory 'tmp' is in use by another run (pid " +
                             std::to_string(a.run().pid()) + "); wait for it or run elsewhere\n";
  // A second chain, the reducer: refused at once, nothing written.
  const RunResult b = vmtest::run(kChain, {"-q", "-o", "B.txt", "other.txt"}, dir.path());
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.err, "VerbamillChain: " + in_use);
  EXPECT_FALSE(file_exists(dir.file("B.txt")));
  const RunResult red = vmtest::run(kReducer, {"-o", "red.txt"}, dir.path());
  EXPECT_EQ(red.status, 1);
  EXPECT_EQ(red.err, "VerbamillReducer: " + in_use);
  EXPECT_FALSE(file_exists(dir.file("red.txt")));
  EXPECT_TRUE(names_starting(dir.file("tmp"), ".verbamill").empty()) << "no lock file";
  // The directory moved away and made anew is another directory: a run
  // there goes ahead, and each run keeps its own files.
  ASSERT_EQ(::rename(dir.file("tmp").c_str(), dir.file("tmp.old").c_str()), 0);
  vmtest::make_dir(dir.file("tmp"));
  const RunResult again = vmtest::run(kChain, {"-q", "-o", "B.txt", "other.txt"}, dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(dir.file("B.txt")), "gamma 1\n");
  const RunResult done = a.finish("delta delta\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(read_file(dir.file("A.txt")), "delta 2\n");
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier);
}

// Where a run is stopped, and what it may leave there.
struct KillPoint {
  const char *label;
  Fault fault;  // paused: the run waits there for the signal
  int sig;
};

TEST(ChainSafeRuns, ARunEndedBySignalLeavesNoPartOfAWorkFileUnderItsName) {
  Fault shuffle;
  shuffle.call = "write";
  shuffle.path = "_suffle_0";
  shuffle.pause = true;
  shuffle.exe = kExe;
  Fault map = shuffle;
  map.path = "_map.tmp";
  const KillPoint points[] = {
      {"SIGTERM while the shuffle file is written", shuffle, SIGTERM},
      {"SIGINT while the shuffle file is written", shuffle, SIGINT},
      {"SIGHUP while the map file is written", map, SIGHUP},
      {"SIGPIPE while the shuffle file is written", shuffle, SIGPIPE},
      {"SIGPIPE while the map file is written", map, SIGPIPE},
      {"SIGKILL while the shuffle file is written", shuffle, SIGKILL},
      {"SIGKILL while the map file is written", map, SIGKILL},
  };
  for (const char *threads : {"1", "4"}) {
    for (const KillPoint &k : points) {
      const std::string label = std::string(k.label) + ", -j " + threads;
      ScratchDir dir;
      prepare(dir);
      const std::string log = dir.file("faults.log");
      vmtest::Started run = vmtest::start(kChain, {"-q", "-j", threads, "-r", "1", "in.txt"},
                                          dir.path(), vmtest::fault_env(k.fault, log));
      ASSERT_TRUE(vmtest::wait_for_fault(log, run)) << label;
      run.kill(k.sig);
      const RunResult r = run.wait();
      EXPECT_EQ(r.signal, k.sig) << label << ": " << r.err;
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << label;
      EXPECT_EQ(vmtest::files_in(dir.file("Result")).size(), 1u) << label << ": no temporary";
      EXPECT_FALSE(file_exists(dir.file("tmp/_suffle_0.tmp"))) << label;
      if (k.fault.path == "_map.tmp") {
        EXPECT_FALSE(file_exists(dir.file("tmp/_map.tmp"))) << label;
      }
      // A caught signal takes the unfinished file with it.
      if (k.sig != SIGKILL) {
        EXPECT_TRUE(names_starting(dir.file("tmp"), ".part.").empty()) << label;
      }
      // The reducer finds no shuffle file to take for a whole one.
      const RunResult red = vmtest::run(kReducer, {"-o", "red.txt"}, dir.path());
      EXPECT_EQ(red.status, 2) << label;
      EXPECT_FALSE(file_exists(dir.file("red.txt"))) << label;
      // The next run clears what the killed one left.
      const RunResult next = vmtest::run(kChain, {"-q", "-r", "1", "in.txt"}, dir.path());
      EXPECT_EQ(next.status, 0) << label << ": " << next.err;
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "alpha 2\nbeta 1\n") << label;
      EXPECT_TRUE(names_starting(dir.file("tmp"), ".part.").empty()) << label;
      EXPECT_TRUE(names_starting(dir.file("tmp"), ".retired.").empty()) << label;
    }
  }
}

// The fault of a file system that makes no unnamed files: the new result
// is a named file beside the old one while the run lasts.
Fault no_tmpfile_fault() {
  Fault no_tmpfile;
  no_tmpfile.call = "tmpfile";
  no_tmpfile.err = "EOPNOTSUPP";
  no_tmpfile.times = 0;
  no_tmpfile.exe = kExe;
  return no_tmpfile;
}

TEST(ChainSafeRuns, ANamedTemporaryResultGoesWithItsRunOrWithTheNextOne) {
  const Fault no_tmpfile = no_tmpfile_fault();
  for (const int sig : {SIGTERM, SIGKILL}) {
    ScratchDir dir;
    prepare(dir);
    const std::vector<std::string> env = vmtest::fault_env(no_tmpfile, dir.file("faults.log"));
    HeldRun held(dir, {"-q"}, env);
    std::vector<std::string> temps;
    vmtest::wait_until_changed(
        [&] { return !(temps = names_starting(dir.file("Result"), ".vm.txt.")).empty(); },
        {dir.file("Result")}, held.run().pid(), "the named temporary appears");
    held.run().kill(sig);
    const RunResult r = held.run().wait();
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier);
    EXPECT_EQ(names_starting(dir.file("Result"), ".vm.txt.").size(), sig == SIGKILL ? 1u : 0u)
        << "signal " << sig;
    // A later run, whose temporary is named too, removes a leftover no
    // process holds, and leaves no temporary of its own.
    const RunResult next = vmtest::run(kChain, {"-q", "in.txt"}, dir.path(), env);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "alpha 2\nbeta 1\n");
    EXPECT_TRUE(names_starting(dir.file("Result"), ".vm.txt.").empty()) << "signal " << sig;
  }
  // A temporary that a live run holds is never taken for a leftover, also
  // by a run in another work directory writing the same result.
  ScratchDir dir;
  prepare(dir);
  vmtest::make_dir(dir.file("one"));
  vmtest::make_dir(dir.file("two"));
  write_file(dir.file("two/in.txt"), "zeta\n");
  const std::vector<std::string> env = vmtest::fault_env(no_tmpfile, dir.file("faults.log"));
  HeldRun held(dir, {"-q", "-o", "Result/vm.txt"}, env);
  vmtest::wait_until_changed(
      [&] { return !names_starting(dir.file("Result"), ".vm.txt.").empty(); }, {dir.file("Result")},
      held.run().pid(), "the named temporary appears");
  const std::vector<std::string> live = names_starting(dir.file("Result"), ".vm.txt.");
  const RunResult other =
      vmtest::run(kChain, {"-q", "-o", "../Result/vm.txt", "in.txt"}, dir.file("two"), env);
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(names_starting(dir.file("Result"), ".vm.txt."), live) << "the live one stays";
  const RunResult done = held.finish("eta\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "eta 1\n");
  EXPECT_TRUE(names_starting(dir.file("Result"), ".vm.txt.").empty());
}

// Every entry of dir but "." and "..", by name, as what it is: "file:"
// and its bytes, "link:" and its target, "dir:" and its entries' names, or
// "other".
std::map<std::string, std::string> entries_of(const std::string &dir) {
  std::map<std::string, std::string> found;
  DIR *const d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      found[name] = "file:" + read_file(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX] = {};
      found[name] =
          "link:" + std::string(target, std::max<ssize_t>(0, ::readlink(path.c_str(), target,
                                                                        sizeof target - 1)));
    } else if (S_ISDIR(st.st_mode)) {
      std::string inside = "dir:";
      for (const auto &f : entries_of(path)) inside += f.first + " ";
      found[name] = inside;
    } else {
      found[name] = "other";
    }
  }
  ::closedir(d);
  return found;
}

TEST(ChainSafeRuns, LeftoversOfDeadRunsAreRemovedAndNothingThatMerelyLooksLikeThem) {
  // As left by a run killed in a PID namespace, where the next run may
  // have the same pid: the lock, not the pid, tells that they are stale.
  // Only the exact names the chain gives them are its leftovers.
  const char *const leftovers[] = {".retired.1.00000000000000a7", ".retired.12.0123456789abcdef",
                                   ".part._suffle_0.tmp", ".part._batch_r3_7.tmp",
                                   ".part._map_4.tmp"};
  for (const bool chosen : {false, true}) {
    for (const bool clean : {false, true}) {
      const std::string label = std::string(chosen ? "-T w" : "tmp/") + (clean ? " --clean" : "");
      ScratchDir dir;
      prepare(dir);
      const std::string work = dir.file(chosen ? "w" : "tmp");
      vmtest::make_dir(work);
      for (const char *name : leftovers) write_file(work + "/" + name, "old records\n");
      write_file(work + "/.part.notes", "keep\n");
      write_file(work + "/.retired.x", "mine\n");
      write_file(work + "/.retired.1.0", "short\n");
      write_file(work + "/.retired.1.00000000000000A7", "upper case\n");
      write_file(work + "/.part._map.tmp.bak", "a backup\n");
      write_file(work + "/.part.", "bare\n");
      ASSERT_EQ(::symlink("../in.txt", (work + "/.part.link").c_str()), 0);
      vmtest::make_dir(work + "/.part.dir");
      write_file(work + "/.part.dir/inside", "inside\n");
      vmtest::make_dir(work + "/.retired.2.00000000000000ff");
      const std::map<std::string, std::string> before = entries_of(work);
      std::vector<std::string> args = {"-q", "-r", "1"};
      if (chosen) args.insert(args.end(), {"-T", "w"});
      if (clean) args.push_back("--clean");
      args.push_back("in.txt");
      const RunResult r = vmtest::run(kChain, args, dir.path());
      EXPECT_EQ(r.status, 0) << label << ": " << r.err;
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "alpha 2\nbeta 1\n") << label;
      std::map<std::string, std::string> want = before;
      for (const char *name : leftovers) want.erase(name);
      if (!clean) {
        for (const auto &f : vmtest::files_in(work)) {
          if (f.first[0] == '_') want[f.first] = "file:" + f.second;  // the run's work files
        }
      }
      EXPECT_EQ(entries_of(work), want) << label;
    }
  }
}

TEST(ChainSafeRuns, EveryWorkFileIsANewFileNeverOneThatWasThere) {
  // A file planted at a work file's name, and linked to a file of the
  // user's, loses its name; the user's file keeps its bytes, empty or not.
  const struct {
    const char *name;
    const char *bytes;
  } cases[] = {
      {"_batch_r0_0.tmp", ""}, {"_batch_r0_0.tmp", "old batch\n"}, {"_map.tmp", ""},
      {"_suffle_0.tmp", ""},   {"_suffle_0.tmp", "old lines\n"},
  };
  for (const char *threads : {"1", "4"}) {
    for (const auto &c : cases) {
      const std::string label = std::string(c.name) + " '" + c.bytes + "' -j " + threads;
      ScratchDir dir;
      prepare(dir);
      vmtest::make_dir(dir.file("w"));
      write_file(dir.file("w/") + c.name, c.bytes);
      ASSERT_EQ(::link((dir.file("w/") + c.name).c_str(), dir.file("foreign.txt").c_str()), 0);
      const RunResult r =
          vmtest::run(kChain, {"-q", "-j", threads, "-r", "1", "-T", "w", "in.txt"}, dir.path());
      EXPECT_EQ(r.status, 0) << label << ": " << r.err;
      EXPECT_EQ(read_file(dir.file("foreign.txt")), c.bytes) << label;
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "alpha 2\nbeta 1\n") << label;
      struct stat st;
      ASSERT_EQ(::stat((dir.file("w/") + c.name).c_str(), &st), 0) << label;
      EXPECT_EQ(st.st_nlink, 1u) << label << ": the run's own file";
    }
  }
}

TEST(ChainSafeRuns, AnEntryInTheWayOfTheWorkFilesIsRefusedBeforeAnyWork) {
  const struct {
    const char *label;
    const char *name;  // in the work directory
    const char *what;
  } cases[] = {
      // An open of a FIFO for writing would wait for a reader for ever.
      {"fifo", "_batch_r0_0.tmp", "a FIFO"},
      {"link", "_batch_r0_0.tmp", "a symbolic link"},
      {"directory", "_batch_r0_0.tmp", "a directory"},
      {"socket", "_suffle_0.tmp", "a socket"},
      {"directory", ".part._suffle_0.tmp", "a directory"},
      {"fifo", "_map_31.tmp", "a FIFO"},
      {"link", "_run_r2_0_5.tmp", "a symbolic link"},
      {"another user's file", "_map.tmp", "a file of another user (uid 65534)"},
  };
  for (const bool chosen : {false, true}) {
    for (const auto &c : cases) {
      const std::string label = std::string(c.label) + " at " + c.name + (chosen ? " (-T)" : "");
      if (std::strcmp(c.label, "another user's file") == 0 && ::geteuid() != 0) {
        continue;  // only root can give a file away
      }
      ScratchDir dir;
      prepare(dir);
      const std::string work = chosen ? "w" : "tmp";
      vmtest::make_dir(dir.file(work));
      const std::string path = dir.file(work + "/" + c.name);
      int sock = -1;
      if (std::strcmp(c.label, "fifo") == 0) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      } else if (std::strcmp(c.label, "link") == 0) {
        ASSERT_EQ(::symlink("../in.txt", path.c_str()), 0);
      } else if (std::strcmp(c.label, "directory") == 0) {
        vmtest::make_dir(path);
      } else if (std::strcmp(c.label, "socket") == 0) {
        sock = vmtest::bound_socket(path);
        ASSERT_GE(sock, 0);
      } else {
        write_file(path, "");
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(::chown(path.c_str(), vmtest::kUnprivilegedUid, vmtest::kUnprivilegedUid), 0);
      }
      const std::map<std::string, std::string> before = entries_of(dir.file(work));
      std::vector<std::string> args = {"-r", "1", "in.txt"};
      if (chosen) args.insert(args.begin(), {"-T", "w"});
      const RunResult r = vmtest::run(kChain, args, dir.path());
      if (sock >= 0) ::close(sock);
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_EQ(r.err, "VerbamillChain: '" + work + "/" + c.name +
                           "' is in the way of the run's work files: " + c.what +
                           "; remove it or choose another work directory with -T\n")
          << label;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_EQ(entries_of(dir.file(work)), before) << label << ": nothing changed";
      EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << label;
      EXPECT_EQ(read_file(dir.file("in.txt")), "alpha beta alpha\n") << label;
    }
  }
}

TEST(ChainSafeRuns, AnInputThatChangesWhileItIsReadEndsTheRunAndKeepsTheEarlierResult) {
  for (const char *threads : {"1", "4"}) {
    ScratchDir dir;
    prepare(dir);
    Fault cut;  // the input ends before the size it had when it was checked
    cut.call = "read";
    cut.eof = true;
    cut.path = "in.txt";
    cut.nth = 2;  // the map's read: the first is the check of its first bytes
    cut.exe = kExe;
    const RunResult r = vmtest::run(kChain, {"-q", "-j", threads, "in.txt"}, dir.path(),
                                    vmtest::fault_env(cut, dir.file("faults.log")));
    EXPECT_EQ(r.status, 1) << threads;
    EXPECT_EQ(r.err, "VerbamillChain: in.txt: file changed as it was read\n") << threads;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << threads;
  }
}

TEST(ChainSafeRuns, AReaderThatGoesAwayEndsTheRunQuietlyAndTakesItsTemporariesWithIt) {
  // A pipe nobody reads any more (| head that has ended): the first write
  // there ends the run by SIGPIPE, as it ends any program, with its
  // temporaries removed, the earlier result kept and no message. The new
  // result is a named file beside the old one here.
  static const struct {
    const char *label;
    int fd;  // the descriptor on the pipe
    std::vector<std::string> args;
  } cases[] = {
      // The first banner, while the map writes its file.
      {"banners (-v) on standard error", STDERR_FILENO, {"-v", "in.txt"}},
      // The result's copy to standard output, at its commit.
      {"the result on standard output", STDOUT_FILENO, {"-o", "-", "in.txt"}},
  };
  for (const auto &c : cases) {
    const Fault no_tmpfile = no_tmpfile_fault();
    ScratchDir dir;
    prepare(dir);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kChain);
    const RunResult r = vmtest::run_to_gone_reader(
        args, dir.path(), vmtest::fault_env(no_tmpfile, dir.file("faults.log")), c.fd);
    EXPECT_EQ(r.signal, SIGPIPE) << c.label << ": " << r.status << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier) << c.label;
    EXPECT_EQ(vmtest::files_in(dir.file("Result")).size(), 1u) << c.label << ": no temporary";
    EXPECT_TRUE(names_starting(dir.file("tmp"), ".part.").empty()) << c.label;
    EXPECT_TRUE(names_starting(dir.file("tmp"), ".retired.").empty()) << c.label;
    EXPECT_TRUE(names_starting(dir.file("tmp"), ".result.").empty()) << c.label;
  }
}

TEST(ChainSafeRuns, OutputThatGoesNowhereIsAnError) {
  const struct {
    std::vector<std::string> args;
    StdFd out;
    std::string err;
    bool result_written;
    StdFd err_fd = StdFd::kDefault;
  } cases[] = {
      {{"-q", "-o", "-", "in.txt"},
       StdFd::kClosed,
       "VerbamillChain: cannot write the result to 'standard output': Bad file descriptor\n",
       false},
      {{"-q", "--top", "3", "in.txt"},
       StdFd::kClosed,
       "VerbamillChain: write error: Bad file descriptor\n",
       true},
      {{"--version"}, StdFd::kClosed, "VerbamillChain: write error: Bad file descriptor\n", false},
      {{"--help"}, StdFd::kClosed, "VerbamillChain: write error: Bad file descriptor\n", false},
      // The closing line on a full device, the message going there too;
      // with -v the first line, before any work.
      {{"--color=never", "in.txt"}, StdFd::kDefault, "", true, StdFd::kDevFull},
      {{"-v", "in.txt"}, StdFd::kDefault, "", false, StdFd::kDevFull},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    prepare(dir);
    vmtest::Stdio stdio;
    stdio.out = c.out;
    stdio.err = c.err_fd;
    const RunResult r = vmtest::run_with(kChain, c.args, dir.path(), {}, stdio);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")),
              c.result_written ? "alpha 2\nbeta 1\n" : kEarlier)
        << c.err;
  }
  // Closed, but nobody asked for anything there: the quiet run succeeds.
  ScratchDir dir;
  prepare(dir);
  vmtest::Stdio stdio;
  stdio.out = StdFd::kClosed;
  const RunResult quiet = vmtest::run_with(kChain, {"-q", "in.txt"}, dir.path(), {}, stdio);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // Standard output carries nothing but the result or a listing: a run that
  // asks for neither writes nothing there.
  stdio.out = StdFd::kDevFull;
  const RunResult plain = vmtest::run_with(kChain, {"-v", "in.txt"}, dir.path(), {}, stdio);
  EXPECT_EQ(plain.status, 0) << plain.err;
}

TEST(ChainSafeRuns, AnEndlessNameListIsRefusedAtItsFirstEmptyName) {
  ScratchDir dir;
  prepare(dir);
  const RunResult r = vmtest::run(kChain, {"-q", "--files0-from=/dev/zero"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "VerbamillChain: /dev/zero: invalid zero-length file name (name 1)\n"
            "Try 'VerbamillChain --help' for more information.\n");
  // A name longer than any path is refused while the list streams in.
  write_file(dir.file("names"), std::string(5000, 'n'));
  const RunResult longer = vmtest::run(kChain, {"-q", "--files0-from=names"}, dir.path());
  EXPECT_EQ(longer.status, 2);
  EXPECT_EQ(longer.err,
            "VerbamillChain: names: File name too long (name 1)\n"
            "Try 'VerbamillChain --help' for more information.\n");
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier);
}

TEST(ChainSafeRuns, AChartNeverReplacesTheResultAnInputOrWhatALinkNames) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"-o", "r.svg", "--plot", "r.svg", "in.txt"},
       "refusing to draw the plot into 'r.svg': it is the result file"},
      {{"--plot", "in.svg", "in.svg"},
       "refusing to draw the plot into 'in.svg': it is the input 'in.svg'"},
      {{"--plot", "fifo.png", "in.txt"}, "cannot write the plot to 'fifo.png': not a regular file"},
  };
  for (const auto &c : refusals) {
    ScratchDir dir;
    prepare(dir);
    write_file(dir.file("in.svg"), "words in a chart\n");
    write_file(dir.file("r.svg"), kEarlier);
    ::mkfifo(dir.file("fifo.png").c_str(), 0644);
    const RunResult r = vmtest::run(
        kChain,
        [&] {
          std::vector<std::string> a = {"-q"};
          a.insert(a.end(), c.args.begin(), c.args.end());
          return a;
        }(),
        dir.path());
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "VerbamillChain: " + c.err + "\n");
    EXPECT_EQ(read_file(dir.file("in.svg")), "words in a chart\n");
    EXPECT_EQ(read_file(dir.file("r.svg")), kEarlier);
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier);
  }
  // Through a link, the file it names is replaced; the link stays.
  ScratchDir dir;
  prepare(dir);
  vmtest::make_dir(dir.file("charts"));
  write_file(dir.file("charts/real.png"), "an earlier chart");
  ASSERT_EQ(::symlink("charts/real.png", dir.file("link.png").c_str()), 0);
  const RunResult r = vmtest::run(kChain, {"-q", "--plot", "link.png", "in.txt"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir.file("charts/real.png")).substr(1, 3), "PNG");
  EXPECT_EQ(vmtest::files_in(dir.file("charts")).size(), 1u) << "no temporary left";
}

TEST(ChainSafeRuns, AChartThatCannotBeWrittenLeavesTheEarlierResultAndChart) {
  ScratchDir dir;
  prepare(dir);
  write_file(dir.file("chart.png"), "an earlier chart");
  // The chart's new file is synced first, before the result's.
  Fault sync;
  sync.call = "fsync";
  sync.err = "EIO";
  sync.path = ".";
  sync.exact = true;
  sync.exe = kExe;
  const RunResult r = vmtest::run(kChain, {"-q", "--plot", "chart.png", "in.txt"}, dir.path(),
                                  vmtest::fault_env(sync, dir.file("faults.log")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "VerbamillChain: cannot write the plot 'chart.png': Input/output error\n");
  EXPECT_EQ(read_file(dir.file("chart.png")), "an earlier chart");
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier);
}

TEST(ChainSafeRuns, AResultTheRunMayNotWriteIsRefusedAsSortWouldRefuseIt) {
  ScratchDir dir;
  prepare(dir);
  // Read-only for everybody but root; as root the run is made as nobody,
  // in a directory it may write, over a file of root's.
  ::chmod(dir.file("Result/vm.txt").c_str(), 0444);
  vmtest::Stdio stdio;
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(dir.file("Result").c_str(), 0777);
    ::chmod(dir.file("Result/vm.txt").c_str(), 0644);
    stdio.uid = vmtest::kUnprivilegedUid;
  }
  const RunResult r = vmtest::run_with(kChain, {"-q", "in.txt"}, dir.path(), {}, stdio);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "VerbamillChain: cannot write the result to './Result/vm.txt': Permission denied\n");
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), kEarlier);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("Result/vm.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "still the earlier owner's";
}

TEST(ChainSafeRuns, AResultThatIsAWorkFileIsRefusedAlsoBeforeTmpExists) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-o", "tmp/_map.tmp", "in.txt"},
       "refusing to write the result to 'tmp/_map.tmp': it is this run's work file "
       "tmp/_map.tmp"},
      {{"-r", "2", "-o", "tmp/_suffle_1.tmp", "in.txt"},
       "refusing to write the result to 'tmp/_suffle_1.tmp': it is this run's work file "
       "tmp/_suffle_1.tmp"},
      {{"-o", "./tmp/../tmp/_batch_r0_0.tmp", "in.txt"},
       "refusing to write the result to './tmp/../tmp/_batch_r0_0.tmp': it is this run's work "
       "file tmp/_batch_r0_0.tmp"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;  // no tmp/ yet
    prepare(dir);
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = vmtest::run(kChain, args, dir.path());
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "VerbamillChain: " + c.err + "\n");
    EXPECT_FALSE(file_exists(dir.file("tmp"))) << "nothing written";
  }
}

}  // namespace
