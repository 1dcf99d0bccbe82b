// Tests of the bound of a run's work files: the work-file bytes a piece of
// text proves, whatever the word rule; the check of inputs against the
// free space; and how sizes are shown.

#include "WorkSpace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::ScratchDir;

std::uint64_t at_least(const std::string &text, PieceEnds ends = {}) {
  return work_bytes_at_least(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                             ends);
}

// A whole input: its first and its last byte.
constexpr PieceEnds kWhole{true, true};

// The work-file bytes of a word of n ASCII letters (at most 253): its map
// record "word 1\n" in the map, a batch and the shuffle file.
std::uint64_t word_bytes(std::uint64_t n) { return 3 * (n + 3); }

TEST(WorkSpace, OnlyWordsAPieceHoldsWholeAreCountedForEveryWordRule) {
  const struct {
    const char *label;
    std::string text;
    PieceEnds ends;
    std::uint64_t bytes;
  } cases[] = {
      {"nothing", "", {}, 0},
      {"a letter cut at both ends", "a", {}, 0},
      {"a whole input of one letter", "a", kWhole, word_bytes(1)},
      {"a word cut at the piece's start", "Hello, world\n", {}, word_bytes(5)},
      {"a whole input of two words", "Hello, world\n", kWhole, 2 * word_bytes(5)},
      {"too few bytes before a word", " Hello, world\n", {}, word_bytes(5)},
      {"digits and marks only", "123 456 -- ...\n", kWhole, 0},
      {"a word cut by an apostrophe", "   don't  ", {}, word_bytes(3) + word_bytes(1)},
      // A Latin-1 or any other letter may join its neighbours, or take
      // them into a character: nothing next to it is proven.
      {"a Latin-1 letter inside a word", "na\xc3\xafve", kWhole, 0},
      {"a dash between words",
       "   abc\xe2\x80\x94"
       "def   ",
       {},
       0},
      // A lead byte takes the three bytes after it: " ab" is no word.
      {"a lead byte before a word", "xyz \xF0 ab cde ", kWhole, 2 * word_bytes(3)},
      {"a word cut at the piece's end", "   ab cd", {}, word_bytes(2)},
      {"no newline at the input's end", "one two", kWhole, 2 * word_bytes(3)},
      // Cut at 255 bytes in the map file, at 255 with its count in the
      // batch and shuffle files.
      {"a word longer than a record holds", std::string(300, 'x'), kWhole, 258 + 2 * 256},
  };
  for (const auto &c : cases) EXPECT_EQ(at_least(c.text, c.ends), c.bytes) << c.label;
}

// A large input whose words stand only in a few places proves no more
// than those words: it fits a disk that holds their work files, however
// large the rest of it (no letters) is.
TEST(WorkSpace, AnInputIsBoundByTheWordsItsSamplesHoldNotByItsSize) {
  constexpr off_t kSize = off_t{40} << 20;
  constexpr off_t kPiece = 16 * 1024;
  ScratchDir dir;
  const std::string path = dir.file("sparse.txt");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);  // NUL bytes: no letters
  std::string words;
  while (words.size() + 5 <= static_cast<std::size_t>(kPiece)) words += "word ";
  constexpr int kStretches = 4;  // at the start, the end, and a third and two thirds in
  for (int i = 0; i < kStretches; ++i) {
    const off_t at = i * ((kSize - kPiece) / (kStretches - 1));
    ASSERT_EQ(::pwrite(fd, words.data(), words.size(), at), static_cast<ssize_t>(words.size()));
  }
  ::close(fd);
  ChainInput in;
  in.name = path;
  in.regular = true;
  in.size = kSize;
  in.size_known = true;
  const std::uint64_t all_words = kStretches * (words.size() / 5) * word_bytes(4);
  WorkSpace space;
  EXPECT_TRUE(work_files_fit({in}, false, std::uint64_t{64} << 20, &space));
  EXPECT_TRUE(space.checked);
  EXPECT_GT(space.need, 0u);
  EXPECT_LE(space.need, all_words);
  EXPECT_FALSE(work_files_fit({in}, false, space.need - 1, &space));
  EXPECT_EQ(space.avail, space.need - 1);
  // Inputs of unknown size prove nothing.
  in.size_known = false;
  EXPECT_TRUE(work_files_fit({in}, false, 0, &space));
  EXPECT_EQ(space.need, 0u);
}

// An input of up to the sampling budget is read whole: its bound is the
// work files of every word it holds that no piece's end cuts.
TEST(WorkSpace, ASmallInputIsReadWhole) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "ab ";  // 300000 bytes: 18 pieces
  vmtest::write_file(dir.file("in.txt"), text);
  ChainInput in;
  in.name = dir.file("in.txt");
  in.regular = true;
  in.size = static_cast<off_t>(text.size());
  in.size_known = true;
  WorkSpace space;
  EXPECT_TRUE(work_files_fit({in, in}, false, std::uint64_t{1} << 30, &space));
  // Each piece's first word is cut (but the input's first), and so may be
  // its last: at most two words of each piece are lost.
  const std::uint64_t all = 2 * 100000 * word_bytes(2);
  EXPECT_LE(space.need, all);
  EXPECT_GE(space.need, all - 2 * 2 * 18 * word_bytes(2));
}

TEST(WorkSpace, SizesAreShownInTheirLargestWholeUnit) {
  EXPECT_EQ(shown_bytes(0), "0 KiB");
  EXPECT_EQ(shown_bytes(1), "1 KiB");
  EXPECT_EQ(shown_bytes(4 * 1024 * 1024), "4.0 MiB");
  EXPECT_EQ(shown_bytes(1536ULL * 1024 * 1024), "1.5 GiB");
}

}  // namespace
