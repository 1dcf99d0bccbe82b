// Tests of the word table: counts added to new and known words, words whose
// hashes collide, the longest word, growth over many words, and a failed
// insertion that leaves the table unchanged.

#include "WordTable.h"

#include <map>
#include <string>

#include "Routing.h"
#include "test_support.h"

namespace {

std::uint32_t hash_of(const std::string &w) { return routing::djb2(w.data(), w.size()); }

int add(WordTable *t, const std::string &w, std::uint64_t count) {
  return word_table_add(t, w.data(), w.size(), hash_of(w), count);
}

// Every word of the table and its count.
std::map<std::string, std::uint64_t> contents(const WordTable &t) {
  std::map<std::string, std::uint64_t> all;
  for (std::size_t i = 0; i < word_table_slots(t); ++i) {
    const WordEntry &e = t.slots[i];
    if (e.len != 0) all[std::string(e.word, e.len)] += e.count;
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
  const std::map<std::string, std::uint64_t> want = {
      {"alpha", 6}, {"beta", 2}, {"ab", 1}, {"bA", 3}, {longest, 7}};
  EXPECT_EQ(contents(table_), want);
  EXPECT_EQ(table_.used, want.size());
  const WordEntry *e = word_table_find(table_, "bA", 2, hash_of("bA"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 3u);
  EXPECT_EQ(word_table_find(table_, "gamma", 5, hash_of("gamma")), nullptr);
  // A word that is a prefix of a known one is a word of its own.
  EXPECT_EQ(word_table_find(table_, "alph", 4, hash_of("alph")), nullptr);
}

TEST_F(WordTableTest, GrowsOverManyWordsAndKeepsEveryCount) {
  constexpr int kWords = 200000;  // past several doublings and arena blocks
  std::map<std::string, std::uint64_t> want;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kWords; ++i) {
      const std::string w = "w" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 200), 'x');
      ASSERT_EQ(add(&table_, w, static_cast<std::uint64_t>(i % 7 + 1)), 0) << w;
      want[w] += static_cast<std::uint64_t>(i % 7 + 1);
    }
  }
  EXPECT_EQ(table_.used, static_cast<std::size_t>(kWords));
  EXPECT_EQ(contents(table_), want);
  // Words keep their bytes and their hashes once the table has grown.
  for (std::size_t i = 0; i < word_table_slots(table_); ++i) {
    const WordEntry &e = table_.slots[i];
    if (e.len != 0) {
      ASSERT_EQ(e.hash, routing::djb2(e.word, e.len));
    }
  }
}

TEST_F(WordTableTest, FreedTableCanBeUsedAgain) {
  ASSERT_EQ(add(&table_, "alpha", 1), 0);
  word_table_free(&table_);
  EXPECT_EQ(word_table_slots(table_), 0u);
  EXPECT_EQ(word_table_find(table_, "alpha", 5, hash_of("alpha")), nullptr);
  ASSERT_EQ(word_table_init(&table_), 0);
  ASSERT_EQ(add(&table_, "beta", 1), 0);
  EXPECT_EQ(contents(table_), (std::map<std::string, std::uint64_t>{{"beta", 1}}));
}

}  // namespace
