// Tests of the seed programs' shared shell, in process (its lines on
// standard error are taken from a forked child): lines cut to their buffer,
// the failed step with its error, the refusal of an input that is a work
// file, the work directory's lock and its refusal, partial files, and the
// name a tool is handed for an input.

#include "SeedShell.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Cleanup.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

TEST(SeedShell, SayLineCutsALongLineAndKeepsItsNewline) {
  const std::size_t room = kSayLineBytes - 1;  // the longest line written whole
  static const struct {
    const char *label;
    std::size_t text_bytes;  // before the newline
    std::string err;         // "": the text and its newline
  } cases[] = {
      {"a short line", 5, ""},
      {"the longest line written whole", room - 1, ""},
      {"one byte too long", room, std::string(room - 1, 'x') + "\n"},
      {"far too long", 3 * kSayLineBytes, std::string(room - 1, 'x') + "\n"},
  };
  for (const auto &c : cases) {
    const std::string text(c.text_bytes, 'x');
    const auto r = vmtest::run_in_child([&] { say_line("%s\n", text.c_str()); });
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(r.err, c.err.empty() ? text + "\n" : c.err) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
  }
  const auto empty = vmtest::run_in_child([] { say_line("%s", ""); });
  EXPECT_EQ(empty.err, "");
}

TEST(SeedShell, LinesOfTheProgram) {
  // Every line goes to standard error alone; the program's own lines and
  // the usage line are written whole, whatever their length.
  const std::string long_text(2 * kSayLineBytes, 'y');
  const struct {
    const char *label;
    void (*say_it)(const std::string &long_text);
    std::string err;
  } cases[] = {
      {"a failed step",
       [](const std::string &) {
         errno = ENOSPC;
         say_step_error("write tmp");
         // errno is kept: the line is not said again when it is.
         if (errno == ENOSPC) say("errno kept\n");
       },
       "write tmp: No space left on device\nerrno kept\n"},
      {"a line of the program", [](const std::string &) { say_program_line("Prog", "in use"); },
       "Prog: in use\n"},
      {"a long line of the program",
       [](const std::string &text) { say_program_line("Prog", text.c_str()); },
       "Prog: " + long_text + "\n"},
      {"the usage line", [](const std::string &) { say_usage("./bin/Prog", "<a> [b ...]"); },
       "Uso: ./bin/Prog <a> [b ...]\n"},
      {"nothing", [](const std::string &) { say(""); }, ""},
  };
  for (const auto &c : cases) {
    const auto r = vmtest::run_in_child([&] { c.say_it(long_text); });
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
  }
}

TEST(SeedShell, RefusesTheFirstInputThatIsAWorkFile) {
  // The work files: "w1" and "w2" exist (w2 also through the hard link
  // "hard" and the symbolic link "sym"); "w3" is not made yet.
  static const struct {
    const char *label;
    std::vector<const char *> inputs;
    std::string err;  // "": none refused
  } cases[] = {
      {"no work file", {"in", "other"}, ""},
      {"a work file",
       {"in", "w2"},
       "P: refusing to read 'w2': it is one of this run's work files (w2)\n"},
      {"a hard link",
       {"hard"},
       "P: refusing to read 'hard': it is one of this run's work files (w2)\n"},
      {"a symbolic link",
       {"sym", "w1"},
       "P: refusing to read 'sym': it is one of this run's work files (w2)\n"},
      {"another spelling",
       {"./sub/../w1"},
       "P: refusing to read './sub/../w1': it is one of this run's work files (w1)\n"},
      {"a work file not made yet",
       {"in", "./w3"},
       "P: refusing to read './w3': it is one of this run's work files (w3)\n"},
      {"the first of two",
       {"w1", "w2"},
       "P: refusing to read 'w1': it is one of this run's work files (w1)\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    for (const char *name : {"in", "other", "w1", "w2"}) write_file(dir.file(name), name);
    ASSERT_EQ(::link(dir.file("w2").c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(::symlink("w2", dir.file("sym").c_str()), 0);
    vmtest::make_dir(dir.file("sub"));
    const auto r = vmtest::run_in_child(
        [&] {
          const char *const work[] = {"w1", "w2", "w3"};
          _exit(refuse_work_file_input("P", c.inputs, work) ? 1 : 0);
        },
        dir.path());
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
  }
}

TEST(SeedShell, WorkDirectoryLockAndItsRefusal) {
  // Another holder of the lock is another open of the directory (flock(2)
  // locks belong to the open): one of this process, so the line names no
  // pid.
  static const struct {
    const char *label;
    int held;  // the other holder's flock operation, 0: none
    DirLockMode mode;
    bool taken;
  } cases[] = {
      {"shared, free", 0, DirLockMode::kShared, true},
      {"exclusive, free", 0, DirLockMode::kExclusive, true},
      {"shared beside shared", LOCK_SH, DirLockMode::kShared, true},
      {"shared beside exclusive", LOCK_EX, DirLockMode::kShared, false},
      {"exclusive beside shared", LOCK_SH, DirLockMode::kExclusive, false},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("tmp"));
    const auto r = vmtest::run_in_child(
        [&] {
          const int other = ::open("tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (other < 0 || (c.held != 0 && ::flock(other, c.held) != 0)) _exit(3);
          const int fd = ::open("tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (fd < 0) _exit(3);
          if (lock_work_dir_or_say("P", fd, c.mode, "the work directory", "tmp") == 0) _exit(0);
          _exit(errno == EWOULDBLOCK ? 1 : 2);
        },
        dir.path());
    EXPECT_EQ(r.status, c.taken ? 0 : 1) << c.label;
    EXPECT_EQ(r.err, c.taken ? ""
                             : "P: the work directory 'tmp' is in use by another run; wait for it "
                               "or run elsewhere\n")
        << c.label;
  }
}

TEST(SeedShell, PartialFiles) {
  ScratchDir dir;
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  write_file(dir.file("victim"), "precious\n");
  // What a killed run left: a regular file goes; a link or a directory is
  // no file of the program, and stays.
  write_file(dir.file(".part.a"), "left\n");
  ASSERT_EQ(::symlink("victim", dir.file(".part.b").c_str()), 0);
  vmtest::make_dir(dir.file(".part.c"));
  for (const char *name : {".part.a", ".part.b", ".part.c", ".part.none"}) {
    remove_leftover_partial(dir_fd, name);
  }
  EXPECT_FALSE(file_exists(dir.file(".part.a")));
  EXPECT_TRUE(file_exists(dir.file(".part.b")));
  EXPECT_TRUE(file_exists(dir.file(".part.c")));

  // A partial file is only ever a new file: never one through a link.
  int slot = 7;
  EXPECT_EQ(open_partial(dir_fd, ".part.b", &slot), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(read_file(dir.file("victim")), "precious\n");

  // A new one is registered: the removal of a signal takes it.
  slot = -1;
  int fd = open_partial(dir_fd, ".part.a", &slot);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_GE(slot, 0);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(dir.file(".part.a").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
  cleanup_remove_all();
  EXPECT_FALSE(file_exists(dir.file(".part.a")));

  // A discarded one is removed and forgotten, errno kept: a file made under
  // the name since is not the removal's.
  fd = open_partial(dir_fd, ".part.a", &slot);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  errno = ENOSPC;
  discard_partial(dir_fd, ".part.a", &slot);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(slot, -1);
  EXPECT_FALSE(file_exists(dir.file(".part.a")));
  write_file(dir.file(".part.a"), "another's\n");
  cleanup_remove_all();
  EXPECT_EQ(read_file(dir.file(".part.a")), "another's\n");
  ::close(dir_fd);
}

TEST(SeedShell, ADashInputIsHandedToAToolAsAFile) {
  static const struct {
    const char *input;
    const char *handed;
  } cases[] = {{"-", "./-"}, {"./-", "./-"}, {"--", "--"}, {"-c", "-c"}, {"in.txt", "in.txt"}};
  for (const auto &c : cases) EXPECT_STREQ(tool_input_name(c.input), c.handed) << c.input;
}

}  // namespace
