// Tests of telling whether two files examined are one (same_identity), over
// the ways a file is reached: its name, a hard link, a symbolic link (which
// lstat does not follow), an open descriptor, and a copy that is another
// file with the same bytes.

#include "Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "test_support.h"

namespace {

using vmtest::ScratchDir;

struct stat stat_of(const std::string &path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

struct stat lstat_of(const std::string &path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

TEST(SameIdentity, OneFileHoweverReachedAndNoOther) {
  ScratchDir dir;
  vmtest::write_file(dir.file("file"), "text\n");
  vmtest::write_file(dir.file("copy"), "text\n");
  ASSERT_EQ(::link(dir.file("file").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(::symlink("file", dir.file("sym").c_str()), 0);
  const int fd = ::open(dir.file("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat opened = {};
  ASSERT_EQ(::fstat(fd, &opened), 0);
  ::close(fd);

  const struct stat file = stat_of(dir.file("file"));
  const struct {
    const char *label;
    struct stat other;
    bool same;
  } cases[] = {
      {"its own name", stat_of(dir.file("file")), true},
      {"a hard link", stat_of(dir.file("hard")), true},
      {"a symbolic link followed", stat_of(dir.file("sym")), true},
      {"a descriptor open on it", opened, true},
      {"the symbolic link itself", lstat_of(dir.file("sym")), false},
      {"a copy", stat_of(dir.file("copy")), false},
      {"its directory", stat_of(dir.path()), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(same_identity(file, c.other), c.same) << c.label;
    EXPECT_EQ(same_identity(c.other, file), c.same) << c.label << ", the other way round";
  }
}

}  // namespace
