// Tests of the work-file names, their recognition, the opens that never
// follow a link, and the I/O helpers every stage uses. (Interrupted and
// short reads and writes are exercised under the tests' Env by
// FaultEnv_test, and by the fault tables: ReducerFaults_test,
// ChainFaults_test.)

#include "WorkFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "FileIo.h"
#include "LineScan.h"
#include "WorkDir.h"
#include "test_support.h"

namespace {

using vmtest::ScratchDir;

// Pins down the contract of the work-file helpers against literal names, a scratch directory and a
// device that refuses data. Naming and recognition are checked as two halves: the builders are
// compared with fixed strings, and the classifier must give back the kind and numbers from such
// strings. The open test works with relative paths, so it first moves into its own scratch
// directory and swaps links and real directories there. The last two tests cover the byte scanners
// and the reporting of a failed write.
TEST(WorkFileNames, FollowTheirPatterns) {
  char buf[workfiles::kStageNameBytes];
  workfiles::map_file_name(buf, sizeof buf, 3);
  EXPECT_STREQ(buf, "tmp/_map_3.tmp");
  workfiles::batch_file_name(buf, sizeof buf, 15, 127);
  EXPECT_STREQ(buf, "tmp/_batch_r15_127.tmp");
  workfiles::suffle_file_name(buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "tmp/_suffle_0.tmp");
}

// The numbers in a name come back in order: _batch_r3_127.tmp gives a = 3 and b = 127. A run name
// has three numbers but only the first two are reported, so _run_r2_1_40.tmp gives 2 and 1.
TEST(WorkFileNames, AreRecognisedWithTheirNumbers) {
  using workfiles::WorkFileKind;
  const struct {
    const char *name;
    WorkFileKind kind;
    int a;
    int b;
  } cases[] = {
      {"_map.tmp", WorkFileKind::kSingleMap, 0, 0},
      {"_map_0.tmp", WorkFileKind::kMap, 0, 0},
      {"_map_31.tmp", WorkFileKind::kMap, 31, 0},
      {"_batch_r3_127.tmp", WorkFileKind::kBatch, 3, 127},
      {"_suffle_15.tmp", WorkFileKind::kSuffle, 15, 0},
      {"_run_r2_1_40.tmp", WorkFileKind::kRun, 2, 1},
      {"_run_r2_1.tmp", WorkFileKind::kNone, 0, 0},
      {"_run_r2_1_04.tmp", WorkFileKind::kNone, 0, 0},
      {".verbamill.lock", WorkFileKind::kNone, 0, 0},
      {"_map_01.tmp", WorkFileKind::kNone, 0, 0},  // the stages write no leading zero
      {"_map_.tmp", WorkFileKind::kNone, 0, 0},
      {"_map_3.tmpx", WorkFileKind::kNone, 0, 0},
      {"_batch_r3.tmp", WorkFileKind::kNone, 0, 0},
      {"_suffle_-1.tmp", WorkFileKind::kNone, 0, 0},
      {"_suffle_99999999999.tmp", WorkFileKind::kNone, 0, 0},
      {"map.tmp", WorkFileKind::kNone, 0, 0},
      {"", WorkFileKind::kNone, 0, 0},
  };
  for (const auto &c : cases) {
    // Starting from -1 shows that the classifier stores zeros itself: for _map.tmp both outputs
    // must have become 0.
    int a = -1;
    int b = -1;
    EXPECT_EQ(workfiles::classify_work_file_name(c.name, &a, &b), c.kind) << c.name;
    // For a name that is not recognised, the test leaves open what the two outputs hold.
    if (c.kind != WorkFileKind::kNone) {
      EXPECT_EQ(a, c.a) << c.name;
      EXPECT_EQ(b, c.b) << c.name;
    }
  }
}

TEST(OpenWorkFile, NeverFollowsALinkNorATmpThatIsOne) {
  ScratchDir dir;
  const vmtest::ScopedCwd cwd(dir.path());
  vmtest::write_file("victim", "precious\n");
  vmtest::make_dir("tmp");
  // The link's target is resolved from the directory holding the link, so ../victim inside tmp
  // names the victim file beside tmp.
  ASSERT_EQ(::symlink("../victim", "tmp/_map.tmp"), 0);
  errno = 0;
  EXPECT_EQ(workfiles::create_work_file(workfiles::WorkDir{}, "./tmp/_map.tmp"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(vmtest::read_file("victim"), "precious\n");
  // A work directory that is a link is not gone through either.
  ASSERT_EQ(::rename("tmp", "real"), 0);
  ASSERT_EQ(::symlink("real", "tmp"), 0);
  errno = 0;
  EXPECT_EQ(workfiles::create_work_file(workfiles::WorkDir{}, "tmp/_suffle_0.tmp"), -1);
  // Either error shows that the link was refused: which one comes depends on whether the link
  // itself or its not being a directory is reported.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  EXPECT_FALSE(vmtest::file_exists("real/_suffle_0.tmp"));
  // An ordinary work file opens, in tmp/ when it is a directory.
  ASSERT_EQ(::unlink("tmp"), 0);
  ASSERT_EQ(::rename("real", "tmp"), 0);
  const int fd = workfiles::create_work_file(workfiles::WorkDir{}, "tmp/_suffle_0.tmp");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(workfiles::close_fd(fd), 0);
  EXPECT_TRUE(vmtest::file_exists("tmp/_suffle_0.tmp"));
}

TEST(LineEnds, AreFoundWithTheFirstNul) {
  const struct {
    // Texts with a NUL are built with an explicit length, which a plain literal would lose. Their
    // literals are split after \0 because digits that follow directly would be read as part of the
    // octal escape.
    std::string text;
    long newline;  // offset, or -1 for none
    long nul;
  } cases[] = {
      {"abc\ndef", 3, -1},
      {"", -1, -1},
      {"\n", 0, -1},
      {std::string("ab\0c\n", 5), 4, 2},
      {std::string("0123456789abcdef0123456789") + "\n", 26, -1},
      {std::string("0123456789abcdef01234\0"
                   "56789",
                   27),
       -1, 21},
      {std::string("0123456789abcdef\0"
                   "0123456789\n",
                   28),
       27, 16},
  };
  for (const auto &c : cases) {
    const char *nul = nullptr;
    const char *const nl =
        workfiles::find_line_end(c.text.data(), c.text.data() + c.text.size(), &nul);
    // Pointers are turned into offsets, with -1 for null. The five bytes a, b, NUL, c, newline
    // must give newline 4 and NUL 2.
    EXPECT_EQ(nl == nullptr ? -1 : nl - c.text.data(), c.newline) << c.text.size();
    EXPECT_EQ(nul == nullptr ? -1 : nul - c.text.data(), c.nul) << c.text.size();
  }
  EXPECT_TRUE(workfiles::equal_bytes("0123456789abcdefX", "0123456789abcdefX", 17));
  // The two texts differ in the last of the 17 bytes compared, so a comparison that stopped after
  // 16 would wrongly find them equal.
  EXPECT_FALSE(workfiles::equal_bytes("0123456789abcdefX", "0123456789abcdefY", 17));
  EXPECT_FALSE(workfiles::equal_bytes("0123456X", "0123456Y", 8));
}

TEST(WriteFull, ReportsAFailedWrite) {
  // This device opens like a file and refuses each write with ENOSPC, so the failure needs no full
  // disk.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(workfiles::write_full(fd, "abc", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

}  // namespace
