// Tests of check_workfiles, the benchmark's check of a chain run's work
// files, run as the real program over work files written by hand: what it
// accepts, and each fault it must catch.

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::ScratchDir;

// Both the command each test runs and part of the expected standard error, because the checker
// prints its argv[0] in its usage and argument messages.
const std::string kProgram = vmtest::bin_path("check_workfiles");

// The contents of the files in tmp for one case with a single reducer, whose number 0 is in the
// batch and shuffle file names.
struct WorkFiles {
  const char *map;
  const char *batch0;
  const char *batch1;  // nullptr: no second batch file
  const char *shuffle;
};

// The map file is out of order here (b, a, b) and still passes, since its lines are only counted.
// The two batches hold 2 + 1 lines, which must equal the 3 shuffle lines.
TEST(CheckWorkfiles, AcceptsSortedFilesHoldingTheMapRecords) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  vmtest::write_file(dir.file("tmp/_map.tmp"), "b 1\na 1\nb 1\n");
  vmtest::write_file(dir.file("tmp/_batch_r0_0.tmp"), "a 1\nb 1\n");
  vmtest::write_file(dir.file("tmp/_batch_r0_1.tmp"), "b 1\n");
  vmtest::write_file(dir.file("tmp/_suffle_0.tmp"), "a 1\nb 1\nb 1\n");
  // The checker takes its collation from the environment, so LC_ALL is set for each run. Under C,
  // strcoll compares bytes and the expected order does not depend on the machine.
  const vmtest::RunResult r = vmtest::run(kProgram, {"1"}, dir.path(), {"LC_ALL=C"});
  EXPECT_EQ(r.out, "ok: 2 batch files, 3 map records, 3 shuffle lines, all sorted, same records\n");
  EXPECT_EQ(r.status, 0);
}

// A combining run's files: counted records, sorted by their keys, each
// word's count the map file's. Under en_US.UTF-8 "thea 1" comes before
// "th\xC3\xA9a 1" and that before "thea 2": sorted as whole lines, thea's
// lines would stand apart, which the check finds.
TEST(CheckWorkfiles, AcceptsCountedRecordsSortedByTheirKeys) {
  { SCOPED_LOCALE_OR_SKIP(probe, "en_US.UTF-8"); }
  // Both shuffle files hold the same lines, so the records agree and only the order decides. The
  // literals are split after \xA9 because the following 'a' would otherwise be read as another hex
  // digit of the escape.
  const struct {
    const char *shuffle;
    int status;
    std::string out;
  } cases[] = {
      {"thea 1\nthea 2\nth\xC3\xA9"
       "a 1\n",
       0, "ok: 2 batch files, 3 map records, 3 shuffle lines, all sorted, same records\n"},
      {"thea 1\nth\xC3\xA9"
       "a 1\nthea 2\n",
       1,
       "not sorted: tmp/_suffle_0.tmp: 'thea 2' after 'th\xC3\xA9"
       "a 1'\n"
       "FAILED: 2 batch files, 3 map records, 3 shuffle lines, NOT SORTED, same records\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("tmp"));
    // "thea 2" in the map file is what permits counted lines in the batch and shuffle files. It is
    // one of the 3 map records reported, as that number counts lines, not occurrences.
    vmtest::write_file(dir.file("tmp/_map.tmp"),
                       "thea 2\nth\xC3\xA9"
                       "a 1\nthea 1\n");
    // Sorted by key: "thea 2" is compared as "thea 1", which comes before the accented word, so
    // this batch passes in both cases.
    vmtest::write_file(dir.file("tmp/_batch_r0_0.tmp"),
                       "thea 2\nth\xC3\xA9"
                       "a 1\n");
    vmtest::write_file(dir.file("tmp/_batch_r0_1.tmp"), "thea 1\n");
    vmtest::write_file(dir.file("tmp/_suffle_0.tmp"), c.shuffle);
    const vmtest::RunResult r = vmtest::run(kProgram, {"1"}, dir.path(), {"LC_ALL=en_US.UTF-8"});
    EXPECT_EQ(r.out, c.out) << c.shuffle;
    EXPECT_EQ(r.status, c.status) << c.shuffle;
  }
}

// Comparing the whole output shows which check failed, not just that one did. For "counted lines
// from plain records", the totals per word agree (a twice, b once) and so do the 2 batch and 2
// shuffle lines; it fails only because no map line has a count other than 1.
TEST(CheckWorkfiles, CatchesEachFault) {
  static const struct {
    const char *label;
    WorkFiles files;
    std::string out;
  } cases[] = {
      {"shuffle file out of order",
       {"a 1\nb 1\n", "a 1\nb 1\n", nullptr, "b 1\na 1\n"},
       "not sorted: tmp/_suffle_0.tmp: 'a 1' after 'b 1'\n"
       "FAILED: 1 batch files, 2 map records, 2 shuffle lines, NOT SORTED, same records\n"},
      {"batch file out of order",
       {"a 1\nb 1\n", "b 1\na 1\n", nullptr, "a 1\nb 1\n"},
       "not sorted: tmp/_batch_r0_0.tmp: 'a 1' after 'b 1'\n"
       "FAILED: 1 batch files, 2 map records, 2 shuffle lines, NOT SORTED, same records\n"},
      {"a record lost",
       {"a 1\nb 1\n", "a 1\nb 1\n", nullptr, "a 1\n"},
       "FAILED: 1 batch files, 2 map records, 1 shuffle lines, all sorted, RECORDS DIFFER\n"},
      {"a record changed",
       {"a 1\nb 1\n", "a 1\nb 1\n", nullptr, "a 1\nc 1\n"},
       "FAILED: 1 batch files, 2 map records, 2 shuffle lines, all sorted, RECORDS DIFFER\n"},
      {"batches hold more than the shuffle",
       {"a 1\n", "a 1\n", "a 1\n", "a 1\n"},
       "FAILED: 2 batch files, 1 map records, 1 shuffle lines, all sorted, RECORDS DIFFER\n"},
      {"a count changed",
       {"a 2\nb 1\n", "a 2\nb 1\n", nullptr, "a 3\nb 1\n"},
       "FAILED: 1 batch files, 2 map records, 2 shuffle lines, all sorted, RECORDS DIFFER\n"},
      {"counted lines from plain records",
       {"a 1\na 1\nb 1\n", "a 2\nb 1\n", nullptr, "a 2\nb 1\n"},
       "FAILED: 1 batch files, 3 map records, 2 shuffle lines, all sorted, RECORDS DIFFER\n"},
      // One word's lines by their bytes.
      {"a word's counted lines out of order",
       {"a 2\na 12\n", "a 12\na 2\n", nullptr, "a 2\na 12\n"},
       "not sorted: tmp/_suffle_0.tmp: 'a 12' after 'a 2'\n"
       "FAILED: 1 batch files, 2 map records, 2 shuffle lines, NOT SORTED, same records\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("tmp"));
    vmtest::write_file(dir.file("tmp/_map.tmp"), c.files.map);
    vmtest::write_file(dir.file("tmp/_batch_r0_0.tmp"), c.files.batch0);
    // A null batch1 must leave the file absent. An empty file would still open and be counted,
    // giving "2 batch files" instead of 1.
    if (c.files.batch1 != nullptr)
      vmtest::write_file(dir.file("tmp/_batch_r0_1.tmp"), c.files.batch1);
    vmtest::write_file(dir.file("tmp/_suffle_0.tmp"), c.files.shuffle);
    const vmtest::RunResult r = vmtest::run(kProgram, {"1"}, dir.path(), {"LC_ALL=C"});
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.status, 1) << c.label;
  }
}

// These runs end before the summary line. A missing file is reported on standard output with
// status 1, a bad command line on standard error with status 2. "x" is refused because atoi turns
// it into 0, which is below 1.
TEST(CheckWorkfiles, RefusesMissingFilesAndBadArguments) {
  static const struct {
    const char *label;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"second reducer missing", {"2"}, "missing shuffle file of reducer 1\n", "", 1},
      {"no argument", {}, "", "usage: " + kProgram + " REDUCERS\n", 2},
      {"not a number", {"x"}, "", kProgram + ": REDUCERS must be a positive number, not 'x'\n", 2},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("tmp"));
    // The map file and the shuffle file of reducer 0 exist in every case, so with "2" the search
    // passes reducer 0 and stops at reducer 1. No batch file is needed, as the loop over batches
    // simply ends at the first one it cannot open.
    vmtest::write_file(dir.file("tmp/_map.tmp"), "a 1\n");
    vmtest::write_file(dir.file("tmp/_suffle_0.tmp"), "a 1\n");
    const vmtest::RunResult r = vmtest::run(kProgram, c.args, dir.path(), {"LC_ALL=C"});
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
  }
}

}  // namespace
