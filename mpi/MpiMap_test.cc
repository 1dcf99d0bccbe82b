// Tests of the map side: nominal pieces that tile the stream, split points
// found across read windows, and the words of all ranks' shares, which must
// be exactly the words of one sequential scan of each whole input, for
// every number of ranks, both word rules, invalid UTF-8, words longer than
// a share and the 255-byte cut; and the words of a whole input read in
// sequence, in pieces of any size.

#include "MpiMap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Routing.h"
#include "test_support.h"

namespace {

using vmtest::ScratchDir;
using vmtest::write_file;

using Counts = std::map<std::string, std::uint64_t>;

TEST(MpiMap, NominalStartsCutTheStreamEvenly) {
  const struct {
    std::uint64_t total;
    int rank, ranks;
    std::uint64_t want;
  } cases[] = {
      {10, 0, 3, 0},
      {10, 1, 3, 3},
      {10, 2, 3, 6},
      {10, 3, 3, 10},
      {0, 1, 4, 0},
      {5, 1, 16, 0},
      {5, 16, 16, 5},
      {1, 1, 2, 0},
      // No overflow near the top of 64 bits.
      {UINT64_MAX, 1, 2, UINT64_MAX / 2},
      {UINT64_MAX, 15, 16, UINT64_MAX / 16 * 15 + 15 * 15 / 16},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(nominal_start(c.total, c.rank, c.ranks), c.want)
        << c.total << " bytes, rank " << c.rank << " of " << c.ranks;
  }
}

TEST(MpiMap, NominalPiecesOfAnInputAreItsStretchOfTheStream) {
  // Inputs of 30 and 70 bytes, cut among 4 ranks at 0, 25, 50, 75, 100.
  const struct {
    std::uint64_t base, size;
    int rank;
    std::uint64_t from, to;
  } cases[] = {
      {0, 30, 0, 0, 25},  {0, 30, 1, 25, 30},  {0, 30, 2, 30, 30},  {30, 70, 0, 0, 0},
      {30, 70, 1, 0, 20}, {30, 70, 2, 20, 45}, {30, 70, 3, 45, 70},
  };
  for (const auto &c : cases) {
    const ByteRange p = nominal_piece(c.base, c.size, 100, c.rank, 4);
    EXPECT_EQ(p.from, c.from) << "input at " << c.base << ", rank " << c.rank;
    EXPECT_EQ(p.to, c.to) << "input at " << c.base << ", rank " << c.rank;
  }
}

class MapFile {
 public:
  MapFile(const ScratchDir &dir, const std::string &text) : size_(text.size()) {
    write_file(dir.file("in"), text);
    fd_ = ::open(dir.file("in").c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
  }
  ~MapFile() { ::close(fd_); }
  MapFile(const MapFile &) = delete;
  MapFile &operator=(const MapFile &) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_;
};

TEST(MpiMap, SplitPointsAreTheFirstBoundaryAtOrAfterAPosition) {
  REQUIRE_LOCALE("C.UTF-8");
  const std::string many(50, 'a');
  const struct {
    std::string text;
    std::uint64_t at;
    WordRule rule;
    std::uint64_t want;
  } cases[] = {
      {"abc def", 0, WordRule::kLatin1, 0},  // the start of an input
      {"abc def", 1, WordRule::kLatin1, 4},  // after "bc "
      {"abc def", 4, WordRule::kLatin1, 4},
      {"abc def", 5, WordRule::kLatin1, 7},  // none before the end
      {"abc def", 7, WordRule::kLatin1, 7},
      {"ab \xc3\xa9 cd", 4, WordRule::kLatin1, 8},   // a two-byte character in the look-behind
      {"x. \xc3\xa9  cd", 4, WordRule::kLatin1, 7},  // continuation bytes stand alone
      {many + " x", 1, WordRule::kLatin1, 51},       // found in a later read window
      {"a  b", 3, WordRule::kLatin1, 3},
      {"a  b", 3, WordRule::kUnicode, 4},  // four bytes behind under the unicode rule
      {"\xf0\x9f\x98\x80   z", 1, WordRule::kUnicode, 5},  // after the character and a blank
      {"\xf0\x9f\x98\x80   z", 1, WordRule::kLatin1, 4},   // right after the character
      {"\xe2\x82\xac  z", 1, WordRule::kLatin1, 4},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    const MapFile f(dir, c.text);
    ScanTables t;
    build_scan_tables(&t, c.rule);
    unsigned char buf[8];  // windows of eight bytes
    std::uint64_t got = 0;
    StageFailure failure;
    ASSERT_EQ(find_split_point(f.fd(), "in", f.size(), c.at, t, buf, sizeof buf, &got, &failure), 0)
        << failure.msg;
    EXPECT_EQ(got, c.want) << "'" << c.text << "' at " << c.at
                           << (c.rule == WordRule::kUnicode ? " (unicode)" : "");
  }
}

// The counts of one sequential scan of the whole text.
Counts sequential_counts(const std::string &text, const ScanTables &t, std::uint64_t *words) {
  MapScanner s;
  map_scan_begin(&s, &t);
  std::string buf(map_chunk_output_bytes(text.size()), '\0');
  MapOut out;
  out.buf = buf.data();
  out.cap = buf.size();
  map_scan(&s, reinterpret_cast<const unsigned char *>(text.data()), text.size(), true, &out);
  Counts c;
  std::size_t at = 0;
  while (at < out.pos) {
    const std::size_t nl = buf.find('\n', at);
    c[buf.substr(at, nl - 2 - at)] += 1;  // "word 1\n"
    at = nl + 1;
  }
  *words = static_cast<std::uint64_t>(out.words);
  return c;
}

// The counts of all ranks' shares of the inputs taken as one stream,
// read in blocks of block bytes.
Counts counts_over_ranks(const ScratchDir &dir, const std::vector<std::string> &texts, int ranks,
                         const ShareScan &scan, MapTally *tally,
                         std::size_t block = kMapReadBlock) {
  std::uint64_t total = 0;
  for (const std::string &text : texts) total += text.size();
  MapBuffers b;
  EXPECT_EQ(map_buffers_init(&b, block), 0);
  Counts all;
  for (int r = 0; r < ranks; ++r) {
    WordTable table;
    EXPECT_EQ(word_table_init(&table), 0);
    std::uint64_t base = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string name = dir.file("in" + std::to_string(i));
      const int fd = ::open(name.c_str(), O_RDONLY);
      EXPECT_GE(fd, 0);
      const std::uint64_t size = texts[i].size();
      const ByteRange piece = nominal_piece(base, size, total, r, ranks);
      base += size;
      ByteRange share;
      StageFailure failure;
      unsigned char window[16];  // small windows: many window steps
      EXPECT_EQ(share_of_piece(fd, name.c_str(), size, piece, scan.tables, window, sizeof window,
                               &share, &failure),
                0);
      EXPECT_EQ(map_share(fd, name.c_str(), size, share, scan, &b, &table, tally, &failure), 0)
          << failure.msg;
      ::close(fd);
    }
    for (std::size_t k = 0; k < table.used; ++k) {
      const WordEntry e = word_table_entry(table, k);
      all[std::string(e.word, e.len)] += e.count;
    }
    word_table_free(&table);
  }
  map_buffers_free(&b);
  return all;
}

// A text of letters, Latin-1 and other UTF-8 letters, combining marks,
// invalid sequences and word runs around the 255-byte cut; ascii_percent
// of its pieces are ASCII (letters, blanks, punctuation, digits).
std::string random_text(std::mt19937 *rng, std::size_t bytes, int ascii_percent = 35) {
  static const std::vector<std::string> kAscii = {"a",  "Q", "z", "W",     "the ", " ",
                                                  "\n", ".", "7", "Zebra", "\t"};
  static const std::vector<std::string> kOther = {"\xc3\xa9",
                                                  "\xc3\x89",
                                                  "\xc3",
                                                  "\xa9",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xd0\x96",
                                                  "\xce\xb1",
                                                  "\xe4\xb8\xad",
                                                  "\xcc\x81",
                                                  "\xff",
                                                  "\xe0"
                                                  "a",
                                                  "\xf0"
                                                  "ab",
                                                  "\xc3"
                                                  "Z"};
  std::string text;
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> ascii(0, kAscii.size() - 1);
  std::uniform_int_distribution<std::size_t> other(0, kOther.size() - 1);
  while (text.size() < bytes) {
    const int roll = percent(*rng);
    if (roll == 0) {
      static const int kRuns[] = {62, 63, 64, 65, 250, 253, 254, 255, 256, 300, 700};
      text += std::string(static_cast<std::size_t>(kRuns[percent(*rng) % 11]), 'K');
    } else if (roll <= ascii_percent) {
      text += kAscii[ascii(*rng)];
    } else {
      text += kOther[other(*rng)];
    }
  }
  return text;
}

// A locale and a word rule the scans are checked under: the fast path
// with the C letters (C.UTF-8, en_US.UTF-8), with a letter of its own lower
// case (Turkish I under the latin1 rule), and over a one-byte locale where
// bytes of 0x80 and above may be letters.
struct ScanCase {
  const char *locale;
  WordRule rule;
};

constexpr ScanCase kScanCases[] = {
    {"C.UTF-8", WordRule::kLatin1},          {"C.UTF-8", WordRule::kUnicode},
    {"en_US.UTF-8", WordRule::kLatin1},      {"en_US.UTF-8", WordRule::kUnicode},
    {"tr_TR.UTF-8", WordRule::kLatin1},      {"tr_TR.UTF-8", WordRule::kUnicode},
    {"es_ES.ISO-8859-1", WordRule::kLatin1},
};

std::string scan_case_name(const ::testing::TestParamInfo<ScanCase> &info) {
  std::string name = std::string(info.param.locale) +
                     (info.param.rule == WordRule::kUnicode ? "_unicode" : "_latin1");
  for (char &ch : name) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
  }
  return name;
}

class MpiMapScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(MpiMapScan, SharesOfAllRanksHoldExactlyTheWordsOfTheSequentialScan) {
  std::mt19937 rng(20240611);
  const char *const locale = GetParam().locale;
  const WordRule rule = GetParam().rule;
  SCOPED_LOCALE_OR_SKIP(guard, locale);
  ShareScan scan;
  share_scan_init(&scan, rule);
  for (const int ascii_percent : {35, 97}) {
    ScratchDir dir;
    const std::vector<std::string> texts = {random_text(&rng, 3000, ascii_percent), "",
                                            random_text(&rng, 7, ascii_percent),
                                            random_text(&rng, 900, ascii_percent)};
    Counts want;
    std::uint64_t want_words = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      write_file(dir.file("in" + std::to_string(i)), texts[i]);
      std::uint64_t words = 0;
      for (const auto &[w, n] : sequential_counts(texts[i], scan.tables, &words)) want[w] += n;
      want_words += words;
      bytes += texts[i].size();
    }
    for (const std::size_t block :
         {std::size_t{5}, std::size_t{64}, std::size_t{333}, kMapReadBlock}) {
      for (const int ranks : {1, 2, 3, 5, 8, 16, 40, 500}) {
        MapTally tally;
        EXPECT_EQ(counts_over_ranks(dir, texts, ranks, scan, &tally, block), want)
            << locale << (rule == WordRule::kUnicode ? " unicode" : " latin1") << ", "
            << ascii_percent << "% ASCII, blocks of " << block << ", " << ranks << " ranks";
        EXPECT_EQ(tally.words, want_words) << ranks << " ranks";
        EXPECT_EQ(tally.bytes, bytes) << ranks << " ranks";
      }
    }
  }
}

TEST(MpiMap, TheFastPathIsTakenWhereItGivesTheScansWords) {
  const struct {
    const char *locale;
    WordRule rule;
    bool fast, standard;
  } cases[] = {
      {"C.UTF-8", WordRule::kLatin1, true, true},
      {"en_US.UTF-8", WordRule::kUnicode, true, true},
      {"es_ES.ISO-8859-1", WordRule::kLatin1, true, true},
      {"tr_TR.UTF-8", WordRule::kLatin1, true, false},  // 'I' keeps its case (its lower is longer)
      {"tr_TR.UTF-8", WordRule::kUnicode, false, false},  // 'I' lowers to two bytes
  };
  for (const auto &c : cases) {
    SCOPED_LOCALE_OR_SKIP(guard, c.locale);
    ShareScan scan;
    share_scan_init(&scan, c.rule);
    const std::string label =
        std::string(c.locale) + (c.rule == WordRule::kUnicode ? " unicode" : " latin1");
    // ASCII words go to the count straight from the block, and are lowered
    // eight bytes at a time.
    EXPECT_EQ(scan.tables.fast && scan.tables.ascii_words_direct, c.fast) << label;
    EXPECT_EQ(scan.rules.ascii_or_case_bit, c.standard) << label;
  }
}

TEST(MpiMap, SharesLargerThanAReadBlockAndOneLongWord) {
  ShareScan scan;
  share_scan_init(&scan, WordRule::kLatin1);
  const ScanTables &t = scan.tables;
  std::mt19937 rng(7);
  ScratchDir dir;
  // Text across several read blocks, then one word longer than any share
  // of eight ranks: the rank whose share starts in it reads nothing.
  const std::vector<std::string> texts = {random_text(&rng, 2 * kMapReadBlock + 12345),
                                          "head " + std::string(1000, 'w') + " tail"};
  Counts want;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    write_file(dir.file("in" + std::to_string(i)), texts[i]);
    std::uint64_t words = 0;
    for (const auto &[w, n] : sequential_counts(texts[i], t, &words)) want[w] += n;
  }
  for (const int ranks : {1, 3, 8}) {
    MapTally tally;
    EXPECT_EQ(counts_over_ranks(dir, texts, ranks, scan, &tally), want) << ranks << " ranks";
  }
  // Ranks whose nominal piece lies inside the long word.
  ScratchDir one;
  const std::vector<std::string> word = {std::string(4000, 'w')};
  write_file(one.file("in0"), word[0]);
  MapTally tally;
  EXPECT_EQ(counts_over_ranks(one, word, 16, scan, &tally), (Counts{{std::string(255, 'w'), 1}}));
  EXPECT_EQ(tally.bytes, 4000u);
}

// The counts of map_whole_input over text arriving through a pipe in
// pieces of piece bytes, read in blocks of block bytes.
Counts whole_input_counts(const std::string &text, const ShareScan &scan, std::size_t piece,
                          std::size_t block, MapTally *tally) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::size_t n = std::min(piece, text.size() - at);
      EXPECT_EQ(::write(p[1], text.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(p[1]);
  });
  MapBuffers b;
  EXPECT_EQ(map_buffers_init(&b, block), 0);
  WordTable table;
  EXPECT_EQ(word_table_init(&table), 0);
  StageFailure failure;
  EXPECT_EQ(map_whole_input(p[0], "in", scan, &b, &table, tally, &failure), 0) << failure.msg;
  writer.join();
  ::close(p[0]);
  Counts all;
  for (std::size_t k = 0; k < table.used; ++k) {
    const WordEntry e = word_table_entry(table, k);
    all[std::string(e.word, e.len)] += e.count;
  }
  word_table_free(&table);
  map_buffers_free(&b);
  return all;
}

TEST_P(MpiMapScan, AWholeInputReadInSequenceHoldsTheWordsOfTheSequentialScan) {
  std::mt19937 rng(20250101);
  const char *const locale = GetParam().locale;
  const WordRule rule = GetParam().rule;
  SCOPED_LOCALE_OR_SKIP(guard, locale);
  ShareScan scan;
  share_scan_init(&scan, rule);
  // Ends that the last read leaves to the end of the input: a word of
  // the fast path, a word of the scanner, a cut character, nothing.
  const std::vector<std::string> texts = {
      "",
      "alpha beta alpha",
      "caf\xc3\xa9",
      "word \xc3",
      "\xc3\xa9t\xc3\xa9 ete",
      std::string(300, 'k'),
      random_text(&rng, 3000),
      random_text(&rng, 3000, 97),
  };
  for (const std::string &text : texts) {
    std::uint64_t want_words = 0;
    const Counts want = sequential_counts(text, scan.tables, &want_words);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      for (const std::size_t block : {std::size_t{5}, std::size_t{64}, kMapReadBlock}) {
        MapTally tally;
        EXPECT_EQ(whole_input_counts(text, scan, piece, block, &tally), want)
            << locale << (rule == WordRule::kUnicode ? " unicode" : " latin1") << ", "
            << text.size() << " bytes in pieces of " << piece << ", blocks of " << block;
        EXPECT_EQ(tally.words, want_words);
        EXPECT_EQ(tally.bytes, text.size());
      }
    }
  }
}

// A read that fails: a share of an input shorter than rank 0 measured,
// and an input read whole that cannot be read at all.
TEST(MpiMap, AFailedReadNamesTheInputAndTheByteAndKeepsItsCode) {
  enum class Read { kShare, kWhole };
  const struct {
    const char *label;
    Read read;
    const char *msg;
    int code;
  } cases[] = {
      {"a share of 20 bytes of a file of 11", Read::kShare,
       "'in' ended at byte 11, before the 20 bytes it had when checked", 1},
      {"a directory read whole", Read::kWhole, "cannot read 'in' at byte 0: Is a directory",
       EISDIR},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    const MapFile file(dir, "abc def ghi");
    const int fd = c.read == Read::kShare ? file.fd() : ::open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.label;
    ShareScan scan;
    share_scan_init(&scan, WordRule::kLatin1);
    MapBuffers b;
    ASSERT_EQ(map_buffers_init(&b), 0);
    WordTable table;
    ASSERT_EQ(word_table_init(&table), 0);
    MapTally tally;
    StageFailure failure;
    const int rc = c.read == Read::kShare
                       ? map_share(fd, "in", 20, {0, 20}, scan, &b, &table, &tally, &failure)
                       : map_whole_input(fd, "in", scan, &b, &table, &tally, &failure);
    EXPECT_EQ(rc, -1) << c.label;
    EXPECT_STREQ(failure.msg, c.msg) << c.label;
    EXPECT_EQ(failure.code, c.code) << c.label;
    word_table_free(&table);
    map_buffers_free(&b);
    if (fd != file.fd()) ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, MpiMapScan, ::testing::ValuesIn(kScanCases), scan_case_name);

}  // namespace
