// Tests of the shuffle stage: hashing and routing, map-file line reading,
// batch spills and the output buffer, the heap merge and its limits, and the
// stage driver over real map files and its banners.

#include "Suffle.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Routing.h"
#include "SuffleState.h"
#include "WorkDir.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

class SuffleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vmtest::make_dir(dir_.file("tmp"));
    cwd_ = std::make_unique<vmtest::ScopedCwd>(dir_.path());
  }
  void TearDown() override { cwd_.reset(); }
  // Resets the module's state for a run of n reducers.
  static void start_run(int n) { suffle_reset(n); }
  ScratchDir dir_;
  std::unique_ptr<vmtest::ScopedCwd> cwd_;
};

TEST_F(SuffleTest, HashIsDjb2OverSignedBytesWithAnUnsignedRemainder) {
  static const struct {
    const char *word;
    unsigned int hash;
    unsigned int reducers;
    unsigned int reducer;
  } cases[] = {
      {"", 5381, 2, 1},
      {"", 5381, 3, 2},
      {"", 5381, 16, 5},
      {"example", 2172492273u, 3, 0},
      {"caf\xC3\xA9", 255153275u, 3, 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(hash_word(c.word), c.hash) << c.word;
    EXPECT_EQ(hash_word(c.word) % c.reducers, c.reducer) << c.word;
  }
}

TEST_F(SuffleTest, WordOfARecordEndsAtTheFirstBlank) {
  static const struct {
    const char *line;
    const char *word;
  } cases[] = {{"word 1", "word"}, {" x 1", ""}, {"a\tb 1", "a\tb"}, {"", ""}, {"solo", "solo"}};
  for (const auto &c : cases) {
    char word[256];
    extract_word(c.line, word);
    EXPECT_STREQ(word, c.word) << c.line;
  }
}

// Every line read_line_map delivers from a file holding text.
std::vector<std::string> map_lines(const std::string &text) {
  write_file("in", text);
  MapFile *mf = new MapFile();
  mf->fd = ::open("in", O_RDONLY);
  std::vector<std::string> lines;
  char line[256];
  while (read_line_map(mf, line) == 1) lines.push_back(line);
  ::close(mf->fd);
  delete mf;
  return lines;
}

TEST_F(SuffleTest, ReadsMapLinesCutAt255Bytes) {
  const std::string l255(255, 'a'), l300(300, 'b');
  static const struct {
    const char *label;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"255 bytes whole", l255 + "\nx\n", {l255, "x"}},
      {"300 bytes cut", l300 + "\nnext\n", {l300.substr(0, 255), "next"}},
      {"empty line", "a\n\nb\n", {"a", "", "b"}},
      {"missing final newline", "a\nb", {"a"}},
      {"cut line without newline", "a\n" + l300, {"a"}},
      {"carriage return kept", "a\r\n", {"a\r"}},
      {"empty file", "", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(map_lines(c.text), c.lines) << c.label;
  // A line across the end of the first 64 KiB read.
  std::string big(65536 - 2, 'p');
  EXPECT_EQ(map_lines(big + "\nsplit\n").back(), "split");
  EXPECT_EQ(map_lines(std::string(65530, 'q') + "\n" + "abcdefghij\n").back(), "abcdefghij");
}

TEST_F(SuffleTest, BatchSpillsAtExactly262144RecordsAndFinalSpillAddsNothing) {
  start_run(1);
  for (int i = 0; i < 262143; ++i) add_line(i % 2 ? "b 1" : "a 1");
  EXPECT_EQ(batch_count[0], 0);
  add_line("c 1");
  EXPECT_EQ(batch_count[0], 1);
  EXPECT_EQ(nlines[0], 0);
  flush_batch(0);  // nothing left: no file, no new number
  EXPECT_EQ(batch_count[0], 1);
  EXPECT_FALSE(file_exists("tmp/_batch_r0_1.tmp"));
  const auto lines = lines_of(read_file("tmp/_batch_r0_0.tmp"));
  ASSERT_EQ(lines.size(), 262144u);
  EXPECT_EQ(lines.front(), "a 1");
  EXPECT_EQ(lines[131071], "a 1");
  EXPECT_EQ(lines[131072], "b 1");
  EXPECT_EQ(lines.back(), "c 1");
  add_line("d 1");  // the 262145th starts a new batch
  flush_batch(0);
  EXPECT_EQ(read_file("tmp/_batch_r0_1.tmp"), "d 1\n");
}

// A counted batch table (the combining run's) keeps one line per word,
// its record key "word 1", with the sum of the word's counts, and spills
// counted records of the sum in record order: a word whose sum does not fit
// its line is split into records as large as fit; a line cut in its word
// is kept as it came.
TEST_F(SuffleTest, ACountedBatchSumsEachWordsRecordsIntoCountedRecords) {
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [&](const char *locale) {
    const std::string w253(253, 'w');  // "w... 9" is the longest record it has
    const std::string cut(254, 'v');   // "v... " is what is left of its lines
    BatchTable table;
    batch_table_init(&table, nullptr, 0);
    table.counted = true;
    for (const std::string &line : {std::string("thea 2"),
                                    std::string("th\xC3\xA9"
                                                "a 5"),
                                    std::string("thea 1"), std::string("thea 12"), w253 + " 7",
                                    w253 + " 6", cut + " ", cut + " ", std::string("x 1")}) {
      ASSERT_EQ(batch_table_add(&table, line.c_str(), hash_record_line(line.c_str(), line.size())),
                0);
    }
    EXPECT_EQ(table.records, 9);
    SortScratch sort;
    sort.counted = true;
    OutBuf out;
    StageFailure failure;
    ASSERT_EQ(spill_batch(workfiles::WorkDir{}, &table, 0, 0, &sort, &out, &failure), 0);
    EXPECT_EQ(read_file("tmp/_batch_r0_0.tmp"),
              "thea 15\nth\xC3\xA9"
              "a 5\n" +
                  cut + " \n" + cut + " \n" + w253 + " 9\n" + w253 + " 4\nx 1\n")
        << locale;
    batch_table_free(&table);
    sort_scratch_free(&sort);
  });
}

// A counted batch whose sum of a word passes what an int holds writes it as
// several records of at most 2147483647 each, which every reduce reads
// (VerbamillReducer's too); the sum is kept whole.
TEST_F(SuffleTest, ACountedBatchSplitsASumBeyondAnIntIntoRecordsAReducerReads) {
  const struct {
    const char *label;
    int records;  // map records "a 16777216" in the batch
    std::string want;
  } cases[] = {
      {"under the limit", 127, "a 2130706432\n"},
      {"2^31", 128, "a 2147483647\na 1\n"},
      {"past 2^32", 300, "a 2147483647\na 2147483647\na 738197506\n"},
  };
  for (const auto &c : cases) {
    BatchTable table;
    batch_table_init(&table, nullptr, 0);
    table.counted = true;
    const std::string line = "a 16777216";
    for (int i = 0; i < c.records; ++i) {
      ASSERT_EQ(batch_table_add(&table, line.c_str(), hash_record_line(line.c_str(), line.size())),
                0);
    }
    SortScratch sort;
    sort.counted = true;
    OutBuf out;
    StageFailure failure;
    ASSERT_EQ(spill_batch(workfiles::WorkDir{}, &table, 0, 0, &sort, &out, &failure), 0);
    EXPECT_EQ(read_file("tmp/_batch_r0_0.tmp"), c.want) << c.label;
    batch_table_free(&table);
    sort_scratch_free(&sort);
  }
}

TEST_F(SuffleTest, BatchIsSortedByTheLocaleAndEmptyBatchWritesNothing) {
  static const struct {
    const char *locale;
    std::vector<std::string> sorted;
  } cases[] = {
      {"C",
       {"eagle 1", "ewe 1", "zebra 1",
        "\xC3\xA9"
        "cole 1"}},
      {"en_US.UTF-8",
       {"eagle 1",
        "\xC3\xA9"
        "cole 1",
        "ewe 1", "zebra 1"}},
  };
  std::string missing_locales;
  for (const auto &c : cases) {
    const vmtest::ScopedLocale locale_guard(c.locale);
    if (!locale_guard.ok()) {
      missing_locales += std::string(" ") + c.locale;
      continue;
    }
    start_run(1);
    flush_batch(0);
    EXPECT_EQ(batch_count[0], 0);
    EXPECT_FALSE(file_exists("tmp/_batch_r0_0.tmp"));
    for (const char *l : {"zebra 1",
                          "\xC3\xA9"
                          "cole 1",
                          "ewe 1", "eagle 1"})
      add_line(l);
    flush_batch(0);
    EXPECT_EQ(lines_of(read_file("tmp/_batch_r0_0.tmp")), c.sorted) << c.locale;
    ::unlink("tmp/_batch_r0_0.tmp");
  }
  if (!missing_locales.empty()) GTEST_SKIP() << "locales not installed:" << missing_locales;
}

TEST_F(SuffleTest, OutputBufferWritesFirstWhenANewlineWouldPassIndex65534) {
  // 65334 bytes waiting: a 200-byte line ends at index 65534 and is kept; a
  // 201-byte line makes the waiting bytes go out first.
  // 254 lines of 256 bytes and two of 155 bytes, newlines included.
  std::vector<std::string> head(254, std::string(255, 'h'));
  head.insert(head.end(), 2, std::string(154, 'i'));
  static const struct {
    int len;
    std::vector<int> writes;
  } cases[] = {{200, {65535}}, {201, {65334, 202}}};
  for (const auto &c : cases) {
    const std::string line(static_cast<std::size_t>(c.len), 'x');
    const auto sizes = vmtest::packet_write_sizes([&](int fd) {
      for (const auto &h : head) write_line(fd, h.c_str());
      write_line(fd, line.c_str());
      flush_batch_out(fd);
    });
    EXPECT_EQ(sizes, c.writes) << c.len;
  }
}

void write_batches(int r, const std::vector<std::string> &contents) {
  for (std::size_t b = 0; b < contents.size(); ++b) {
    write_file("tmp/_batch_r" + std::to_string(r) + "_" + std::to_string(b) + ".tmp", contents[b]);
  }
  batch_count[r] = static_cast<int>(contents.size());
}

TEST_F(SuffleTest, MergeInterleavesTheBatchesInCollationOrder) {
  static const struct {
    const char *label;
    std::vector<std::string> batches;
    std::string shuffle;
  } cases[] = {
      {"no batch", {}, ""},
      {"one batch", {"a 1\nb 1\n"}, "a 1\nb 1\n"},
      {"three batches",
       {"apple 1\npear 1\n", "fig 1\n", "apple 1\n"},
       "apple 1\napple 1\nfig 1\npear 1\n"},
      {"empty line first", {"b 1\n", "\nc 1\n"}, "\nb 1\nc 1\n"},
      {"batch without a complete line", {"b 1\n", "partial", "a 1\n"}, "a 1\nb 1\n"},
  };
  for (const auto &c : cases) {
    start_run(1);
    write_file("tmp/_suffle_0.tmp", "stale\n");
    write_batches(0, c.batches);
    merge_batchs(0);
    EXPECT_EQ(read_file("tmp/_suffle_0.tmp"), c.shuffle) << c.label;
  }
}

TEST_F(SuffleTest, MergeTakes128BatchFilesAndRefuses129BeforeAnyOpen) {
  start_run(2);
  std::vector<std::string> batches;
  for (int b = 0; b < 128; ++b) batches.push_back("w" + std::to_string(b % 10) + " 1\n");
  write_batches(0, batches);
  merge_batchs(0);
  const auto lines = lines_of(read_file("tmp/_suffle_0.tmp"));
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));

  // Reducer 1 claims 129 batch files but none exists: the limit must stop
  // the merge before the first open, after reducer 0's shuffle file is done.
  ::unlink("tmp/_suffle_0.tmp");
  const auto r = vmtest::run_in_child([] {
    batch_count[0] = 1;
    batch_count[1] = 129;
    merge_batchs(0);
    merge_batchs(1);
  });
  EXPECT_EQ(r.status, EMFILE);
  EXPECT_EQ(r.err,
            "\033[1;31m[Suffle:merge_batchs] Too many batch files: Too many open "
            "files\033[0m\n");
  EXPECT_EQ(read_file("tmp/_suffle_0.tmp"), "w0 1\n");
  EXPECT_FALSE(file_exists("tmp/_suffle_1.tmp"));
}

TEST_F(SuffleTest, MergeOfWholeFilesOpensEveryInputBeforeItBeginsTheOutput) {
  static const struct {
    const char *label;
    int inputs;   // batch files named
    int missing;  // of them, the one not written (-1: none)
    std::string output;
    const char *error;  // the failure's message (nullptr: none)
  } cases[] = {
      {"three inputs", 3, -1, "a 1\nb 1\nc 1\n", nullptr},
      {"a missing input", 3, 1, "", "[Suffle:merge_batchs] Error opening input batch file.\n"},
      {"more inputs than one merge reads", workfiles::kMaxBatchFiles + 1, -1, "",
       "[Suffle:merge_batchs] Too many batch files"},
  };
  const char *const letters[] = {"c 1\n", "a 1\n", "b 1\n"};
  for (const auto &c : cases) {
    std::vector<std::string> names;
    for (int b = 0; b < c.inputs; ++b) {
      char name[workfiles::kStageNameBytes];
      workfiles::batch_file_name(name, sizeof name, 0, b);
      names.emplace_back(name);
      if (b != c.missing) write_file(name, b < 3 ? letters[b] : "");
      if (b == c.missing) ::unlink(name);
    }
    std::vector<const char *> inputs;
    for (const std::string &n : names) inputs.push_back(n.c_str());
    char out_name[workfiles::kStageNameBytes];
    workfiles::suffle_file_name(out_name, sizeof out_name, 0);
    ::unlink(out_name);
    MergeScratch *const m = merge_scratch_new(workfiles::kMaxBatchFiles, workfiles::kIoChunk);
    ASSERT_NE(m, nullptr);
    auto out = std::make_unique<OutBuf>();
    StageFailure failure;
    const int rc = merge_files(workfiles::stage_work_dir(), inputs.data(),
                               static_cast<int>(inputs.size()), out_name, m, out.get(), &failure);
    merge_scratch_free(m);
    if (c.error == nullptr) {
      EXPECT_EQ(rc, 0) << c.label << ": " << failure.msg;
      EXPECT_EQ(read_file(out_name), c.output) << c.label;
    } else {
      EXPECT_EQ(rc, -1) << c.label;
      EXPECT_STREQ(failure.msg, c.error) << c.label;
      EXPECT_FALSE(file_exists(out_name)) << c.label;
    }
  }
}

TEST_F(SuffleTest, HeapTieGoesToTheLeftChild) {
  static BatchFile b[3];
  std::strcpy(b[0].line, "m 1");
  std::strcpy(b[1].line, "a 1");
  std::strcpy(b[2].line, "a 1");
  HeapNode h[3] = {{0}, {1}, {2}};
  heapify_down(h, 3, 0, b);
  EXPECT_EQ(h[0].idx, 1);
  EXPECT_EQ(h[1].idx, 0);
  // Equal to the parent: nothing moves.
  std::strcpy(b[0].line, "a 1");
  HeapNode same[3] = {{0}, {1}, {2}};
  heapify_down(same, 3, 0, b);
  EXPECT_EQ(same[0].idx, 0);
}

std::string records(const std::vector<std::string> &words) {
  std::string s;
  for (const auto &w : words) s += w + " 1\n";
  return s;
}

TEST_F(SuffleTest, DriverReadsMapFilesRoundRobinAndReportsThemAsTheyEnd) {
  write_file("tmp/_map_0.tmp", records({"e", "a", "c", "b", "d"}));
  write_file("tmp/_map_1.tmp", records({"b", "a"}));
  const auto r = vmtest::run_in_child([] { verbamill_suffle(2, 1); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("tmp/_suffle_0.tmp"), records({"a", "a", "b", "b", "c", "d", "e"}));
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  EXPECT_EQ(out[0],
            "\033[0;32m[Suffle Stage]\tStart Suffle to process 2 input files and "
            "generate 1 output files.");
  EXPECT_NE(out[1].find(" processed 2 tuples from tmp/_map_1.tmp file."), std::string::npos);
  EXPECT_NE(out[2].find(" processed 5 tuples from tmp/_map_0.tmp file."), std::string::npos);
  EXPECT_NE(out[3].find("[Suffle Stage]\tEnd Suffle: Processed 7 tupples in "), std::string::npos);
}

// Console text with the stage's worker number and seconds masked.
std::string masked_banners(const std::string &out) {
  static const std::regex kPid("Suflle_[0-9]+ ");
  static const std::regex kSeconds("in [0-9]+\\.[0-9]+ secs");
  return std::regex_replace(std::regex_replace(out, kPid, "Suflle_<pid> "), kSeconds,
                            "in <t> secs");
}

// A stage over more map files than setSummedFileLines allows shows one
// line for all of them, in the per-file lines' colour, before the end line;
// a second run sums its own files only. Up to the limit each file keeps its
// line, in the order the files end.
TEST_F(SuffleTest, DriverSumsItsMapFileLinesOverMoreFilesThanTheLimit) {
  constexpr const char kGreen[] = "\033[0;32m";
  constexpr const char kLight[] = "\033[0;92m";
  constexpr const char kReset[] = "\033[0m";
  write_file("tmp/_map_0.tmp", records({"e", "a", "c", "b", "d"}));
  write_file("tmp/_map_1.tmp", records({"b", "a"}));
  write_file("tmp/_map_2.tmp", "");
  static const struct {
    const char *label;
    int limit;
    std::vector<std::string> file_lines;  // of each run, after its start line
  } cases[] = {
      {"3 map files over a limit of 2", 2, {"7 tuples from 3 map files.\n"}},
      {"3 map files at a limit of 3",
       3,
       {"0 tuples from tmp/_map_2.tmp file.\n", "2 tuples from tmp/_map_1.tmp file.\n",
        "5 tuples from tmp/_map_0.tmp file.\n"}},
  };
  for (const auto &c : cases) {
    const int limit = c.limit;
    const auto r = vmtest::run_in_child([limit] {
      setSummedFileLines(limit);
      verbamill_suffle(3, 1);
      verbamill_suffle(3, 1);
    });
    EXPECT_EQ(r.status, 0) << c.label << r.err;
    std::string run = std::string(kGreen) +
                      "[Suffle Stage]\tStart Suffle to process 3 input files and generate 1 "
                      "output files.\n" +
                      kReset;
    for (const std::string &line : c.file_lines) {
      run += std::string(kLight) + "\t\tSuflle_<pid> processed " + line + kReset;
    }
    run += std::string(kGreen) + "[Suffle Stage]\tEnd Suffle: Processed 7 tupples in <t> secs.\n" +
           kReset;
    EXPECT_EQ(masked_banners(r.out), run + run) << c.label;
  }
}

TEST_F(SuffleTest, DriverRoutesEveryWordToOneReducerInCollationOrder) {
  const std::vector<std::string> words = {"zebra",
                                          "\xC3\xA9"
                                          "cole",
                                          "ewe",
                                          "eagle",
                                          "b",
                                          "a",
                                          "b",
                                          "zebra"};
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [&](const char *locale) {
    write_file("tmp/_map.tmp", records(words));
    write_file("tmp/_map_0.tmp", records({"never", "read"}));
    const auto r = vmtest::run_in_child([] { verbamill_suffle(1, 3); });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> all;
    for (int i = 0; i < 3; ++i) {
      const auto lines = lines_of(read_file("tmp/_suffle_" + std::to_string(i) + ".tmp"));
      EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                                 [](const std::string &x, const std::string &y) {
                                   return std::strcoll(x.c_str(), y.c_str()) < 0;
                                 }))
          << locale << " reducer " << i;
      for (const auto &l : lines) {
        EXPECT_EQ(hash_word(l.substr(0, l.find(' ')).c_str()) % 3, static_cast<unsigned>(i));
        all.push_back(l);
      }
    }
    std::vector<std::string> expected = lines_of(records(words));
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected) << locale;
  });
}

TEST_F(SuffleTest, DriverWithoutMapFilesGivesEmptyShuffleFiles) {
  write_file("tmp/_suffle_1.tmp", "stale 1\n");
  const auto r = vmtest::run_in_child([] { verbamill_suffle(0, 2); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("tmp/_suffle_0.tmp"), "");
  EXPECT_EQ(read_file("tmp/_suffle_1.tmp"), "");
  EXPECT_NE(r.out.find("Processed 0 tupples"), std::string::npos);
}

TEST_F(SuffleTest, DriverFailuresEndBeforeAnyBatchIsWritten) {
  static const struct {
    int nmappers;
    int nreducers;
    int status;
    const char *message;
  } cases[] = {
      {3, 1, ENOENT,
       "[Suffle:suffle_process_files] Error opening suffle input file tmp/_map_1.tmp.\n"},
      {33, 1, EINVAL, "Invalid number of map files (33, 0 to 32 allowed)"},
      {-1, 1, EINVAL, "Invalid number of map files (-1, 0 to 32 allowed)"},
      {2, 0, EINVAL, "Invalid number of reducers (0, 1 to 16 allowed)"},
      {2, 17, EINVAL, "Invalid number of reducers (17, 1 to 16 allowed)"},
  };
  for (const auto &c : cases) {
    write_file("tmp/_map_0.tmp", records({"a", "b"}));
    write_file("tmp/_map_2.tmp", records({"c"}));
    const auto r = vmtest::run_in_child([&] { verbamill_suffle(c.nmappers, c.nreducers); });
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists("tmp/_batch_r0_0.tmp")) << c.message;
    EXPECT_FALSE(file_exists("tmp/_suffle_0.tmp")) << c.message;
  }
}

TEST_F(SuffleTest, BatchFileThatCannotBeCreatedFailsAtItsOpen) {
  write_file("tmp/_map.tmp", records({"a"}));
  vmtest::make_dir("tmp/_batch_r0_0.tmp");
  const auto r = vmtest::run_in_child([] { verbamill_suffle(1, 1); });
  EXPECT_EQ(r.status, EISDIR);
  EXPECT_EQ(r.err,
            "\033[1;31m[Suffle:flush_batch] Error opening batch file "
            "tmp/_batch_r0_0.tmp.\n: Is a directory\033[0m\n");
}

// The stage's run is the stage function's own: it leaves the descriptor
// limit as it is and the sorted runs of an earlier chain alone (the
// chain's shuffle raises the one and removes the others).
TEST_F(SuffleTest, StageRunLeavesTheDescriptorLimitAndSortedRunsAlone) {
  write_file("tmp/_map.tmp", records({"b", "a", "b"}));
  char run_name[workfiles::kStageNameBytes];
  workfiles::run_file_name(run_name, sizeof run_name, 0, 0, 0);
  write_file(run_name, "kept 1\n");
  const auto r = vmtest::run_in_child([] {
    rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 2) std::_Exit(2);
    const rlim_t soft = lim.rlim_max == RLIM_INFINITY ? 1024 : lim.rlim_max / 2;
    lim.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
    verbamill_suffle(1, 1);
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != soft) std::_Exit(1);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("tmp/_suffle_0.tmp"), "a 1\nb 1\nb 1\n");
  EXPECT_EQ(read_file(run_name), "kept 1\n");
}

}  // namespace

namespace {

// Records whose collation differs from their byte order under en_US.UTF-8
// (case, accents), with a tab inside a word, a leading blank (an empty word)
// and a count other than 1.
const std::vector<std::string> kMixedLines = {
    "B 1",   "a 1", "b 1",        "\xC3\xA1 1", "A 1",
    "z 1",   "Z 1", "\xC3\xA9 1", "e 1",        "x\ty 1",
    " lead", "x 2", "apple 1",    "Apple 1",    "\xC3\xA9t\xC3\xA9 1",
    "ete 1"};

// n records drawn from kMixedLines with a fixed seed.
std::vector<std::string> mixed_records(int n) {
  std::vector<std::string> records;
  unsigned int seed = 7;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    records.push_back(kMixedLines[(seed >> 16) % kMixedLines.size()]);
  }
  return records;
}

// The records sorted by the plain rule: strcoll on whole lines.
std::vector<std::string> collated(std::vector<std::string> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const std::string &a, const std::string &b) {
    return std::strcoll(a.c_str(), b.c_str()) < 0;
  });
  return lines;
}

TEST_F(SuffleTest, DistinctLineBatchesAndSiftFreeMergeGiveThePlainSortOrder) {
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [&](const char *locale) {
    // No two distinct lines collate equal, so the plain order is unique.
    for (const auto &a : kMixedLines) {
      for (const auto &b : kMixedLines) {
        if (a != b) {
          ASSERT_NE(std::strcoll(a.c_str(), b.c_str()), 0) << a << " " << b;
        }
      }
    }
    const std::vector<std::string> records = mixed_records(9000);
    start_run(1);
    for (std::size_t i = 0; i < records.size(); ++i) {
      add_line(records[i].c_str());
      if (i == 999 || i == 5999) flush_batch(0);  // three batches of unequal size
    }
    flush_batch(0);
    ASSERT_EQ(batch_count[0], 3);
    const auto first = lines_of(read_file("tmp/_batch_r0_0.tmp"));
    EXPECT_EQ(first, collated({records.begin(), records.begin() + 1000})) << locale;
    merge_batchs(0);
    EXPECT_EQ(lines_of(read_file("tmp/_suffle_0.tmp")), collated(records)) << locale;
  });
}

// The lower bound of a key is the offset of the first line that does not
// come before it, in a file smaller than one read and in one of megabytes
// where the search probes lines before it reads the last stretch whole.
// The lines a spill samples are where a search would find them: in line
// order, each at the start of the first line of the batch file that does
// not come before it, for plain and counted batches.
TEST_F(SuffleTest, SpillSamplesAreWhereTheirLowerBoundsAre) {
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [&](const char *locale) {
    for (const bool counted : {false, true}) {
      const std::string label = std::string(locale) + (counted ? ", counted" : ", plain");
      std::vector<std::string> records = mixed_records(6000);
      for (int i = 0; i < 3000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "w%04d %d", i % 1700, counted ? 1 + i % 13 : 1);
        records.emplace_back(line);
      }
      BatchTable table;
      batch_table_init(&table, nullptr, 0);
      table.counted = counted;
      for (const std::string &r : records) {
        ASSERT_EQ(batch_table_add(&table, r.c_str(), hash_record_line(r.c_str(), r.size())), 0);
      }
      SortScratch sort;
      sort.counted = counted;
      OutBuf out;
      BatchSamples samples;
      samples.shares = 16;
      StageFailure failure;
      ASSERT_EQ(spill_batch(workfiles::WorkDir{}, &table, 0, 0, &sort, &out, &failure, &samples),
                0);
      batch_table_free(&table);
      sort_scratch_free(&sort);
      ASSERT_TRUE(samples.taken) << label;
      ASSERT_EQ(samples.offsets.size(), samples.lines.size()) << label;
      EXPECT_GE(samples.lines.size(), 10u) << label;
      EXPECT_LE(samples.lines.size(), 15u) << label;
      const std::string text = read_file("tmp/_batch_r0_0.tmp");
      const int fd = ::open("tmp/_batch_r0_0.tmp", O_RDONLY);
      ASSERT_GE(fd, 0);
      for (std::size_t i = 0; i < samples.lines.size(); ++i) {
        const std::string &sample = samples.lines[i];
        if (i > 0) {
          EXPECT_LT(order_of(counted, samples.lines[i - 1].c_str(), sample.c_str()), 0) << label;
        }
        off_t at = -1;
        ASSERT_EQ(batch_lower_bound(fd, static_cast<off_t>(text.size()), sample.c_str(), &at,
                                    &failure, counted),
                  0);
        EXPECT_EQ(samples.offsets[i], at) << label << ", sample '" << sample << "'";
      }
      ::close(fd);
    }
  });
}

TEST_F(SuffleTest, LowerBoundIsTheFirstLineNotBeforeTheKey) {
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [&](const char *locale) {
    for (const int count : {40, 20000}) {
      // Lines of 9 to 255 bytes, sorted by their zero-padded numbers.
      std::vector<std::string> lines;
      std::vector<off_t> starts;
      std::string text;
      for (int i = 0; i < count; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "w%06d", i);
        const std::string line =
            (head + std::string(static_cast<std::size_t>(i % 247), 'x') + " 1");
        starts.push_back(static_cast<off_t>(text.size()));
        lines.push_back(line);
        text += line + "\n";
      }
      const std::string name = dir_.file("batch.txt");
      write_file(name, text);
      const int fd = ::open(name.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const off_t size = static_cast<off_t>(text.size());
      // Each key with the offset it must give.
      std::vector<std::pair<std::string, off_t>> cases = {{"", 0}, {"x", size}};
      for (int i = 0; i < count; i += 7) {
        const std::string &line = lines[static_cast<std::size_t>(i)];
        const off_t next = i + 1 < count ? starts[static_cast<std::size_t>(i) + 1] : size;
        cases.push_back({line, starts[static_cast<std::size_t>(i)]});
        cases.push_back({line.substr(0, line.size() - 1), starts[static_cast<std::size_t>(i)]});
        cases.push_back({line + "z", next});
      }
      for (const auto &[key, want] : cases) {
        off_t found = -1;
        StageFailure failure;
        ASSERT_EQ(batch_lower_bound(fd, size, key.c_str(), &found, &failure), 0) << failure.msg;
        ASSERT_EQ(found, want) << locale << ", " << count << " lines, key '" << key << "'";
      }
      ::close(fd);
    }
  });
}

// The remainder by multiplication is the remainder, for every number of
// reducers, at the ends of the hashes' range and at multiples of each.
TEST_F(SuffleTest, ReducerByMultiplicationIsTheRemainder) {
  std::vector<unsigned int> hashes = {
      0u, 1u, 2u, 15u, 16u, 17u, 720720u, UINT32_MAX, UINT32_MAX - 1, 0x80000000u, 0x7FFFFFFFu};
  std::uint64_t state = 3;
  for (int i = 0; i < 10000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    hashes.push_back(static_cast<unsigned int>(state >> 32));
  }
  for (int n = 1; n <= 16; ++n) {
    const routing::ReducerOf reducer_of(n);
    for (unsigned int k = 0; k < 64; ++k) hashes.push_back(k * static_cast<unsigned int>(n));
    for (const unsigned int h : hashes) {
      ASSERT_EQ(reducer_of(h), routing::reducer_of(h, n)) << h << " by " << n;
    }
  }
}

TEST_F(SuffleTest, RoutingTakesTheHashOfTheWordExtractWordGives) {
  start_run(16);
  for (const auto &line : kMixedLines) {
    char word[256];
    extract_word(line.c_str(), word);
    const unsigned int r = hash_word(word) % 16;
    const int before = nlines[r];
    add_line(line.c_str());
    EXPECT_EQ(nlines[r], before + 1) << line;
  }
  for (int r = 0; r < 16; ++r) flush_batch(r);
}

}  // namespace
