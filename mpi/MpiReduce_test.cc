// Tests of the reduce of a word table: the shuffle line of every word
// length around the 255-byte cut, the result lines of a table under byte
// and language collation, as the reduce stage writes them from the sorted
// shuffle file of the same words, the lines a watch leaves out, and the
// tally a rank sends rank 0.

#include "MpiReduce.h"

#include <string>
#include <utility>
#include <vector>

#include "Routing.h"
#include "WorkFiles.h"
#include "test_support.h"

namespace {

std::string line_of(const std::string &word) {
  char line[workfiles::kLineBytes];
  const std::size_t n = shuffle_line_of(word.data(), word.size(), line);
  EXPECT_EQ(line[n], '\0');
  return std::string(line, n);
}

TEST(MpiReduce, ShuffleLineIsTheMapRecordCutTo255Bytes) {
  const struct {
    std::size_t len;
    std::string tail;  // what follows the word
  } cases[] = {{1, " 1"}, {200, " 1"}, {253, " 1"}, {254, " "}, {255, ""}};
  for (const auto &c : cases) {
    const std::string word(c.len, 'q');
    EXPECT_EQ(line_of(word), word + c.tail) << c.len << " bytes";
  }
}

// The result of reduce_table over words (word, count), as text, the words
// through watch.
std::string reduce_words(const std::vector<std::pair<std::string, std::uint64_t>> &words,
                         long long *results = nullptr, const ResultWatch &watch = {}) {
  WordTable t;
  EXPECT_EQ(word_table_init(&t), 0);
  for (const auto &[w, n] : words) {
    EXPECT_EQ(word_table_add(&t, w.data(), w.size(), n), 0);
  }
  ResultOut out;
  StageFailure failure;
  long long lines = -1;
  EXPECT_EQ(reduce_table(t, &out, &lines, &failure, watch), 0) << failure.msg;
  word_table_free(&t);
  std::string text(out.buf != nullptr ? out.buf : "", out.pos);
  result_out_free(&out);
  if (results != nullptr) *results = lines;
  return text;
}

TEST(MpiReduce, ResultLinesInTheShuffleOrderWithTheirTotals) {
  const std::string w254(254, 'y');
  const std::string w255(255, 'z');
  long long results = 0;
  const std::string got = reduce_words(
      {{"beta", 2}, {"alpha", 3}, {w255, 4}, {w254, 1}, {"zeta", 1}, {"\xc3\xa9t\xc3\xa9", 5}},
      &results);
  EXPECT_EQ(got, "alpha 3\nbeta 2\n" + w254 + " 1\nzeta 1\n" + w255 + " 4\n\xc3\xa9t\xc3\xa9 5\n");
  EXPECT_EQ(results, 6);
  EXPECT_EQ(reduce_words({}), "");
  // A count larger than an int is kept whole.
  EXPECT_EQ(reduce_words({{"many", 5000000000ULL}}), "many 5000000000\n");
}

TEST(MpiReduce, LanguageCollationOrdersTheLines) {
  SCOPED_LOCALE_OR_SKIP(locale, "en_US.UTF-8");
  // "été" sorts between "a" and "f"; "a 1" < "ab 1" by collation, as the
  // shuffle stage sorts its lines.
  EXPECT_EQ(reduce_words({{"f", 1}, {"\xc3\xa9t\xc3\xa9", 2}, {"ab", 1}, {"a", 4}, {"zz", 1}}),
            "a 4\nab 1\n\xc3\xa9t\xc3\xa9 2\nf 1\nzz 1\n");
}

TEST(MpiReduce, AWatchFiltersTheLinesAndTalliesEveryWord) {
  StopWords stop;
  std::string why;
  ASSERT_EQ(stop_words_scan("The", WordRule::kLatin1, &stop, &why), 0) << why;
  ResultTally tally;
  tally.filter.min_count = 2;
  tally.filter.stop = &stop;
  tally.top.limit = 2;
  long long results = 0;
  EXPECT_EQ(reduce_words({{"the", 9}, {"b", 2}, {"a", 1}, {"c", 4}, {"d", 2}}, &results,
                         tally_watch(&tally)),
            "b 2\nc 4\nd 2\n");
  EXPECT_EQ(results, 3);
  EXPECT_EQ(tally.total, 18);
  EXPECT_EQ(tally.distinct, 5);
  EXPECT_EQ(tally.kept, 3);
  stop_words_free(&stop);
}

TEST(MpiReduce, APackedTallyAddsUpOnRank0) {
  ResultTally like;
  like.top.limit = 3;
  like.filter.min_count = 2;
  ResultTally rank1;
  tally_like(like, &rank1);
  const ResultWatch w1 = tally_watch(&rank1);
  const std::string long_word(255, 'w');
  for (const auto &[word, count] : std::vector<std::pair<std::string, long long>>{
           {"x", 7}, {long_word, 5}, {"y", 1}, {"z", 2}}) {
    w1.take(w1.ctx, word.data(), word.size(), count);
  }
  ResultTally root;
  tally_like(like, &root);
  const ResultWatch w0 = tally_watch(&root);
  w0.take(w0.ctx, "a", 1, 6);
  const std::string packed = pack_tally(rank1);
  ASSERT_EQ(unpack_tally(packed.data(), packed.size(), &root), 0);
  EXPECT_EQ(root.total, 6 + 7 + 5 + 1 + 2);
  EXPECT_EQ(root.distinct, 5);
  EXPECT_EQ(root.kept, 4);
  EXPECT_FALSE(root.failed);
  std::vector<std::string> top;
  for (const WordCount &w : top_heap_ranked(&root.top)) {
    top.push_back(w.word + " " + std::to_string(w.count));
  }
  EXPECT_EQ(top, (std::vector<std::string>{"x 7", "a 6", long_word + " 5"}));
  // Bytes cut short are no tally, and change nothing.
  ResultTally other;
  tally_like(like, &other);
  EXPECT_EQ(unpack_tally(packed.data(), packed.size() - 1, &other), -1);
  EXPECT_EQ(unpack_tally(packed.data(), 3, &other), -1);
  EXPECT_EQ(other.total, 0);
  EXPECT_TRUE(other.top.heap.empty());
}

}  // namespace
