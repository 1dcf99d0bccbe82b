// Tests of the --top table: ranking, ties and the rendered layout.

#include "TopWords.h"

#include <clocale>

#include "test_support.h"

namespace {

TEST(TopWords, RanksByCountAndKeepsFileOrderOnTies) {
  const std::vector<WordCount> words = {{"a", 2}, {"b", 5}, {"c", 2}, {"d", 5}, {"e", 1}};
  static const struct {
    int n;
    std::vector<std::string> ranked;
  } cases[] = {
      {1, {"b"}}, {3, {"b", "d", "a"}}, {5, {"b", "d", "a", "c", "e"}}, {9, {"b", "d", "a", "c", "e"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> got;
    for (const auto &w : top_words(words, c.n)) got.push_back(w.word);
    EXPECT_EQ(got, c.ranked) << c.n;
  }
}

TEST(TopWords, RendersAnAlignedTableWithSharesAndBars) {
  const std::vector<WordCount> top = {{"the", 40}, {"a", 10}, {"zebra", 1}};
  EXPECT_EQ(render_top(top, 100, false, false),
            "rank  word   count    share\n"
            "   1  the       40   40.00%  ########################################\n"
            "   2  a         10   10.00%  ##########\n"
            "   3  zebra      1    1.00%  #\n");
}

TEST(TopWords, AlignsAccentedWordsByTheirDisplayWidthAndColoursOnRequest) {
  REQUIRE_LOCALE("C.UTF-8");
  const std::vector<WordCount> top = {{"été", 2}, {"x", 1}};
  const std::string table = render_top(top, 3, false, true);
  EXPECT_EQ(table,
            "rank  word  count    share\n"
            "   1  été       2   66.67%  " + [] {
              std::string s;
              for (int i = 0; i < 40; ++i) s += "\u2588";
              return s;
            }() + "\n"
            "   2  x         1   33.33%  " + [] {
              std::string s;
              for (int i = 0; i < 20; ++i) s += "\u2588";
              return s;
            }() + "\n");
  const std::string coloured = render_top(top, 3, true, true);
  EXPECT_EQ(coloured.rfind("\033[1m", 0), 0u);
  EXPECT_NE(coloured.find("\033[0;32m"), std::string::npos);
  std::setlocale(LC_ALL, "C");
}

TEST(TopWords, ReadsTheResultFileInOrder) {
  vmtest::ScratchDir dir;
  vmtest::write_file(dir.file("r"), "b 3\na 12\n\nlone\n");
  std::vector<WordCount> words;
  ASSERT_EQ(read_result_file(dir.file("r").c_str(), &words), 0);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "b");
  EXPECT_EQ(words[1].count, 12);
  EXPECT_EQ(read_result_file(dir.file("none").c_str(), &words), -1);
}

}  // namespace
