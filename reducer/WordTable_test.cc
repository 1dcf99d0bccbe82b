// Tests of the word table: counts added to new and known words, words of
// one djb2 hash, words that differ past their first chunk, the longest
// word, growth over many words, a freed table used again, the words of map
// records, and a scan into a table of bounded size.

#include "WordTable.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Routing.h"
#include "WordScan.h"
#include "test_support.h"

namespace {

std::uint32_t hash_of(const std::string &w) { return routing::djb2(w.data(), w.size()); }

int add(WordTable *t, const std::string &w, std::uint64_t count) {
  return word_table_add(t, w.data(), w.size(), count);
}

// The entry of w, when t holds it.
std::optional<WordEntry> find(const WordTable &t, const std::string &w) {
  WordEntry e;
  if (!word_table_find(t, w.data(), w.size(), &e)) return std::nullopt;
  return e;
}

// Every word of the table and its count.
std::map<std::string, std::uint64_t> contents(const WordTable &t) {
  std::map<std::string, std::uint64_t> all;
  for (std::size_t i = 0; i < t.used; ++i) {
    const WordEntry e = word_table_entry(t, i);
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
  // Words equal in their first sixteen bytes (a slot's key), of 16 bytes
  // and longer.
  ASSERT_EQ(add(&table_, "abcdefghijklmnop", 1), 0);
  ASSERT_EQ(add(&table_, "abcdefghijklmnopX", 2), 0);
  ASSERT_EQ(add(&table_, "abcdefghijklmnopY", 3), 0);
  ASSERT_EQ(add(&table_, "abcdefghijklmnopXabcdefghijklmnop", 4), 0);
  ASSERT_EQ(add(&table_, "abcdefghijklmnopX", 5), 0);
  // Words equal in their first eight bytes, and one chunk apart.
  ASSERT_EQ(add(&table_, "abcdefghX", 1), 0);
  ASSERT_EQ(add(&table_, "abcdefghY", 2), 0);
  ASSERT_EQ(add(&table_, "abcdefgh", 4), 0);
  ASSERT_EQ(add(&table_, "abcdefghX", 8), 0);
  const std::map<std::string, std::uint64_t> want = {{"alpha", 6},
                                                     {"beta", 2},
                                                     {"ab", 1},
                                                     {"bA", 3},
                                                     {longest, 7},
                                                     {"abcdefghijklmnop", 1},
                                                     {"abcdefghijklmnopX", 7},
                                                     {"abcdefghijklmnopY", 3},
                                                     {"abcdefghijklmnopXabcdefghijklmnop", 4},
                                                     {"abcdefghX", 9},
                                                     {"abcdefghY", 2},
                                                     {"abcdefgh", 4}};
  EXPECT_EQ(contents(table_), want);
  EXPECT_EQ(table_.used, want.size());
  const std::optional<WordEntry> e = find(table_, "bA");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->count, 3u);
  EXPECT_EQ(e->hash, hash_of("bA"));
  EXPECT_FALSE(find(table_, "gamma").has_value());
  // A word that is a prefix of a known one is a word of its own.
  EXPECT_FALSE(find(table_, "alph").has_value());
  EXPECT_FALSE(find(table_, "abcdefg").has_value());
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
    const WordEntry e = word_table_entry(table_, i);
    ASSERT_EQ(e.hash, routing::djb2(e.word, e.len));
  }
}

// A table made for a number of words, from none to more than memory could
// hold, holds every word and its count, in the order they came, past that
// number too.
TEST(WordTableSized, ATableMadeForSomeWordsHoldsThemAndMore) {
  constexpr std::size_t kSizes[] = {0, 1, 3000, std::size_t{1} << 20, SIZE_MAX};
  for (const std::size_t words : kSizes) {
    WordTable t;
    ASSERT_EQ(word_table_init_for(&t, words), 0) << words;
    std::vector<std::string> order;
    for (int i = 0; i < 20000; ++i) {
      order.push_back("v" + std::to_string(i));
      ASSERT_EQ(add(&t, order.back(), 2), 0) << words;
      ASSERT_EQ(add(&t, order.back(), 1), 0) << words;
    }
    ASSERT_EQ(t.used, order.size()) << words;
    for (std::size_t i = 0; i < t.used; ++i) {
      const WordEntry e = word_table_entry(t, i);
      ASSERT_EQ(std::string(e.word, e.len), order[i]) << words;
      ASSERT_EQ(e.count, 3U) << words;
    }
    word_table_free(&t);
  }
}

TEST_F(WordTableTest, AClearedTableHoldsNoWordOfBeforeOnceItHasGrown) {
  constexpr int kWords = 20000;  // past several doublings of the slots
  for (int i = 0; i < kWords; ++i) {
    ASSERT_EQ(add(&table_, "w" + std::to_string(i), 1), 0);
  }
  word_table_clear(&table_);
  EXPECT_EQ(table_.used, 0u);
  for (const std::string w : {"w0", "w1", "w19999", "w12345"}) {
    EXPECT_FALSE(find(table_, w).has_value()) << w;
  }
  // The words of the next piece, some of them words of before.
  ASSERT_EQ(add(&table_, "w7", 2), 0);
  ASSERT_EQ(add(&table_, "fresh", 1), 0);
  ASSERT_EQ(add(&table_, "w7", 1), 0);
  EXPECT_EQ(contents(table_), (std::map<std::string, std::uint64_t>{{"w7", 3}, {"fresh", 1}}));
  EXPECT_EQ(std::string(word_table_entry(table_, 0).word, 2), "w7");
}

TEST_F(WordTableTest, FreedTableCanBeUsedAgain) {
  ASSERT_EQ(add(&table_, "alpha", 1), 0);
  word_table_free(&table_);
  EXPECT_EQ(table_.used, 0u);
  EXPECT_FALSE(find(table_, "alpha").has_value());
  ASSERT_EQ(word_table_init(&table_), 0);
  ASSERT_EQ(add(&table_, "beta", 1), 0);
  EXPECT_EQ(contents(table_), (std::map<std::string, std::uint64_t>{{"beta", 1}}));
}

TEST_F(WordTableTest, TakesTheWordsOfMapRecordsInTheirOrder) {
  const std::string longest(wordtable::kMaxWordBytes, 'w');
  const std::string records = "b 1\na 1\n" + longest + " 1\nb 1\n";
  ASSERT_EQ(word_table_add_records(&table_, records.data(), records.size()), 0);
  ASSERT_EQ(table_.used, 3u);
  EXPECT_EQ(std::string(word_table_entry(table_, 0).word, word_table_entry(table_, 0).len), "b");
  EXPECT_EQ(std::string(word_table_entry(table_, 1).word, word_table_entry(table_, 1).len), "a");
  EXPECT_EQ(contents(table_),
            (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 2}, {longest, 1}}));
  EXPECT_EQ(find(table_, "b")->hash, hash_of("b"));
  ASSERT_EQ(word_table_add_records(&table_, "", 0), 0);
  EXPECT_EQ(table_.used, 3u);
}

// The tables a bounded scan writes out, in order, each as its words in the
// order they came and their counts.
using Spilled = std::vector<std::vector<std::pair<std::string, std::uint64_t>>>;

void keep_spill(void *arg, WordTable *t) {
  auto *const out = static_cast<Spilled *>(arg);
  out->emplace_back();
  for (std::size_t i = 0; i < t->used; ++i) {
    const WordEntry e = word_table_entry(*t, i);
    out->back().emplace_back(std::string(e.word, e.len), e.count);
  }
  word_table_clear(t);
}

TEST_F(WordTableTest, ABoundedScanWritesTheTableOutAtItsBoundAndGoesOn) {
  ScanTables tables;
  build_scan_tables(&tables);
  const CountRules rules = count_rules(tables);
  Spilled spilled;
  const TableBound bound{3, keep_spill, &spilled};
  const std::string text = "a b A c a b d a";
  // In two blocks, the first one ending on "c", which the second ends.
  MapScanner s;
  map_scan_begin(&s, &tables);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  const auto *const data = reinterpret_cast<const unsigned char *>(text.data());
  ASSERT_EQ(count_scan(&s, rules, data, 7, false, &table_, &first, &bound), 0);
  ASSERT_EQ(count_scan(&s, rules, data + 7, text.size() - 7, true, &table_, &second, &bound), 0);
  EXPECT_EQ(first + second, 8u);
  const Spilled want = {{{"a", 2}, {"b", 1}, {"c", 1}}, {{"a", 1}, {"b", 1}, {"d", 1}}};
  EXPECT_EQ(spilled, want);
  EXPECT_EQ(contents(table_), (std::map<std::string, std::uint64_t>{{"a", 1}}));
}

}  // namespace
