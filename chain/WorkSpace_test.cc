// Tests of the estimate of a run's work files: the record bytes a piece of
// text gives at least, and how sizes are shown.

#include "WorkSpace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::uint64_t at_least(const std::string &text) {
  return map_bytes_at_least(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

TEST(WorkSpace, RecordBytesAreCountedLowForEveryWordRule) {
  const struct {
    const char *label;
    std::string text;
    std::uint64_t bytes;
  } cases[] = {
      {"nothing", "", 0},
      {"one letter", "a", 4},
      {"two words", "Hello, world\n", 16},
      {"digits and marks only", "123 456 -- ...\n", 0},
      {"a word cut by an apostrophe", "don't", 10},
      // "naïve" is one record of 9 bytes; only its ASCII letters count.
      {"a Latin-1 letter inside a word", "na\xc3\xafve", 7},
      // A dash is no letter: two records of 6 bytes; counted as one.
      {"a dash between words",
       "abc\xe2\x80\x94"
       "def",
       9},
      {"only bytes above ASCII", "\xe2\x80\x94 \xc3\xa9\xc3\xa9", 0},
      {"a word longer than a record holds", std::string(300, 'x'), 258},
      {"no newline at the end", "one two", 12},
  };
  for (const auto &c : cases) EXPECT_EQ(at_least(c.text), c.bytes) << c.label;
}

TEST(WorkSpace, SizesAreShownInTheirLargestWholeUnit) {
  EXPECT_EQ(shown_bytes(0), "0 KiB");
  EXPECT_EQ(shown_bytes(1), "1 KiB");
  EXPECT_EQ(shown_bytes(4 * 1024 * 1024), "4.0 MiB");
  EXPECT_EQ(shown_bytes(1536ULL * 1024 * 1024), "1.5 GiB");
}

}  // namespace
