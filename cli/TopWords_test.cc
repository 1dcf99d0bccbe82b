// Tests of the listings: ranking, ties in collation order, the bounded heap
// and its merges, the table's layout and its title with filters, the TSV,
// CSV and JSON formats, the listing of a whole result file, and reading
// result files.

#include "TopWords.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "test_support.h"

namespace {

// Restores the locale of every category when the test ends.
class ScopedLocale {
 public:
  // setlocale with a null locale only asks for the current setting. The answer is copied into a
  // string because a later setlocale call may overwrite the storage it points to.
  ScopedLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  // Runs on every way out of the test body, including the early return of a failed ASSERT, so
  // tests that follow in the same process start from the locale this one found.
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  // Not copyable: a copy would put the locale back a second time, at the end of its own scope.
  ScopedLocale(const ScopedLocale &) = delete;
  ScopedLocale &operator=(const ScopedLocale &) = delete;

 private:
  std::string saved_;
};

// Zero or fewer times gives an empty string.
std::string repeat(const std::string &piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Blocks in the bar of a rendered table row.
long long bar_blocks(const std::string &row) {
  // Counts '#' characters, so the row must come from a table rendered with utf8 false and hold no
  // '#' in its word.
  return static_cast<long long>(std::count(row.begin(), row.end(), '#'));
}

// Already in rank order. The counts sum to 16940, which the test of total_count relies on.
const std::vector<WordCount> kSample = {
    {"and", 6246}, {"the", 5571}, {"of", 2944}, {"in", 1092}, {"to", 1087}};
// Larger than the sum of kSample, as for a text whose other words are not listed: the shares are
// of this number, so "and" has 6246 / 71284 = 8.76 %.
constexpr long long kSampleTotal = 71284;

// The input is out of order with two ties, a and b at 5, c and d at 2. A limit of 3 cuts through
// the second tie and must keep c, the one that collates first; a limit of 9 exceeds the five words
// and gives them all.
TEST(TopWords, RanksByCountAndEqualCountsInCollationOrder) {
  const std::vector<WordCount> words = {{"d", 2}, {"b", 5}, {"c", 2}, {"a", 5}, {"e", 1}};
  static const struct {
    int n;
    std::vector<std::string> ranked;
  } cases[] = {
      {1, {"a"}},
      {3, {"a", "b", "c"}},
      {5, {"a", "b", "c", "d", "e"}},
      {9, {"a", "b", "c", "d", "e"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> got;
    for (const auto &w : top_words(words, c.n)) got.push_back(w.word);
    EXPECT_EQ(got, c.ranked) << c.n;
  }
}

// Builds the expected order apart from the code under test, straight from strcoll, so it holds for
// whatever collation rules the installed locale has.
TEST(TopWords, TiesFollowTheLocalesCollation) {
  SCOPED_LOCALE_OR_SKIP(guard, "en_US.UTF-8");
  // Accented and capital letters collate apart from their bytes.
  const std::vector<WordCount> words = {
      {"f", 3}, {"\xc3\xa9t\xc3\xa9", 3}, {"ete", 3}, {"zz", 4}, {"Ete", 3},
      {"a", 3}, {"\xc3\xa9", 3},          {"eta", 3}};
  std::vector<std::string> want;
  // zz, with count 4, is left out here and put in front below: the larger count ranks it first
  // although its spelling would collate late.
  for (const WordCount &w : words) {
    if (w.count == 3) want.push_back(w.word);
  }
  std::sort(want.begin(), want.end(), [](const std::string &a, const std::string &b) {
    const int c = std::strcoll(a.c_str(), b.c_str());
    // Words that strcoll finds equal fall back to byte order, which makes the order total and the
    // result independent of the input order.
    return c != 0 ? c < 0 : a < b;
  });
  // This is the byte order of the seven tied words. If the locale sorted that way, the test could
  // not tell collation from a plain byte comparison, so it fails here instead of passing for
  // nothing.
  ASSERT_NE(want, (std::vector<std::string>{"Ete", "a", "eta", "ete", "f", "\xc3\xa9",
                                            "\xc3\xa9t\xc3\xa9"}))
      << "the locale collates by bytes";
  want.insert(want.begin(), "zz");
  std::vector<std::string> got;
  for (const auto &w : top_words(words, 8)) got.push_back(w.word);
  EXPECT_EQ(got, want);
  // A word must not come before itself: std::sort and the heap functions need a strict ordering.
  EXPECT_FALSE(collates_before("same", 4, "same", 4));
}

// Words of a Zipf-like result: many words to every small count.
std::vector<WordCount> zipf_words(int n) {
  std::vector<WordCount> words;
  for (int i = 0; i < n; ++i) {
    // The integer division makes the many ties: the count is 601 for i = 0, but 1 + 600 / 98 = 7
    // for i = 96 and 1 + 600 / 149 = 5 for i = 2999. No count is below 1.
    words.push_back({vmtest::numbered_word(i * 7 + 3), 1 + 600 / (1 + i % 97 + i / 50)});
  }
  return words;
}

// Merging parts is sound because a word among the best limit of the whole is also among the best
// limit of its own part, so no part can have dropped it. The ranking of top_words over the full
// vector serves as the reference.
TEST(TopWords, ABoundedHeapKeepsTheMostFrequentWhateverTheOrderAndTheParts) {
  const std::vector<WordCount> words = zipf_words(3000);
  // The last limit is larger than the 3000 words, so that heap never fills and has to return
  // everything.
  for (const std::size_t limit : {1u, 3u, 10u, 250u, 5000u}) {
    const std::vector<WordCount> want = top_words(words, static_cast<int>(limit));
    for (const unsigned seed : {1u, 2u}) {
      std::vector<WordCount> shuffled = words;
      // Fixed seeds give a different but repeatable order of arrival, so a failure can be
      // reproduced.
      std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
      // One heap fed everything, and the heaps of seven parts merged.
      TopHeap whole;
      whole.limit = limit;
      std::vector<TopHeap> parts(7);
      for (TopHeap &p : parts) p.limit = limit;
      for (std::size_t i = 0; i < shuffled.size(); ++i) {
        const WordCount &w = shuffled[i];
        ASSERT_EQ(top_heap_add(&whole, w.word.data(), w.word.size(), w.count), 0);
        // Deals the words out in turn, word i going to part i % 7, so that tied words are spread
        // over different parts.
        ASSERT_EQ(top_heap_add(&parts[i % parts.size()], w.word.data(), w.word.size(), w.count), 0);
        // Checked after every word and not just at the end, since the bound on memory has to hold
        // while the words are coming in.
        ASSERT_LE(whole.heap.size(), limit);
      }
      TopHeap merged;
      merged.limit = limit;
      for (TopHeap &p : parts) {
        ASSERT_EQ(top_heap_merge(&merged, &p), 0);
        EXPECT_TRUE(p.heap.empty());
      }
      // WordCount has no operator==, so the lists are compared as "word count" strings, which also
      // read well in a failure message.
      const auto words_of = [](const std::vector<WordCount> &v) {
        std::vector<std::string> out;
        for (const WordCount &w : v) out.push_back(w.word + " " + std::to_string(w.count));
        return out;
      };
      // top_heap_ranked empties the heap it is given, so each heap can be ranked only once.
      EXPECT_EQ(words_of(top_heap_ranked(&whole)), words_of(want)) << limit << " seed " << seed;
      EXPECT_EQ(words_of(top_heap_ranked(&merged)), words_of(want)) << limit << " seed " << seed;
    }
  }
  // limit is 0 by default. Dropping the word still returns 0, because -1 is kept for memory that
  // cannot be had.
  TopHeap none;  // a limit of 0 keeps nothing
  EXPECT_EQ(top_heap_add(&none, "w", 1, 5), 0);
  EXPECT_TRUE(top_heap_ranked(&none).empty());
}

TEST(TopWords, RendersAnAlignedTableWithSharesAndBars) {
  // The counts sum to 51 while the total passed is 100: the shares follow the total, but the bars
  // follow the largest count, so "the" has 40.00 % and still the full 40 columns.
  const std::vector<WordCount> top = {{"the", 40}, {"a", 10}, {"zebra", 1}};
  EXPECT_EQ(render_top(top, 100, false, false),
            "rank  word   count    share\n"
            "   1  the       40   40.00%  ########################################\n"
            "   2  a         10   10.00%  ##########\n"
            "   3  zebra      1    1.00%  #\n");
}

TEST(TopWords, AlignsAccentedWordsByTheirDisplayWidthAndColoursOnRequest) {
  // Has to stand before the locale is changed; declared later, it would save the changed locale
  // and put that one back.
  ScopedLocale restore;
  REQUIRE_LOCALE("C.UTF-8");
  // "été" is five bytes but three columns wide, so it gets one space of padding to reach the width
  // of the heading "word". Padding by bytes would shift its count two columns to the left.
  const std::vector<WordCount> top = {{"été", 2}, {"x", 1}};
  const std::string table = render_top(top, 3, false, true);
  EXPECT_EQ(
      table,
      "rank  word  count    share\n"
      "   1  été       2   66.67%  " +
          [] {
            std::string s;
            // The block is a multibyte character in UTF-8, so it is appended as a string; the fill
            // constructor of std::string repeats single bytes only.
            for (int i = 0; i < 40; ++i) s += "\u2588";
            return s;
          }() +
          "\n"
          "   2  x         1   33.33%  " +
          [] {
            std::string s;
            // Half of the largest count gives half of the 40 columns: 1 * 40 / 2 = 20.
            for (int i = 0; i < 20; ++i) s += "\u2588";
            return s;
          }() +
          "\n");
  const std::string coloured = render_top(top, 3, true, true);
  // rfind with position 0 can match at the start only, so this checks that the table begins with
  // the bold sequence.
  EXPECT_EQ(coloured.rfind("\033[1m", 0), 0u);
  EXPECT_NE(coloured.find("\033[0;32m"), std::string::npos);
}

TEST(TopWords, ReadsTheResultFileInOrder) {
  vmtest::ScratchDir dir;
  // The empty line and "lone" have no space and are skipped, leaving two words. They stay in file
  // order, b before a, although a has the larger count: reading does not rank.
  vmtest::write_file(dir.file("r"), "b 3\na 12\n\nlone\n");
  std::vector<WordCount> words;
  ASSERT_EQ(read_result_file(dir.file("r").c_str(), &words), 0);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "b");
  EXPECT_EQ(words[1].count, 12);
  EXPECT_EQ(read_result_file(dir.file("none").c_str(), &words), -1);
}

TEST(TopWords, AlignsCjkGreekAndCyrillicWordsByColumns) {
  ScopedLocale restore;
  REQUIRE_LOCALE("C.UTF-8");
  // 日本語 takes six columns (three double-width characters), ελλάδα and
  // слово one column per letter; a byte that does not decode takes one.
  const std::vector<WordCount> top = {{"日本語", 5}, {"ελλάδα", 4}, {"слово", 2}, {"a\xff", 1}};
  // The widest word sets the column at six. Bars are scaled to the count of 5: 4 * 40 / 5 = 32, 2
  // * 40 / 5 = 16 and 1 * 40 / 5 = 8 blocks.
  EXPECT_EQ(render_top(top, 12, false, false),
            "rank  word    count    share\n"
            "   1  日本語      5   41.67%  ########################################\n"
            "   2  ελλάδα      4   33.33%  ################################\n"
            "   3  слово       2   16.67%  ################\n"
            "   4  a\xff          1    8.33%  ########\n");
}

TEST(TopWords, KeepsTheWholeHeaderAndColourResetForAVeryLongWord) {
  // Lengths on both sides of 256 bytes and one far beyond: a row put together in a buffer of fixed
  // size would be cut, losing columns or the colour reset, and the terminal would stay coloured.
  for (const int length : {230, 252, 260, 5000}) {
    const std::string word(static_cast<std::size_t>(length), 'w');
    const std::string table = render_top({{word, 7}}, 7, true, false);
    // The heading is padded to the width of the word: its own four letters and size - 4 spaces.
    const std::string header =
        "\033[1mrank  word" + std::string(word.size() - 4, ' ') + "  count    share\033[0m\n";
    EXPECT_EQ(table.substr(0, table.find('\n') + 1), header) << length;
    EXPECT_EQ(table.substr(header.size()),
              "   1  " + word + "      7  100.00%  \033[0;32m" + repeat("#", 40) + "\033[0m\n")
        << length;
  }
}

TEST(TopWords, BarsKeepTheirRoundedLengthsForOrdinaryCounts) {
  // Half a block and more rounds up; every listed word has one block.
  for (long long max = 1; max <= 200; ++max) {
    for (long long count = 1; count <= max; ++count) {
      const std::string table = render_top({{"m", max}, {"c", count}}, max + count, false, false);
      // Cutting at the last match leaves the first row out, whose 40 blocks would otherwise be
      // counted too.
      const std::string row = table.substr(table.rfind("   2  "));
      // Adding max / 2 before the division rounds to the nearest block: 3 of 16 is 7.5 blocks and
      // gives (120 + 8) / 16 = 8. For 1 of 200 it gives (40 + 100) / 200 = 0, which the minimum
      // raises to 1.
      EXPECT_EQ(bar_blocks(row), std::max(1LL, (count * 40 + max / 2) / max))
          << count << " of " << max;
    }
  }
}

// Near LLONG_MAX the plain product count * 40 no longer fits in a long long, so the bar length
// must be found without it.
TEST(TopWords, BarsOfCountsNearTheLimitDoNotOverflow) {
  static const struct {
    long long count;
    long long blocks;  // next to a top count of LLONG_MAX
  } cases[] = {
      {LLONG_MAX, 40},     {LLONG_MAX / 2, 20}, {LLONG_MAX / 4 * 3, 30},
      {LLONG_MAX / 80, 1}, {LLONG_MAX / 81, 1}, {1, 1},
  };
  for (const auto &c : cases) {
    const std::string table =
        render_top({{"top", LLONG_MAX}, {"w", c.count}}, LLONG_MAX, false, false);
    const std::string row = table.substr(table.rfind("   2  "));
    EXPECT_EQ(bar_blocks(row), c.blocks) << c.count;
    EXPECT_NE(row.find(std::to_string(c.count)), std::string::npos) << c.count;
  }
}

TEST(TopWords, ParsesTheListingFormatNames) {
  // Names must match in full and in case: other capitals, a prefix or a trailing space are
  // refused. For refused texts, format is the value the variable had before the call.
  static const struct {
    const char *text;
    bool ok;
    ListingFormat format;
  } cases[] = {
      {"table", true, ListingFormat::kTable}, {"tsv", true, ListingFormat::kTsv},
      {"csv", true, ListingFormat::kCsv},     {"json", true, ListingFormat::kJson},
      {"", false, ListingFormat::kTable},     {"TSV", false, ListingFormat::kTable},
      {"js", false, ListingFormat::kTable},   {"json ", false, ListingFormat::kTable},
  };
  for (const auto &c : cases) {
    ListingFormat got = ListingFormat::kTable;
    EXPECT_EQ(parse_listing_format(c.text, &got), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(got, c.format) << '"' << c.text << '"';
  }
  // Starts from a value other than kTable, the first format, so a parser that resets *out on
  // failure would be noticed.
  ListingFormat untouched = ListingFormat::kCsv;
  EXPECT_FALSE(parse_listing_format(nullptr, &untouched));
  EXPECT_EQ(untouched, ListingFormat::kCsv);
  // Goes through kListingFormats so that a format added to that array is checked for a name that
  // parses back to it.
  for (const ListingFormat f : kListingFormats) {
    ListingFormat back = ListingFormat::kTable;
    EXPECT_TRUE(parse_listing_format(listing_format_name(f), &back)) << listing_format_name(f);
    EXPECT_EQ(back, f) << listing_format_name(f);
  }
}

TEST(TopWords, TableListingHasTheTitleLineThenTheRows) {
  const std::vector<WordCount> words = {{"b", 2}, {"a", 5}, {"c", 1}};
  ListingStyle style;
  // The title gives n, the total and the number of distinct words in the vector, which is 3
  // although two rows are shown. The shares are of 8 (5 / 8 = 62.50 %), the bars relative to 5 (2
  // * 40 / 5 = 16).
  EXPECT_EQ(render_listing(words, 2, 8, "./Result/vm.txt", style),
            "\nTop 2 of 8 words (3 distinct) in ./Result/vm.txt:\n"
            "rank  word  count    share\n"
            "   1  a         5   62.50%  ########################################\n"
            "   2  b         2   25.00%  ################\n");
  style.color = true;
  style.utf8 = true;
  const std::vector<WordCount> top = top_words(words, 2);
  EXPECT_EQ(render_listing(words, 2, 8, "out", style),
            "\nTop 2 of 8 words (3 distinct) in out:\n" + render_top(top, 8, true, true));
  const std::string long_label(4000, 'p');
  const std::string titled = render_listing(words, 1, 8, long_label, ListingStyle{});
  // The search starts at 1 because the newline at 0 is the empty line before the title.
  EXPECT_EQ(titled.substr(0, titled.find('\n', 1) + 1),
            "\nTop 1 of 8 words (3 distinct) in " + long_label + ":\n");
}

TEST(TopWords, TheTitleSaysHowManyWordsTheFiltersKept) {
  const std::vector<WordCount> top = {{"a", 5}, {"b", 2}};
  ListingStyle style;
  style.separated = false;
  ListingCounts counts;
  counts.total = 20;
  counts.distinct = 9;
  counts.kept = 4;
  // The shares are of every word counted: 5 of 20.
  EXPECT_EQ(render_ranked(top, 3, counts, "r", style),
            "Top 3 of 20 words (9 distinct, 4 after filters) in r:\n"
            "rank  word  count    share\n"
            "   1  a         5   25.00%  ########################################\n"
            "   2  b         2   10.00%  ################\n");
  // -1 stands for no filter, and the title then drops its "after filters" part. The 33 characters
  // compared end just after "in".
  counts.kept = -1;
  EXPECT_EQ(render_ranked(top, 3, counts, "r", style).substr(0, 33),
            "Top 3 of 20 words (9 distinct) in");
  style.format = ListingFormat::kTsv;
  counts.kept = 4;
  // The title is left out with its filter count, but the shares remain those of all 20 words
  // counted.
  EXPECT_EQ(render_ranked(top, 3, counts, "r", style),
            "rank\tword\tcount\tshare\n1\ta\t5\t25.00\n2\tb\t2\t10.00\n");
}

// What write_result_listing gives for the result file text, in format.
struct WholeRun {
  WholeListing outcome;
  std::string out;
  std::string why;
};

// A sink that never fails: ctx is the string that gathers the pieces in the order they come.
int append_piece(void *ctx, const std::string &piece) {
  *static_cast<std::string *>(ctx) += piece;
  return 0;
}

// Goes through a real file because write_result_listing maps its descriptor and refuses one that
// is no regular file. counts.distinct stays 0, as the machine formats have no title to show it.
WholeRun list_result(const std::string &text, ListingFormat format, long long total) {
  vmtest::ScratchDir dir;
  vmtest::write_file(dir.file("r"), text);
  const int fd = ::open(dir.file("r").c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which is not allowed in a
  // function that returns a WholeRun.
  EXPECT_GE(fd, 0);
  ListingCounts counts;
  counts.total = total;
  WholeRun run;
  run.outcome = write_result_listing(fd, counts, format, append_piece, &run.out, &run.why);
  ::close(fd);
  return run;
}

TEST(TopWords, AWholeResultIsListedByCountThenCollationAcrossItsReducers) {
  // Three reducers' words, each in collation order; ties across them.
  const std::string result =
      "b 2\nd 7\nf 2\n"
      "a 2\ne 7\n"
      "c 2\ng 1\nh 7\n";
  static const struct {
    ListingFormat format;
    std::string out;
  } cases[] = {
      {ListingFormat::kTsv,
       "rank\tword\tcount\tshare\n1\td\t7\t23.33\n2\te\t7\t23.33\n3\th\t7\t23.33\n"
       "4\ta\t2\t6.67\n5\tb\t2\t6.67\n6\tc\t2\t6.67\n7\tf\t2\t6.67\n8\tg\t1\t3.33\n"},
      {ListingFormat::kCsv,
       "rank,word,count,share\r\n1,d,7,23.33\r\n2,e,7,23.33\r\n3,h,7,23.33\r\n4,a,2,6.67\r\n"
       "5,b,2,6.67\r\n6,c,2,6.67\r\n7,f,2,6.67\r\n8,g,1,3.33\r\n"},
  };
  for (const auto &c : cases) {
    const WholeRun run = list_result(result, c.format, 30);
    EXPECT_EQ(run.outcome, WholeListing::kWritten) << run.why;
    EXPECT_EQ(run.out, c.out) << listing_format_name(c.format);
  }
  // The JSON of a result holds the rows of the --top listing of all of it.
  const std::vector<WordCount> words = zipf_words(5000);
  std::string text;
  for (const WordCount &w : words) text += w.word + " " + std::to_string(w.count) + "\n";
  ListingStyle json;
  json.format = ListingFormat::kJson;
  const WholeRun run = list_result(text, ListingFormat::kJson, total_count(words));
  EXPECT_EQ(run.outcome, WholeListing::kWritten) << run.why;
  // Ties the two ways of ranking together: the one from the mapped file and the one from words in
  // memory must agree byte for byte, ties included.
  EXPECT_EQ(run.out, render_listing(words, 5000, total_count(words), "r", json));
  // With exceptions turned off by the last argument, a parse error gives a discarded value, so bad
  // JSON fails this check instead of throwing out of the test.
  EXPECT_FALSE(nlohmann::json::parse(run.out, nullptr, false).is_discarded());
}

TEST(TopWords, AWholeResultListingReadsLinesAsTheResultReaderDoes) {
  // Lines without a space, or with nothing before it, are no words; a last
  // line without a newline is one.
  const WholeRun run = list_result("solo\n 4\nx y 3\n\nlast 9", ListingFormat::kTsv, 12);
  EXPECT_EQ(run.outcome, WholeListing::kWritten) << run.why;
  EXPECT_EQ(run.out, "rank\tword\tcount\tshare\n1\tlast\t9\t75.00\n2\tx y\t3\t25.00\n");
  // An empty file is a case of its own, since a mapping of length zero is an error; it must still
  // give a complete, empty array.
  EXPECT_EQ(list_result("", ListingFormat::kJson, 0).out, "[]\n");
}

// Counts its calls through ctx, so a test can tell that nothing was sent after the first refusal.
int refuse_piece(void *ctx, const std::string &) {
  ++*static_cast<int *>(ctx);
  return -1;
}

TEST(TopWords, AWholeResultListingStopsWhereItsSinkFailsOrTheFileCannotBeRead) {
  vmtest::ScratchDir dir;
  vmtest::write_file(dir.file("r"), "a 1\n");
  const int fd = ::open(dir.file("r").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int calls = 0;
  std::string why;
  EXPECT_EQ(
      write_result_listing(fd, ListingCounts{}, ListingFormat::kTsv, refuse_piece, &calls, &why),
      WholeListing::kStopped);
  // One call exactly: the first -1 ends the listing, and no later piece is tried.
  EXPECT_EQ(calls, 1);
  ::close(fd);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no file to map
  EXPECT_EQ(write_result_listing(fds[0], ListingCounts{}, ListingFormat::kTsv, refuse_piece, &calls,
                                 &why),
            WholeListing::kNoResult);
  EXPECT_EQ(why.rfind("cannot read the result for the listing: ", 0), 0u) << why;
  // Still 1 from the run before: the pipe is refused before the sink is called, so no partial
  // output comes before the error.
  EXPECT_EQ(calls, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TopWords, MachineFormatsListRankWordCountAndShare) {
  static const struct {
    ListingFormat format;
    std::string expected;
  } cases[] = {
      {ListingFormat::kTsv,
       "rank\tword\tcount\tshare\n"
       "1\tand\t6246\t8.76\n"
       "2\tthe\t5571\t7.82\n"
       "3\tof\t2944\t4.13\n"},
      {ListingFormat::kCsv,
       "rank,word,count,share\r\n"
       "1,and,6246,8.76\r\n"
       "2,the,5571,7.82\r\n"
       "3,of,2944,4.13\r\n"},
      {ListingFormat::kJson,
       "[{\"rank\":1,\"word\":\"and\",\"count\":6246,\"share\":8.76},"
       "{\"rank\":2,\"word\":\"the\",\"count\":5571,\"share\":7.82},"
       "{\"rank\":3,\"word\":\"of\",\"count\":2944,\"share\":4.13}]\n"},
  };
  for (const auto &c : cases) {
    ListingStyle style;
    style.format = c.format;
    // Turned on to show that these settings leave the machine formats alone, even when the caller
    // asks for them.
    style.color = true;  // never used outside the table
    style.utf8 = true;
    EXPECT_EQ(render_listing(kSample, 3, kSampleTotal, "./Result/vm.txt", style), c.expected)
        << listing_format_name(c.format);
  }
}

// This locale writes decimals with a comma. A share written as 8,76 would add a field to the CSV
// record and make the JSON invalid, so the point must not depend on the locale.
TEST(TopWords, MachineFormatsWriteTheShareWithAPointUnderAnyLocale) {
  ScopedLocale restore;
  REQUIRE_LOCALE("es_ES.UTF-8");
  static const struct {
    ListingFormat format;
    std::string row;
  } cases[] = {
      {ListingFormat::kTsv, "1\tand\t6246\t8.76\n"},
      {ListingFormat::kCsv, "1,and,6246,8.76\r\n"},
      {ListingFormat::kJson, "\"share\":8.76}"},
  };
  for (const auto &c : cases) {
    ListingStyle style;
    style.format = c.format;
    EXPECT_NE(render_listing(kSample, 1, kSampleTotal, "r", style).find(c.row), std::string::npos)
        << listing_format_name(c.format);
  }
}

// With a total of 0 the share cannot be computed by division and is given as zero. Without words,
// TSV and CSV still have their header and JSON is an empty array, so a reading program gets a
// well-formed result either way.
TEST(TopWords, MachineFormatsOfNoWordsAndOfAZeroTotal) {
  static const struct {
    ListingFormat format;
    std::string empty, zero;
  } cases[] = {
      {ListingFormat::kTsv, "rank\tword\tcount\tshare\n",
       "rank\tword\tcount\tshare\n1\tx\t0\t0.00\n"},
      {ListingFormat::kCsv, "rank,word,count,share\r\n", "rank,word,count,share\r\n1,x,0,0.00\r\n"},
      {ListingFormat::kJson, "[]\n", "[{\"rank\":1,\"word\":\"x\",\"count\":0,\"share\":0.0}]\n"},
  };
  for (const auto &c : cases) {
    ListingStyle style;
    style.format = c.format;
    EXPECT_EQ(render_listing({}, 5, 0, "r", style), c.empty) << listing_format_name(c.format);
    EXPECT_EQ(render_listing({{"x", 0}}, 5, 0, "r", style), c.zero)
        << listing_format_name(c.format);
  }
}

TEST(TopWords, TsvEscapesAndCsvQuotesTheirSeparators) {
  static const struct {
    std::string word, tsv, csv;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a,b", "a,b", "\"a,b\""},
      {"say \"hi\"", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"tab\there", "tab\\there", "tab\there"},
      {"new\nline", "new\\nline", "\"new\nline\""},
      {"cr\rhere", "cr\\rhere", "\"cr\rhere\""},
      {"back\\slash", "back\\\\slash", "back\\slash"},
  };
  for (const auto &c : cases) {
    ListingStyle tsv;
    tsv.format = ListingFormat::kTsv;
    // One occurrence in a text of 4 words: the 25.00 in the share column.
    EXPECT_EQ(render_listing({{c.word, 1}}, 1, 4, "r", tsv),
              "rank\tword\tcount\tshare\n1\t" + c.tsv + "\t1\t25.00\n")
        << c.word;
    ListingStyle csv;
    csv.format = ListingFormat::kCsv;
    EXPECT_EQ(render_listing({{c.word, 1}}, 1, 4, "r", csv),
              "rank,word,count,share\r\n1," + c.csv + ",1,25.00\r\n")
        << c.word;
  }
}

TEST(TopWords, JsonIsValidForAnyBytesOfAWord) {
  ScopedLocale restore;
  REQUIRE_LOCALE("C");
  static const struct {
    std::string word;
    std::string parsed;  // the word as a JSON reader gets it back
  } cases[] = {
      {"été", "été"},
      {"quo\"te\\", "quo\"te\\"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
      {"\x01\x1f", "\x01\x1f"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xc3", "a\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong '/'
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"日\xe6\x9c", "日\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    ListingStyle style;
    style.format = ListingFormat::kJson;
    const std::string text = render_listing({{c.word, 3}}, 1, 3, "r", style);
    // Checked first and fatally, because parse throws on invalid text and the lines below index
    // into the first element.
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    const nlohmann::json parsed = nlohmann::json::parse(text);
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(parsed[0]["word"].get<std::string>(), c.parsed) << text;
    EXPECT_EQ(parsed[0]["count"].get<long long>(), 3) << text;
    EXPECT_EQ(word_to_utf8(c.word), c.parsed) << text;
  }
}

TEST(TopWords, JsonTakesLatin1WordsOfALatin1Locale) {
  ScopedLocale restore;
  REQUIRE_LOCALE("es_ES.ISO-8859-1");
  ListingStyle style;
  style.format = ListingFormat::kJson;
  // In ISO-8859-1, E9 is é and F1 is ñ, each a single byte that is not valid UTF-8 here, so the
  // words are decoded with the character set of the locale.
  EXPECT_EQ(render_listing({{"\xe9t\xe9", 2}, {"a\xf1o", 1}}, 2, 3, "r", style),
            "[{\"rank\":1,\"word\":\"été\",\"count\":2,\"share\":66.67},"
            "{\"rank\":2,\"word\":\"año\",\"count\":1,\"share\":33.33}]\n");
  // Validity as UTF-8 is decided before the locale is considered; otherwise the two bytes of é
  // would be decoded as two Latin-1 letters.
  EXPECT_EQ(word_to_utf8("ya utf-8: \xc3\xa9"), "ya utf-8: \xc3\xa9");
}

TEST(TopWords, TotalCountStopsAtTheLimit) {
  EXPECT_EQ(total_count({}), 0);
  EXPECT_EQ(total_count(kSample), 16940);
  // Reaches the limit exactly, without overflow; the next case goes past it and must stay there
  // while more counts are added.
  EXPECT_EQ(total_count({{"a", LLONG_MAX - 1}, {"b", 1}}), LLONG_MAX);
  EXPECT_EQ(total_count({{"a", LLONG_MAX}, {"b", 5}, {"c", 7}}), LLONG_MAX);
}

TEST(TopWords, ReadsLinesOfAnyLengthAcrossReadsAndALastLineWithoutNewline) {
  vmtest::ScratchDir dir;
  // Long enough that a reader taking the file in pieces has to carry an unfinished line from one
  // read to the next.
  const std::string long_word(200000, 'l');
  vmtest::write_file(dir.file("r"), "b 3\n" + long_word + " 9\nlast word 4");
  // Already holds an entry, to show that reading appends to the vector and does not clear it.
  std::vector<WordCount> words = {{"kept", 1}};
  ASSERT_EQ(read_result_file(dir.file("r").c_str(), &words), 0);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].word, "kept");
  EXPECT_EQ(words[1].word, "b");
  EXPECT_EQ(words[2].word, long_word);
  EXPECT_EQ(words[2].count, 9);
  EXPECT_EQ(words[3].word, "last word");
  EXPECT_EQ(words[3].count, 4);
}

TEST(TopWords, ReportsTheErrorOfAFailedRead) {
  vmtest::ScratchDir dir;
  std::vector<WordCount> words;
  // Cleared before each call, so an error number left from an earlier one cannot make the check
  // pass.
  errno = 0;
  // A directory can be opened for reading but not read, so this error comes from read; the missing
  // file below fails in open.
  EXPECT_EQ(read_result_file(dir.path().c_str(), &words), -1);
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(read_result_file(dir.file("missing").c_str(), &words), -1);
  EXPECT_EQ(errno, ENOENT);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  errno = 0;
  EXPECT_EQ(read_result_fd(fds[1], &words), -1);  // the write end cannot be read
  EXPECT_EQ(errno, EBADF);
  ::close(fds[0]);
  ::close(fds[1]);
  // None of the failed calls may leave an entry behind.
  EXPECT_TRUE(words.empty());
}

// Does nothing, but has to exist: by default SIGUSR1 ends the process, and an ignored signal would
// not interrupt the read.
void on_signal(int) {}

// Installs a handler for SIGUSR1 that interrupts system calls (no
// SA_RESTART) and puts the old one back at the end.
class ScopedInterruptingSignal {
 public:
  ScopedInterruptingSignal() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocked read returns -1 with EINTR; with it the kernel would resume the
    // read and the retry would never be exercised.
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &saved_);
  }
  // The handler belongs to the whole process, so the old one is put back for whatever runs next.
  ~ScopedInterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }
  ScopedInterruptingSignal(const ScopedInterruptingSignal &) = delete;
  ScopedInterruptingSignal &operator=(const ScopedInterruptingSignal &) = delete;

 private:
  struct sigaction saved_ = {};
};

TEST(TopWords, ReadsOnWhenAReadIsInterrupted) {
  ScopedInterruptingSignal interrupting;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Taken here, outside the lambda, where pthread_self would name the writer. The signal must go
  // to this thread, since one sent to the process could be handled by either.
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    // Interrupts the reader, blocked on the empty pipe, a few times before
    // the data comes.
    constexpr int kSignals = 20;
    // Twenty signals two milliseconds apart take about 40 ms, so the reader very likely sits in
    // read for some of them whenever it gets there.
    for (int i = 0; i < kSignals; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string data = "w 5\nx 6\n";
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
  });
  std::vector<WordCount> words;
  // EXPECT and not ASSERT: returning early would destroy a std::thread that is still joinable,
  // which ends the program. The read finishes only because the writer closes its end of the pipe.
  EXPECT_EQ(read_result_fd(fds[0], &words), 0);
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].word, "x");
  EXPECT_EQ(words[1].count, 6);
}

}  // namespace
