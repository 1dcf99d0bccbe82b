// Tests of hashcount, the benchmark's hand-tuned word count, run as the real
// program in a scratch directory: the words it takes, the order it prints
// them in, words that straddle a read block or an input, and its errors.

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::ScratchDir;

// Feeds hashcount small and generated inputs through files in a scratch directory and compares its
// output, errors and status with what is expected. Hand-written cases place words on the
// boundaries where the scan changes course: the 64-byte window, the read block and the 255-byte
// limit. A generated text is then checked against reference_counts, a plain byte-by-byte count,
// and a large vocabulary makes the hash table grow. The remaining tests cover several inputs,
// failures and standard input.
const std::string kProgram = vmtest::bin_path("hashcount");
// Must stay equal to kBlockBytes in hashcount.cc; otherwise the block cases below still pass but
// no longer put their words on a block boundary.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;  // hashcount's read size
constexpr std::size_t kMaxWord = 255;

TEST(HashcountWords, CountsLowerCasedAsciiLetterRuns) {
  // The padding sets the offsets. With kReadBlock - 2 blanks, "Ab" fills the end of the first
  // block and "cd" opens the second, so the word goes through the carry. With 60 blanks,
  // "AbcdEfgh" covers offsets 60 to 67, four letters on either side of the window's edge. The run
  // over two blocks fills the carry, and what remains is "x" and 254 times "q".
  static const struct {
    const char *label;
    std::string text;
    // The order is part of the result: higher counts first, then byte order, in which a word comes
    // before a longer one that it begins, as "q" does before 255 times "q".
    std::string want;
  } cases[] = {
      {"case folded", "The the THE cat\n", "the 3\ncat 1\n"},
      {"equal counts in byte order", "b a c a b c", "a 2\nb 2\nc 2\n"},
      {"digits and marks separate", "x1y-x_y'x", "x 3\ny 2\n"},
      {"non-ASCII bytes separate", "caf\xC3\xA9 cafe \xC3\x89t\xC3\xA9", "caf 1\ncafe 1\nt 1\n"},
      {"no letters", "12 -- ,.\n", ""},
      {"empty input", "", ""},
      {"no newline at the end", "end", "end 1\n"},
      {"a word of 255 letters whole", std::string(kMaxWord, 'q'),
       std::string(kMaxWord, 'q') + " 1\n"},
      {"letters past 255 dropped", std::string(kMaxWord, 'q') + "QQQ q",
       "q 1\n" + std::string(kMaxWord, 'q') + " 1\n"},
      {"a word across a read block", std::string(kReadBlock - 2, ' ') + "Abcd x", "abcd 1\nx 1\n"},
      {"a word across a 64-byte window", std::string(60, ' ') + "AbcdEfgh x", "abcdefgh 1\nx 1\n"},
      {"a word ending at a block's end", std::string(kReadBlock - 4, ' ') + "abcd efg",
       "abcd 1\nefg 1\n"},
      {"a word starting a block", std::string(kReadBlock, ' ') + "abcd", "abcd 1\n"},
      {"letters over two whole blocks", "x" + std::string(2 * kReadBlock, 'Q') + " y",
       "x" + std::string(kMaxWord - 1, 'q') + " 1\ny 1\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::write_file(dir.file("in.txt"), c.text);
    const vmtest::RunResult r = vmtest::run(kProgram, {"in.txt"}, dir.path());
    EXPECT_EQ(r.out, c.want) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.status, 0) << c.label;
  }
}

// The plain rule, byte by byte, for comparison.
std::string reference_counts(const std::string &text) {
  std::map<std::string, long long> counts;
  std::string word;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    // The test for 0x80 keeps out bytes that isalpha might accept in some locales.
    if (std::isalpha(c) != 0 && c < 0x80) {
      // Letters past the limit are dropped without ending the word, so the rest of a long run does
      // not start a second one.
      if (word.size() < kMaxWord) word += static_cast<char>(std::tolower(c));
    } else if (!word.empty()) {
      ++counts[word];
      word.clear();
    }
  }
  std::vector<std::pair<std::string, long long>> order(counts.begin(), counts.end());
  // The map hands over the words in byte order, and a stable sort by count alone keeps that order
  // among equal counts.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  std::string out;
  for (const auto &[w, n] : order) out += w + " " + std::to_string(n) + "\n";
  return out;
}

TEST(HashcountWords, RandomTextAsThePlainRuleCountsIt) {
  // Runs of letters and of other bytes of every length up to 300, so that
  // words meet the 64-byte windows, the read blocks and the 255-byte cut at
  // every offset.
  constexpr std::size_t kBytes = 3 * kReadBlock + 12345;
  constexpr int kMaxRun = 300;
  static const char kLetters[] = "abcdeABCDEzZ";
  // Includes '@', '[', '`' and '{', the direct neighbours of the ASCII letter ranges, where a
  // range check that is off by one would show.
  static const char kOthers[] = " \n.,0\x80\xC3\xFF@[`{";
  unsigned seed = 7;
  // A linear congruential generator with a fixed start, so the text is the same on each run. It
  // uses the upper bits, since the low bits of such a generator repeat after short periods.
  const auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::string text;
  while (text.size() < kBytes) {
    const bool letters = next(2) == 0;
    // About one run in eight has 1 to 300 bytes, the others 1 to 6. Neighbouring runs of the same
    // kind merge, so a word can be even longer.
    const unsigned run = 1 + (next(8) == 0 ? next(kMaxRun) : next(6));
    for (unsigned i = 0; i < run; ++i) {
      text += letters ? kLetters[next(sizeof kLetters - 1)] : kOthers[next(sizeof kOthers - 1)];
    }
  }
  ScratchDir dir;
  vmtest::write_file(dir.file("in.txt"), text);
  const vmtest::RunResult r = vmtest::run(kProgram, {"in.txt"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line that differs, rather than megabytes of both outputs.
  const std::vector<std::string> got = vmtest::lines_of(r.out);
  const std::vector<std::string> want = vmtest::lines_of(reference_counts(text));
  // mismatch is bounded by the shorter list, so it cannot read past the end of either one.
  const std::size_t n = std::min(got.size(), want.size());
  const std::size_t first = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + n, want.begin()).first - got.begin());
  if (first < n) {
    EXPECT_EQ(got[first], want[first]) << "line " << first + 1;
  }
  // Catches missing or extra lines at the end, which the comparison of the common part does not
  // see.
  EXPECT_EQ(got.size(), want.size());
}

// The table doubles once more than half its slots are taken, so it goes from 4096 slots to 524288
// here, and each doubling has to place the earlier words anew.
TEST(HashcountWords, ManyDistinctWordsSurviveTheTableGrowing) {
  ScratchDir dir;
  std::string text, want;
  constexpr int kWords = 200000;  // past the first table's 65536 slots
  for (int i = 0; i < kWords; ++i) {
    std::string w;
    // Writes i in base 26, lowest digit first: 0 gives "a", 27 gives "bb". The last letter is a
    // nonzero digit except for 0 itself, so no two numbers share a word.
    for (int n = i; n > 0 || w.empty(); n /= 26) w += static_cast<char>('a' + n % 26);
    // The first copy inserts the word and the second must find it again, even right after a
    // doubling.
    text += w + " " + w + "\n";
  }
  vmtest::write_file(dir.file("in.txt"), text);
  const vmtest::RunResult r = vmtest::run(kProgram, {"in.txt"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = vmtest::lines_of(r.out);
  // A word that was lost or entered twice would change the number of lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWords));
  for (const std::string &line : lines) {
    ASSERT_EQ(line.substr(line.find(' ')), " 2") << line;
  }
}

TEST(HashcountInputs, WordsNeverContinueIntoTheNextInput) {
  ScratchDir dir;
  // No newline at the end, so the word is still in the carry when the input ends; if it were kept,
  // the next file would begin with "abcd".
  vmtest::write_file(dir.file("a.txt"), "ab");
  vmtest::write_file(dir.file("b.txt"), "cd ab");
  const vmtest::RunResult r = vmtest::run(kProgram, {"a.txt", "b.txt"}, dir.path());
  EXPECT_EQ(r.out, "ab 2\ncd 1\n");
  EXPECT_EQ(r.status, 0);
}

// The counts are printed after all inputs have succeeded, so in.txt, read in full before
// missing.txt fails, leaves no output. A directory can be opened for reading and fails at the
// first read, hence "cannot read". Options are checked before any input is opened and give status
// 2.
TEST(HashcountInputs, ErrorsNameTheStepAndPrintNoCounts) {
  static const struct {
    const char *label;
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {"missing input",
       {"in.txt", "missing.txt"},
       "hashcount: cannot open missing.txt: No such file or directory\n",
       1},
      {"directory input", {"sub"}, "hashcount: cannot read sub: Is a directory\n", 1},
      {"unknown option",
       {"-x", "in.txt"},
       "hashcount: unknown option '-x'\nUsage: hashcount [FILE...]\n",
       2},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::write_file(dir.file("in.txt"), "word\n");
    vmtest::make_dir(dir.file("sub"));
    const vmtest::RunResult r = vmtest::run(kProgram, c.args, dir.path());
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
  }
}

// Without arguments the program reads standard input, and an empty one is a success with no
// output.
TEST(HashcountInputs, StandardInputWithoutArguments) {
  ScratchDir dir;
  const vmtest::RunResult r = vmtest::run(kProgram, {}, dir.path());  // stdin: /dev/null
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
