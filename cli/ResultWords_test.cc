// Tests of the result filters and the tally of a result's words: the stop
// words as the word rule finds them, the reading of their file, what the
// filters keep, the histogram's runs, and tallies fed through the reduce's
// watch and merged.

#include "ResultWords.h"

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The count of 1 against the default min_count of 0 takes the count filter out of play, so a
// refusal by filter_keeps can only come from the stop list.
bool stops(const StopWords &stop, const std::string &word) {
  ResultFilter filter;
  filter.stop = &stop;
  return !filter_keeps(filter, word.data(), word.size(), 1);
}

// Each case scans one text and probes both sides. In the first, the apostrophe and the digit end a
// word, so "x1y" stops "x" and "y" but not itself. "The" is kept because only the scan lowers; the
// filter compares the bytes it is given. The last two cases share a locale and differ by rule:
// under kLatin1 the r with caron ends the word, leaving "dvo" and a two-letter rest, while
// kUnicode keeps the name whole.
TEST(ResultWords, StopWordsAreTheWordsTheMapFindsInEachLine) {
  static const struct {
    const char *locale;
    WordRule rule;
    std::string text;
    std::vector<std::string> stopped;
    std::vector<std::string> kept;
  } cases[] = {
      {"C",
       WordRule::kLatin1,
       "The\nAND a\n\n  it's, x1y\nlast",
       {"the", "and", "a", "it", "s", "x", "y", "last"},
       {"The", "its", "x1y", "1", ""}},
      {"en_US.UTF-8",
       WordRule::kLatin1,
       "\xc3\x89t\xc3\xa9\nDvo\xc5\x99\xc3\xa1k\n",
       {"\xc3\xa9t\xc3\xa9", "dvo", "\xc3\xa1k"},
       {"dvo\xc5\x99\xc3\xa1k"}},
      {"en_US.UTF-8",
       WordRule::kUnicode,
       "Dvo\xc5\x99\xc3\xa1k \xce\x95\xce\x9b\xce\x9b\xce\x86\n",
       {"dvo\xc5\x99\xc3\xa1k", "\xce\xb5\xce\xbb\xce\xbb\xce\xac"},
       {"dvo", "\xc3\xa1k"}},
  };
  for (const auto &c : cases) {
    // The locale has to be in place before the scan, which finds and lowers words under the
    // current one.
    SCOPED_LOCALE_OR_SKIP(guard, c.locale);
    StopWords stop;
    std::string why;
    ASSERT_EQ(stop_words_scan(c.text, c.rule, &stop, &why), 0) << why;
    for (const std::string &w : c.stopped) EXPECT_TRUE(stops(stop, w)) << c.locale << " " << w;
    for (const std::string &w : c.kept) EXPECT_FALSE(stops(stop, w)) << c.locale << " " << w;
    stop_words_free(&stop);
  }
}

TEST(ResultWords, AStopWordLongerThanAWordIsCutAsTheMapCutsIt) {
  // The map keeps the first 255 bytes of a longer run of letters.
  const std::string text = std::string(300, 'q') + "\n";
  StopWords stop;
  std::string why;
  ASSERT_EQ(stop_words_scan(text, WordRule::kLatin1, &stop, &why), 0) << why;
  EXPECT_TRUE(stops(stop, std::string(255, 'q')));
  // Together with the check above, this pins the cut to exactly 255 bytes: a shorter cut would not
  // stop the 255-byte word.
  EXPECT_FALSE(stops(stop, std::string(254, 'q')));
  stop_words_free(&stop);
}

TEST(ResultWords, TheStopWordFileIsReadWholeOrRefusedWithItsName) {
  vmtest::ScratchDir dir;
  vmtest::write_file(dir.file("stop"), "a\nb\n");
  std::string text;
  std::string why;
  ASSERT_EQ(read_stop_words_file(dir.file("stop").c_str(), &text, &why), 0) << why;
  EXPECT_EQ(text, "a\nb\n");
  static const struct {
    const char *name;
    const char *reason;
  } cases[] = {{"missing", "No such file or directory"}, {".", "Is a directory"}};
  // text and why are reused across the calls, so the exact comparison also shows that a failure
  // replaces the earlier message instead of adding to it.
  for (const auto &c : cases) {
    const std::string path = dir.file(c.name);
    EXPECT_EQ(read_stop_words_file(path.c_str(), &text, &why), -1) << c.name;
    EXPECT_EQ(why, "cannot read the stop-word file '" + path + "': " + c.reason);
  }
}

// The rows cover both filters alone and together: min_count is inclusive (2 of 2 is kept), a stop
// word matches whole words only ("the" leaves "they"), and passing the stop list does not save a
// word counted too rarely.
TEST(ResultWords, FiltersKeepWordsByCountAndStopList) {
  StopWords stop;
  std::string why;
  // The text has no final newline; a word ended by the end of the text must count too.
  ASSERT_EQ(stop_words_scan("the", WordRule::kLatin1, &stop, &why), 0);
  static const struct {
    long long min_count;
    bool stop;
    const char *word;
    long long count;
    bool kept;
  } cases[] = {
      {0, false, "the", 1, true}, {2, false, "x", 1, false},  {2, false, "x", 2, true},
      {0, true, "the", 9, false}, {0, true, "they", 9, true}, {3, true, "they", 2, false},
  };
  for (const auto &c : cases) {
    ResultFilter f;
    f.min_count = c.min_count;
    f.stop = c.stop ? &stop : nullptr;
    EXPECT_EQ(filter_keeps(f, c.word, std::strlen(c.word), c.count), c.kept)
        << c.min_count << " " << c.stop << " " << c.word;
  }
  ResultFilter none;
  EXPECT_FALSE(filter_active(none));
  none.min_count = 1;  // every word is counted once at least
  EXPECT_FALSE(filter_active(none));
  ResultFilter some;
  some.stop = &stop;
  EXPECT_TRUE(filter_active(some));
  stop_words_free(&stop);
}

// Feeds (word, count) through the watch of tally, as the reduce does, and
// returns which words it kept.
std::vector<std::string> feed(ResultTally *tally, const std::vector<WordCount> &words) {
  const ResultWatch watch = tally_watch(tally);
  std::vector<std::string> kept;
  for (const WordCount &w : words) {
    // Refused words pass through take as well, since total and distinct are counted before the
    // filter.
    if (watch.take(watch.ctx, w.word.data(), w.word.size(), w.count)) kept.push_back(w.word);
  }
  return kept;
}

TEST(ResultWords, TalliesCountEveryWordAndMergeIntoTheWholeResults) {
  ResultTally like;
  like.filter.min_count = 2;
  like.histogram = true;
  like.top.limit = 2;
  ResultTally a;
  ResultTally b;
  tally_like(like, &a);
  tally_like(like, &b);
  EXPECT_EQ(feed(&a, {{"x", 1}, {"y", 300}, {"z", 2}}), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(feed(&b, {{"w", 2}, {"v", 1000}, {"u", 300}}),
            (std::vector<std::string>{"w", "v", "u"}));
  ResultTally whole;
  // The whole needs the same settings as its parts: with a top.limit of 0, for example,
  // top_heap_add would keep nothing of what is merged in.
  tally_like(like, &whole);
  tally_merge(&whole, &a);
  tally_merge(&whole, &b);
  EXPECT_EQ(a.total, 0);  // merged tallies are emptied
  EXPECT_FALSE(whole.failed);
  // The first 1 is x, which the filter dropped: the sum is 1605, with 6 distinct words but 5 kept.
  EXPECT_EQ(whole.total, 1 + 300 + 2 + 2 + 1000 + 300);
  EXPECT_EQ(whole.distinct, 6);
  EXPECT_EQ(whole.kept, 5);
  const ListingCounts counts = tally_counts(whole);
  EXPECT_EQ(counts.total, whole.total);
  EXPECT_EQ(counts.distinct, 6);
  EXPECT_EQ(counts.kept, 5);
  // top_heap_ranked sorts the heap in place and moves it out, so whole.top is empty afterwards and
  // cannot be ranked again.
  const std::vector<WordCount> top = top_heap_ranked(&whole.top);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].word, "v");
  EXPECT_EQ(top[1].word, "u");  // ties with y: u collates first
  // Counts of 300 and 1000 lie above kSmallCounts and 2 below it, so the runs must join both
  // halves of the histogram in descending order. y and u share the run of 300, z and w that of 2;
  // x has none.
  const std::vector<CountRun> runs = histogram_runs(whole.counts);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].count, 1000);
  EXPECT_EQ(runs[0].words, 1);
  EXPECT_EQ(runs[1].count, 300);
  EXPECT_EQ(runs[1].words, 2);
  EXPECT_EQ(runs[2].count, 2);
  EXPECT_EQ(runs[2].words, 2);
  // Without a filter the listing's title names no filter.
  ResultTally plain;
  feed(&plain, {{"a", 1}});
  // One word was kept, yet kept is -1: render_ranked prints the "after filters" part for any value
  // from 0 up.
  EXPECT_EQ(tally_counts(plain).kept, -1);
  EXPECT_TRUE(histogram_runs(plain.counts).empty());  // no histogram asked for
}

}  // namespace
