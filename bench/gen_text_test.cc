// Tests of gen_text, the writer of the benchmarks' generated texts, run as
// the real program in a scratch directory: the same seed gives the same
// bytes, the counts and numbers it reports are those of the text it wrote,
// the shape of the distinct-heavy text, and its errors.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::ScratchDir;

const std::string kProgram = vmtest::bin_path("gen_text");
constexpr unsigned char kLatin1Lead = 0xC3;  // lead byte of U+00C0..U+00FF
constexpr unsigned char kFirstCapital = 0x80;
// Second UTF-8 bytes 0x80 to 0x9E hold the capitals U+00C0 to U+00DE. 0x9F is ß, which has no
// capital in this block and must stay as it is.
constexpr unsigned char kLastCapital = 0x9E;
constexpr unsigned char kTimesSign = 0x97;  // U+00D7, no letter
// One bit serves both alphabets: 'A' 0x41 becomes 0x61, and the second byte of É, 0x89, becomes
// 0xA9, that of é.
constexpr unsigned char kCaseBit = 0x20;
// These four limits repeat the constants of gen_text.cc, so a change of the text's shape there has
// to be made here too.
constexpr int kMinLength = 5;
constexpr int kMaxLength = 24;
constexpr std::size_t kMinWordsPerLine = 24;
constexpr std::size_t kMaxWordsPerLine = 48;

// The two kinds of text, by the options that choose them.
struct Mode {
  const char *label;
  std::vector<std::string> options;
};
// Tests pick the plain distinct-heavy mode as kModes[1], so the order of the entries matters.
const Mode kModes[] = {{"latin1", {}},
                       {"distinct", {"--distinct"}},
                       {"distinct, 300 strings", {"--distinct", "--vocabulary=300"}}};

// The options go before the positional arguments, because gen_text stops looking for options at
// the first argument that does not begin with two dashes.
std::vector<std::string> args_of(const Mode &mode, const std::string &seed,
                                 const std::string &bytes) {
  std::vector<std::string> args = mode.options;
  for (const std::string &a : {seed, bytes, std::string("text.txt"), std::string("counts.txt")}) {
    args.push_back(a);
  }
  return args;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The words of text as the chain's latin1 rule takes them (runs of ASCII
// letters and U+00C0..U+00FF), lower-cased, counted.
vmtest::Counts reference_counts(const std::string &text) {
  vmtest::Counts counts;
  std::string word;
  // The loop runs one step past the end and reads a blank there, so a word that ends the text is
  // still counted. For "ab" the step i = 2 stores it; an empty text takes one step and stores
  // nothing.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    if (is_ascii_letter(c)) {
      word += static_cast<char>(c | kCaseBit);
    } else if (c == kLatin1Lead && i + 1 < text.size() &&
               is_continuation(static_cast<unsigned char>(text[i + 1]))) {
      // Both bytes of the letter are consumed here, or the continuation byte would be seen by the
      // next step as a separator and cut the word.
      unsigned char next = static_cast<unsigned char>(text[++i]);
      // The multiplication sign sits among the capitals but is left alone: setting the bit would
      // turn 0x97 into 0xB7, the division sign.
      if (next >= kFirstCapital && next <= kLastCapital && next != kTimesSign) next |= kCaseBit;
      word += static_cast<char>(c);
      word += static_cast<char>(next);
    } else if (!word.empty()) {
      // Only a non-empty word is stored, so a run of separators such as " (1) " ends one word and
      // adds no empty ones.
      ++counts[word];
      word.clear();
    }
  }
  return counts;
}

// Builds the counts file as gen_text should have written it, one "word count" line each. The texts
// can only match if Counts iterates in byte order of the words, the order gen_text sorts them in.
std::string counts_text(const vmtest::Counts &counts) {
  std::string out;
  for (const auto &[word, n] : counts) out += word + " " + std::to_string(n) + "\n";
  return out;
}

long long total_of(const vmtest::Counts &counts) {
  long long total = 0;
  for (const auto &entry : counts) total += entry.second;
  return total;
}

TEST(GenTextTexts, TheSameSeedGivesTheSameBytes) {
  for (const Mode &mode : kModes) {
    std::string first[2], again[2], other;
    ScratchDir dir;
    // The two arrays decay to pointers in the braced list, so out[0] and out[1] fill first and
    // again themselves, not copies.
    for (std::string *out : {first, again}) {
      const vmtest::RunResult r = vmtest::run(kProgram, args_of(mode, "7", "200000"), dir.path());
      ASSERT_EQ(r.status, 0) << mode.label << ": " << r.err;
      // Both runs use the same directory and the second empties and rewrites the files, so the
      // contents are read before the next run starts.
      out[0] = vmtest::read_file(dir.file("text.txt"));
      out[1] = vmtest::read_file(dir.file("counts.txt"));
    }
    EXPECT_EQ(vmtest::first_difference(first[0], again[0]), std::string::npos) << mode.label;
    EXPECT_EQ(vmtest::first_difference(first[1], again[1]), std::string::npos) << mode.label;
    ASSERT_EQ(vmtest::run(kProgram, args_of(mode, "8", "200000"), dir.path()).status, 0);
    other = vmtest::read_file(dir.file("text.txt"));
    EXPECT_NE(vmtest::first_difference(first[0], other), std::string::npos)
        << mode.label << ": another seed, the same text";
  }
}

TEST(GenTextTexts, TheCountsAndNumbersAreThoseOfTheText) {
  // From no word at all to some thousands of lines.
  for (const Mode &mode : kModes) {
    // With 0 bytes the Latin-1 text is a lone newline and the distinct-heavy one an empty file.
    // Without --vocabulary, 1 and 30 bytes both give a vocabulary of one string (1 / 30 = 0 is
    // raised to 1) and 100 bytes give three.
    for (const char *bytes : {"0", "1", "30", "100", "300000"}) {
      const std::string label = std::string(mode.label) + ", " + bytes + " bytes";
      ScratchDir dir;
      const vmtest::RunResult r = vmtest::run(kProgram, args_of(mode, "42", bytes), dir.path());
      ASSERT_EQ(r.status, 0) << label << ": " << r.err;
      const std::string text = vmtest::read_file(dir.file("text.txt"));
      // The expected counts are taken from the written text alone, so they check the generator's
      // own tallies instead of repeating them. They also require that a string held twice by the
      // vocabulary ends up as one line.
      const vmtest::Counts want = reference_counts(text);
      const std::string got = vmtest::read_file(dir.file("counts.txt"));
      const std::string want_text = counts_text(want);
      EXPECT_EQ(vmtest::first_difference(got, want_text), std::string::npos)
          << label << ": counts file " << got.size() << " bytes, the text's " << want_text.size();
      EXPECT_EQ(r.out, "text.txt: " + std::to_string(text.size()) + " bytes, " +
                           std::to_string(total_of(want)) + " words, " +
                           std::to_string(want.size()) + " distinct words\n")
          << label;
      EXPECT_EQ(r.err, "") << label;
      // BYTES is a lower bound: the generator adds whole words until it is reached, so the text
      // may run past it by part of a word and its separator.
      EXPECT_GE(text.size(), std::stoull(bytes)) << label;
    }
  }
}

TEST(GenTextDistinct, AVocabularyBoundsTheDistinctWords) {
  std::size_t distinct[2] = {};
  for (const int k : {0, 1}) {
    ScratchDir dir;
    std::vector<std::string> args = {"--distinct", "3", "300000", "text.txt", "counts.txt"};
    // Seed and size stay the same in both runs, so only the vocabulary differs: 300000 / 30 =
    // 10000 strings by default against 300 here.
    if (k == 1) args.insert(args.begin() + 1, "--vocabulary=300");
    const vmtest::RunResult r = vmtest::run(kProgram, args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    distinct[k] = reference_counts(vmtest::read_file(dir.file("text.txt"))).size();
  }
  // At most 300, not exactly: rare ranks may not be drawn, and two strings of the vocabulary may
  // be equal.
  EXPECT_LE(distinct[1], 300u);
  EXPECT_GT(distinct[1], 200u);  // most strings of a Zipf law over 300 ranks occur
  EXPECT_GT(distinct[0], 1000u);
}

TEST(GenTextDistinct, WordsLinesAndCapitalsHaveTheirShape) {
  ScratchDir dir;
  const vmtest::RunResult r =
      vmtest::run(kProgram, args_of(kModes[1], "42", "2000000"), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = vmtest::read_file(dir.file("text.txt"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = vmtest::lines_of(text);
  long long words = 0, capitalised = 0;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const std::string &line = lines[l];
    std::size_t in_line = 0;
    // Splits at single blanks. For "hello world" the words end at 5 and 11, then at = 12 passes
    // the size and the loop stops. A doubled or trailing blank yields an empty word, which the
    // length check below rejects.
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      const std::string w = line.substr(at, end - at);
      ASSERT_GE(w.size(), static_cast<std::size_t>(kMinLength))
          << "line " << l + 1 << ": '" << w << "'";
      ASSERT_LE(w.size(), static_cast<std::size_t>(kMaxLength))
          << "line " << l + 1 << ": '" << w << "'";
      for (std::size_t i = 0; i < w.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(w[i]);
        ASSERT_TRUE(i == 0 ? is_ascii_letter(c) : (c >= 'a' && c <= 'z'))
            << "line " << l + 1 << ": '" << w << "'";
      }
      capitalised += w[0] >= 'A' && w[0] <= 'Z' ? 1 : 0;
      ++words;
      ++in_line;
      at = end + 1;
    }
    ASSERT_LE(in_line, kMaxWordsPerLine) << "line " << l + 1;
    // The last line may be short, since the text stops as soon as it has its bytes, wherever the
    // line stands.
    if (l + 1 < lines.size()) {
      ASSERT_GE(in_line, kMinWordsPerLine) << "line " << l + 1;
    }
  }
  // One word in ten capitalised.
  EXPECT_GT(capitalised * 100, words * 9);
  EXPECT_LT(capitalised * 100, words * 11);
  // The lengths of the distinct words follow a Zipf law over 5 to 24
  // letters: every length occurs, a length of 5 takes 1 / H(20) = 27.8% of
  // them and a length of 6 half as many.
  const vmtest::Counts counts = reference_counts(text);
  // Lengths are tallied per distinct word, not per occurrence: a few top ranks make up much of the
  // text, and their chance lengths would hide the law. Bytes equal letters here because this text
  // is ASCII.
  std::map<std::size_t, long long> by_length;
  for (const auto &entry : counts) ++by_length[entry.first.size()];
  // This check has to precede the lookups below, because operator[] would insert a missing length
  // with a zero count and make the size look complete.
  EXPECT_EQ(by_length.size(), static_cast<std::size_t>(kMaxLength - kMinLength + 1));
  const double distinct = static_cast<double>(counts.size());
  EXPECT_NEAR(static_cast<double>(by_length[kMinLength]) / distinct, 0.278, 0.02);
  EXPECT_NEAR(static_cast<double>(by_length[kMinLength + 1]) / distinct, 0.139, 0.02);
  // Distinct-heavy: at every size more than one word in ten is a new one.
  EXPECT_GT(distinct * 10, static_cast<double>(words));
}

TEST(GenTextCommandLine, BadArgumentsAreRefusedBeforeAnyFile) {
  const std::string usage =
      "Usage: gen_text [--distinct [--vocabulary=N]] SEED BYTES TEXT_FILE COUNTS_FILE\n";
  const std::string counts = "expected SEED, BYTES, TEXT_FILE and COUNTS_FILE\n";
  // Each case has a single fault, as gen_text reports the first it meets. "-1" as the first
  // argument is taken for an option, but after --distinct it reaches the number check. The seed
  // case is 2^64, which overflows the conversion; the BYTES case is 2^63, which converts but
  // exceeds LLONG_MAX.
  static const struct {
    const char *label;
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {"no arguments", {}, counts},
      {"three arguments", {"1", "10", "text.txt"}, counts},
      {"five arguments", {"1", "10", "text.txt", "counts.txt", "more"}, counts},
      {"the option alone", {"--distinct"}, counts},
      {"a vocabulary without --distinct",
       {"--vocabulary=10", "1", "10", "text.txt", "counts.txt"},
       "--vocabulary is the vocabulary of the distinct-heavy text: give --distinct too\n"},
      {"an empty vocabulary",
       {"--distinct", "--vocabulary=0", "1", "10", "text.txt", "counts.txt"},
       "--vocabulary takes a number of strings, not '0'\n"},
      {"a vocabulary that is no number",
       {"--distinct", "--vocabulary=1e6", "1", "10", "text.txt", "counts.txt"},
       "--vocabulary takes a number of strings, not '1e6'\n"},
      {"unknown option",
       {"--large", "1", "10", "text.txt", "counts.txt"},
       "unknown option '--large'\n"},
      {"seed not a number",
       {"x7", "10", "text.txt", "counts.txt"},
       "SEED must be a number, not 'x7'\n"},
      {"negative seed",
       {"--distinct", "-1", "10", "text.txt", "counts.txt"},
       "SEED must be a number, not '-1'\n"},
      {"negative seed first", {"-1", "10", "text.txt", "counts.txt"}, "unknown option '-1'\n"},
      {"seed past 64 bits",
       {"18446744073709551616", "10", "text.txt", "counts.txt"},
       "SEED must be a number, not '18446744073709551616'\n"},
      {"bytes with a unit",
       {"1", "12k", "text.txt", "counts.txt"},
       "BYTES must be a number of bytes, not '12k'\n"},
      {"empty bytes",
       {"--distinct", "1", "", "text.txt", "counts.txt"},
       "BYTES must be a number of bytes, not ''\n"},
      {"bytes past a long long",
       {"1", "9223372036854775808", "text.txt", "counts.txt"},
       "BYTES must be a number of bytes, not '9223372036854775808'\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    const vmtest::RunResult r = vmtest::run(kProgram, c.args, dir.path());
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_EQ(r.err, "gen_text: " + c.problem + usage) << c.label;
    EXPECT_EQ(r.status, 2) << c.label;
    // The command line is checked in full before either output is opened, so a refused call leaves
    // the directory empty.
    EXPECT_TRUE(vmtest::files_in(dir.path()).empty()) << c.label;
  }
}

TEST(GenTextCommandLine, WriteFailuresNameTheStep) {
  // /dev/full opens normally and fails on writing. The 100000 bytes of text overflow the 64 KiB
  // buffer, so that error arises midway and is kept until the files are closed; a counts file
  // smaller than the buffer fails only at the closing flush.
  static const struct {
    const char *label;
    std::string text;
    std::string counts;
    std::string err;
  } cases[] = {
      {"text in a missing directory", "none/text.txt", "counts.txt",
       "gen_text: cannot create none/text.txt: No such file or directory\n"},
      {"counts in a missing directory", "text.txt", "none/counts.txt",
       "gen_text: cannot create none/counts.txt: No such file or directory\n"},
      {"text on a full device", "/dev/full", "counts.txt",
       "gen_text: cannot write /dev/full: No space left on device\n"},
      {"counts on a full device", "text.txt", "/dev/full",
       "gen_text: cannot write /dev/full: No space left on device\n"},
  };
  for (const Mode &mode : kModes) {
    for (const auto &c : cases) {
      const std::string label = std::string(mode.label) + ": " + c.label;
      ScratchDir dir;
      std::vector<std::string> args = mode.options;
      for (const std::string &a : {std::string("3"), std::string("100000"), c.text, c.counts}) {
        args.push_back(a);
      }
      const vmtest::RunResult r = vmtest::run(kProgram, args, dir.path());
      // The summary line is printed only after both files have closed without error, so a failed
      // run must leave standard output empty.
      EXPECT_EQ(r.out, "") << label;
      EXPECT_EQ(r.err, c.err) << label;
      EXPECT_EQ(r.status, 1) << label;
    }
  }
}

TEST(GenTextCommandLine, AVocabularyPastMemoryIsRefused) {
  // The distinct-heavy text's vocabulary grows with the text: the largest
  // texts would need more memory than there is, and are refused before
  // any file is made.
  ScratchDir dir;
  // 9223372036854775807 / 30 is about 3.1e17 strings, at up to 56 bytes each some 1.7e19 bytes of
  // memory. The mode with 300 strings would not do here: its vocabulary fits, and the program
  // would start writing the text.
  const vmtest::RunResult r =
      vmtest::run(kProgram, args_of(kModes[1], "1", "9223372036854775807"), dir.path());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "gen_text: a distinct-heavy text of 9223372036854775807 bytes needs more memory than "
            "there is\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(vmtest::files_in(dir.path()).empty());
}

}  // namespace
