// Tests of the word table: counts added to new and known words, words of
// one djb2 hash, words that differ past their first chunk, the longest
// word, growth over many words, and a freed table used again.

#include "WordTable.h"

#include <map>
#include <string>

#include "Routing.h"
#include "test_support.h"

namespace {

std::uint32_t hash_of(const std::string &w) { return routing::djb2(w.data(), w.size()); }

int add(WordTable *t, const std::string &w, std::uint64_t count) {
  return word_table_add(t, w.data(), w.size(), count);
}

const WordEntry *find(const WordTable &t, const std::string &w) {
  return word_table_find(t, w.data(), w.size());
}

// Every word of the table and its count.
std::map<std::string, std::uint64_t> contents(const WordTable &t) {
  std::map<std::string, std::uint64_t> all;
  for (std::size_t i = 0; i < t.used; ++i) {
    const WordEntry &e = t.entries[i];
    all[std::string(e.word, e.len)] += e.count;
  }
  return all;
}

class WordTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(word_table_init(&table_), 0); }
  void TearDown() override { word_table_free(&table_); }
  WordTable table_;
};

TEST_F(WordTableTest, CountsAddUpPerWord) {
  ASSERT_EQ(add(&table_, "alpha", 1), 0);
  ASSERT_EQ(add(&table_, "beta", 2), 0);
  ASSERT_EQ(add(&table_, "alpha", 5), 0);
  // "ab" and "bA" have the same djb2 hash: 97 * 33 + 98 == 98 * 33 + 65.
  ASSERT_EQ(hash_of("ab"), hash_of("bA"));
  ASSERT_EQ(add(&table_, "ab", 1), 0);
  ASSERT_EQ(add(&table_, "bA", 3), 0);
  const std::string longest(wordtable::kMaxWordBytes, 'w');
  ASSERT_EQ(add(&table_, longest, 7), 0);
  // Words equal in their first eight bytes, and one chunk apart.
  ASSERT_EQ(add(&table_, "abcdefghX", 1), 0);
  ASSERT_EQ(add(&table_, "abcdefghY", 2), 0);
  ASSERT_EQ(add(&table_, "abcdefgh", 4), 0);
  ASSERT_EQ(add(&table_, "abcdefghX", 8), 0);
  const std::map<std::string, std::uint64_t> want = {
      {"alpha", 6}, {"beta", 2},      {"ab", 1},        {"bA", 3},
      {longest, 7}, {"abcdefghX", 9}, {"abcdefghY", 2}, {"abcdefgh", 4}};
  EXPECT_EQ(contents(table_), want);
  EXPECT_EQ(table_.used, want.size());
  const WordEntry *e = find(table_, "bA");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 3u);
  EXPECT_EQ(e->hash, hash_of("bA"));
  EXPECT_EQ(find(table_, "gamma"), nullptr);
  // A word that is a prefix of a known one is a word of its own.
  EXPECT_EQ(find(table_, "alph"), nullptr);
  EXPECT_EQ(find(table_, "abcdefg"), nullptr);
}

TEST_F(WordTableTest, GrowsOverManyWordsAndKeepsEveryCount) {
  constexpr int kWords = 50000;  // past several doublings and arena blocks
  std::map<std::string, std::uint64_t> want;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kWords; ++i) {
      const std::string w =
          "w" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 200), 'x');
      ASSERT_EQ(add(&table_, w, static_cast<std::uint64_t>(i % 7 + 1)), 0) << w;
      want[w] += static_cast<std::uint64_t>(i % 7 + 1);
    }
  }
  EXPECT_EQ(table_.used, static_cast<std::size_t>(kWords));
  EXPECT_EQ(contents(table_), want);
  // Words keep their bytes and their hashes once the table has grown.
  for (std::size_t i = 0; i < table_.used; ++i) {
    const WordEntry &e = table_.entries[i];
    ASSERT_EQ(e.hash, routing::djb2(e.word, e.len));
  }
}

TEST_F(WordTableTest, FreedTableCanBeUsedAgain) {
  ASSERT_EQ(add(&table_, "alpha", 1), 0);
  word_table_free(&table_);
  EXPECT_EQ(table_.used, 0u);
  EXPECT_EQ(find(table_, "alpha"), nullptr);
  ASSERT_EQ(word_table_init(&table_), 0);
  ASSERT_EQ(add(&table_, "beta", 1), 0);
  EXPECT_EQ(contents(table_), (std::map<std::string, std::uint64_t>{{"beta", 1}}));
}

}  // namespace
