// Tests of the --top listing: ranking, ties, the table's layout, the TSV,
// CSV and JSON formats, and reading result files.

#include "TopWords.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.h"

namespace {

// Restores the locale of every category when the test ends.
class ScopedLocale {
 public:
  // Passing nullptr queries the locale without changing it. The returned string belongs to the C
  // library and may be overwritten by the next setlocale, so it is copied. The object must be
  // built before a test switches locale, or it would save the new one.
  ScopedLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  // As a destructor this also runs when an ASSERT macro leaves the test early, so a changed locale
  // does not leak into the next test.
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  // A copy would put the locale back at its own end, possibly in the middle of a test.
  ScopedLocale(const ScopedLocale &) = delete;
  ScopedLocale &operator=(const ScopedLocale &) = delete;

 private:
  std::string saved_;
};

std::string repeat(const std::string &piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Blocks in the bar of a rendered table row.
long long bar_blocks(const std::string &row) {
  // Counts '#' in the whole text passed in, so it suits only rows drawn with utf8 off whose words
  // hold no '#'.
  return static_cast<long long>(std::count(row.begin(), row.end(), '#'));
}

// Already in descending order, so ranking leaves it as it stands and expected rows can be read
// straight off the list.
const std::vector<WordCount> kSample = {
    {"and", 6246}, {"the", 5571}, {"of", 2944}, {"in", 1092}, {"to", 1087}};
// Larger than the sum of the sample's counts (16940), as for a text with further words. Shares
// divide by this figure: 6246 of 71284 is 8.76%.
constexpr long long kSampleTotal = 71284;

// Two pairs tie, b with d at 5 and a with c at 2, so the expected orders hold only if the sort is
// stable. The last case asks for 9 of 5 words and gets all five.
TEST(TopWords, RanksByCountAndKeepsFileOrderOnTies) {
  const std::vector<WordCount> words = {{"a", 2}, {"b", 5}, {"c", 2}, {"d", 5}, {"e", 1}};
  static const struct {
    int n;
    std::vector<std::string> ranked;
  } cases[] = {
      {1, {"b"}},
      {3, {"b", "d", "a"}},
      {5, {"b", "d", "a", "c", "e"}},
      {9, {"b", "d", "a", "c", "e"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> got;
    for (const auto &w : top_words(words, c.n)) got.push_back(w.word);
    EXPECT_EQ(got, c.ranked) << c.n;
  }
}

TEST(TopWords, RendersAnAlignedTableWithSharesAndBars) {
  const std::vector<WordCount> top = {{"the", 40}, {"a", 10}, {"zebra", 1}};
  // Shares and bars have different bases: shares divide by the total of 100, bars by the largest
  // count, 40. So "a" with 10 shows 10.00% but 10 of 40 blocks. "zebra" sets the word column to
  // five, while the count column stays at its minimum of five.
  EXPECT_EQ(render_top(top, 100, false, false),
            "rank  word   count    share\n"
            "   1  the       40   40.00%  ########################################\n"
            "   2  a         10   10.00%  ##########\n"
            "   3  zebra      1    1.00%  #\n");
}

TEST(TopWords, AlignsAccentedWordsByTheirDisplayWidthAndColoursOnRequest) {
  ScopedLocale restore;
  REQUIRE_LOCALE("C.UTF-8");
  // "été" is five bytes but three columns, so it gets one space of padding to reach the
  // four-column minimum set by the header "word". Padding by bytes would shift the columns after
  // it.
  const std::vector<WordCount> top = {{"été", 2}, {"x", 1}};
  const std::string table = render_top(top, 3, false, true);
  EXPECT_EQ(
      table,
      "rank  word  count    share\n"
      "   1  été       2   66.67%  " +
          [] {
            std::string s;
            for (int i = 0; i < 40; ++i) s += "\u2588";
            return s;
          }() +
          "\n"
          "   2  x         1   33.33%  " +
          [] {
            std::string s;
            // Half of the top count gives half of the 40 columns.
            for (int i = 0; i < 20; ++i) s += "\u2588";
            return s;
          }() +
          "\n");
  const std::string coloured = render_top(top, 3, true, true);
  // rfind with position 0 can match only at the start, which makes it a prefix test: the bold code
  // must open the header.
  EXPECT_EQ(coloured.rfind("\033[1m", 0), 0u);
  EXPECT_NE(coloured.find("\033[0;32m"), std::string::npos);
}

TEST(TopWords, ReadsTheResultFileInOrder) {
  vmtest::ScratchDir dir;
  // Four lines yield two entries: the empty line and "lone" have no space, so the reader skips
  // them.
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
  // The word column is six wide, set by both 日本語 and ελλάδα. The bars scale to the top count of 5:
  // 4 gives 4 * 40 / 5 = 32 blocks, 2 gives 16 and 1 gives 8.
  EXPECT_EQ(render_top(top, 12, false, false),
            "rank  word    count    share\n"
            "   1  日本語      5   41.67%  ########################################\n"
            "   2  ελλάδα      4   33.33%  ################################\n"
            "   3  слово       2   16.67%  ################\n"
            "   4  a\xff          1    8.33%  ########\n");
}

TEST(TopWords, KeepsTheWholeHeaderAndColourResetForAVeryLongWord) {
  // The row text is built by append_format and plain appends, which size the output to fit, so
  // neither header nor row may be cut at one of these lengths.
  for (const int length : {230, 252, 260, 5000}) {
    const std::string word(static_cast<std::size_t>(length), 'w');
    const std::string table = render_top({{word, 7}}, 7, true, false);
    // The header pads "word" to the width of the long word. That word is plain ASCII, so its bytes
    // equal its columns, and the label itself already takes four of them.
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
      // The first row only fixes the scale. The total, max + count, affects the share column and
      // not the bar.
      const std::string table = render_top({{"m", max}, {"c", count}}, max + count, false, false);
      // Cuts the table down to its second row. When count is 2 the last match lies in the count
      // column instead, but the bar still follows it, so the number of blocks is unaffected.
      const std::string row = table.substr(table.rfind("   2  "));
      // The direct formula is usable here because these products are small. For 5 of 16 it gives
      // (200 + 8) / 16 = 13, the exact 12.5 rounded up; for 1 of 200 it gives 0, which the minimum
      // raises to 1.
      EXPECT_EQ(bar_blocks(row), std::max(1LL, (count * 40 + max / 2) / max))
          << count << " of " << max;
    }
  }
}

TEST(TopWords, BarsOfCountsNearTheLimitDoNotOverflow) {
  // Multiplying most of these counts by 40 would overflow long long, so the expected lengths are
  // written out. LLONG_MAX / 80 falls just short of half a block because the division truncates,
  // so it gets its one block from the minimum, as do the two cases after it.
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
  // Starts at a value other than the enum's first, so a reset to the default on failure would
  // show.
  ListingFormat untouched = ListingFormat::kCsv;
  EXPECT_FALSE(parse_listing_format(nullptr, &untouched));
  EXPECT_EQ(untouched, ListingFormat::kCsv);
  // The round trip checks that the name table and the enum agree in order; the static_assert
  // beside the names compares only their sizes.
  for (const ListingFormat f : kListingFormats) {
    ListingFormat back = ListingFormat::kTable;
    EXPECT_TRUE(parse_listing_format(listing_format_name(f), &back)) << listing_format_name(f);
    EXPECT_EQ(back, f) << listing_format_name(f);
  }
}

TEST(TopWords, TableListingHasTheTitleLineThenTheRows) {
  const std::vector<WordCount> words = {{"b", 2}, {"a", 5}, {"c", 1}};
  ListingStyle style;
  // The leading newline comes from separated, which is true by default. The title gives the
  // requested n, the total and the number of distinct words before the cut to n.
  EXPECT_EQ(render_listing(words, 2, 8, "./Result/vm.txt", style),
            "\nTop 2 of 8 words (3 distinct) in ./Result/vm.txt:\n"
            "rank  word  count    share\n"
            "   1  a         5   62.50%  ########################################\n"
            "   2  b         2   25.00%  ################\n");
  style.color = true;
  style.utf8 = true;
  const std::vector<WordCount> top = top_words(words, 2);
  // The title carries no escape codes even with colour on; only the part from render_top does.
  EXPECT_EQ(render_listing(words, 2, 8, "out", style),
            "\nTop 2 of 8 words (3 distinct) in out:\n" + render_top(top, 8, true, true));
  const std::string long_label(4000, 'p');
  const std::string titled = render_listing(words, 1, 8, long_label, ListingStyle{});
  // The search starts at 1 to step over the newline that opens the listing and find the one ending
  // the title.
  EXPECT_EQ(titled.substr(0, titled.find('\n', 1) + 1),
            "\nTop 1 of 8 words (3 distinct) in " + long_label + ":\n");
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
    style.color = true;  // never used outside the table
    style.utf8 = true;
    // Asks for three of the five sample words, so the cut to n is checked in each machine format
    // too.
    EXPECT_EQ(render_listing(kSample, 3, kSampleTotal, "./Result/vm.txt", style), c.expected)
        << listing_format_name(c.format);
  }
}

TEST(TopWords, MachineFormatsWriteTheShareWithAPointUnderAnyLocale) {
  ScopedLocale restore;
  // This locale writes decimals with a comma, so a share printed with printf would read 8,76 and
  // add a column to the CSV. share_text uses std::to_chars, which ignores the locale; the table's
  // shares do go through printf and follow it.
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

// With no words the header or an empty array remains. With a total of 0, share_of returns 0
// instead of dividing; JSON shows it as the number 0.0, without the two fixed decimals of the text
// formats.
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
  // Each format treats only its own special characters: a comma passes through TSV unchanged, and
  // a tab or backslash passes through CSV unquoted. One count of 4 gives the constant share 25.00.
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
  // The C locale reports an ASCII character set, so invalid words go through repair_utf8 and not
  // through the locale's decoder.
  REQUIRE_LOCALE("C");
  // Repair moves on one byte at a time after a failure, so the replacements match the bad bytes in
  // number. For \xc0\xaf the two-byte form decodes to 0x2F, below its minimum of 0x80, and is
  // refused; \xaf is then a stray continuation byte, giving two replacements. The NUL case needs
  // an explicit length, or the string would end at "nul".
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
    // Must stop the test on failure, since parse throws on invalid text.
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
  // \xe9 looks like the lead of a three-byte UTF-8 sequence, but 't' is no continuation byte, so
  // the word is invalid UTF-8 and the locale decodes it: 0xE9 becomes U+00E9, written as C3 A9.
  EXPECT_EQ(render_listing({{"\xe9t\xe9", 2}, {"a\xf1o", 1}}, 2, 3, "r", style),
            "[{\"rank\":1,\"word\":\"été\",\"count\":2,\"share\":66.67},"
            "{\"rank\":2,\"word\":\"año\",\"count\":1,\"share\":33.33}]\n");
  // Validity is tested before the locale is consulted. Decoded as Latin-1, the two bytes of é
  // would turn into two characters.
  EXPECT_EQ(word_to_utf8("ya utf-8: \xc3\xa9"), "ya utf-8: \xc3\xa9");
}

TEST(TopWords, TotalCountStopsAtTheLimit) {
  EXPECT_EQ(total_count({}), 0);
  EXPECT_EQ(total_count(kSample), 16940);
  // Reaches the limit exactly without overflowing; the next case overflows at its second word and
  // returns at once.
  EXPECT_EQ(total_count({{"a", LLONG_MAX - 1}, {"b", 1}}), LLONG_MAX);
  EXPECT_EQ(total_count({{"a", LLONG_MAX}, {"b", 5}, {"c", 7}}), LLONG_MAX);
}

TEST(TopWords, ReadsLinesOfAnyLengthAcrossReadsAndALastLineWithoutNewline) {
  vmtest::ScratchDir dir;
  const std::string long_word(200000, 'l');
  // The long line is over three times the 64 KiB read block, so it has to be pieced together from
  // several reads. "last word 4" splits at its last space, which leaves a space inside the word.
  vmtest::write_file(dir.file("r"), "b 3\n" + long_word + " 9\nlast word 4");
  // A non-empty vector shows that reading appends and does not replace.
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
  errno = 0;
  // A directory can be opened for reading, but read on it fails with EISDIR. That value must
  // outlast the close that follows, which is why read_result_file saves errno around it.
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
  EXPECT_TRUE(words.empty());
}

// Empty on purpose: a handler must exist for the signal to interrupt a call. Ignoring SIGUSR1
// would not disturb the read, and its default action would end the process.
void on_signal(int) {}

// Installs a handler for SIGUSR1 that interrupts system calls (no
// SA_RESTART) and puts the old one back at the end.
class ScopedInterruptingSignal {
 public:
  ScopedInterruptingSignal() {
    // The struct keyword is required because a function of the same name hides the type.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &saved_);
  }
  ~ScopedInterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }
  ScopedInterruptingSignal(const ScopedInterruptingSignal &) = delete;
  ScopedInterruptingSignal &operator=(const ScopedInterruptingSignal &) = delete;

 private:
  struct sigaction saved_ = {};
};

TEST(TopWords, ReadsOnWhenAReadIsInterrupted) {
  // Declared before the thread starts and destroyed after it is joined, so no SIGUSR1 arrives
  // while the default action is in force.
  ScopedInterruptingSignal interrupting;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Taken here, on the thread that will read; inside the lambda pthread_self would name the
  // writer.
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    // Interrupts the reader, blocked on the empty pipe, a few times before
    // the data comes.
    constexpr int kSignals = 20;
    // Nothing tells the writer when the reader has blocked, so the signals are spread over about
    // 40 ms to make it likely that some land during the read.
    for (int i = 0; i < kSignals; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string data = "w 5\nx 6\n";
    // The eight bytes fit in the pipe in one write. The close after it gives the reader its end of
    // file; without it read_result_fd would wait forever.
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
  });
  std::vector<WordCount> words;
  EXPECT_EQ(read_result_fd(fds[0], &words), 0);
  // Joined before the ASSERT below, because leaving the test with a joinable std::thread would
  // terminate the process.
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].word, "x");
  EXPECT_EQ(words[1].count, 6);
}

}  // namespace
