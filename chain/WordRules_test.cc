// End-to-end tests of VerbamillChain's word rules (--letters=latin1|unicode)
// with the real program in fresh scratch directories: the map records of
// each script and of the edge cases (marks, letters beyond the BMP,
// ill-formed bytes, lower cases of another length, the 255-byte cut), the
// threaded scan against the one-thread scan, the refusal of the unicode
// rule outside UTF-8 locales, counts of real Russian, Polish and Czech text
// against a count written here, and the --top table's columns.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "WorkFiles.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");

constexpr const char kUtf8Locale[] = "en_US.UTF-8";
constexpr const char kTurkishLocale[] = "tr_TR.UTF-8";
constexpr const char kUnicode[] = "--letters=unicode";
constexpr const char kLatin1[] = "--letters=latin1";
constexpr const char *kTmp = workfiles::kTmpDirName;
constexpr const char kResultDir[] = "Result";
constexpr const char *kResult = workfiles::kDefaultResultFile + 2;  // no "./"
constexpr const char *kMapFile = workfiles::kSingleMapFile + 2;
constexpr std::size_t kMaxWord = workfiles::kMaxWordBytes;
constexpr int kUsageStatus = 2;

using vmtest::Counts;

std::vector<std::string> env_for(const char *locale) {
  return {std::string("LC_ALL=") + locale, "NO_COLOR="};
}

// The map records of words, in order.
std::string records(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) out += w + workfiles::kMapRecordSuffix;
  return out;
}

std::string repeat(const std::string &s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Up to a few words whose counts differ between want and got, for a
// message that stays short when whole texts differ; "" when they agree.
std::string count_differences(const Counts &want, const Counts &got) {
  constexpr int kShown = 8;
  std::string out;
  int shown = 0;
  std::size_t differing = 0;
  const auto note = [&](const std::string &word, long long w, long long g) {
    ++differing;
    if (shown++ < kShown) {
      out += "'" + word + "': want " + std::to_string(w) + ", got " + std::to_string(g) + "; ";
    }
  };
  for (const auto &[word, n] : want) {
    const auto it = got.find(word);
    const long long g = it == got.end() ? 0 : it->second;
    if (g != n) note(word, n, g);
  }
  for (const auto &[word, n] : got) {
    if (want.count(word) == 0) note(word, 0, n);
  }
  if (differing == 0) return "";
  return std::to_string(differing) + " words differ: " + out;
}

// ---------------------------------------------------------------------------
// Records of each script and case.

// Code points as UTF-8, for inputs and expectations that read as text.
const std::string kDvorak = "Dvo\u0159\u00E1k";               // Dvořák
const std::string kLodz = "\u0141\u00F3d\u017A";              // Łódź
const std::string kSofos = "\u03A3\u039F\u03A6\u039F\u03A3";  // ΣΟΦΟΣ
const std::string kCapitalA = "\u023A";                       // Ⱥ, 2 bytes
const std::string kSmallA = "\u2C65";                         // ⱥ, 3 bytes
const std::string kAcute = "\u0301";                          // combining acute accent
const std::string kBoldA = "\U0001D400";                      // 𝐀, 4 bytes, no lower case
const std::string kDeseretI = "\U00010400";                   // 𐐀, lower case U+10428
const std::string kDeseretSmallI = "\U00010428";

struct RuleCase {
  const char *label;
  const char *locale;
  const char *rule;
  std::string input;
  std::vector<std::string> words;  // the map records, in order
};

// Runs each case with one thread and with four, and expects its records.
void expect_records(const std::vector<RuleCase> &cases) {
  for (const RuleCase &c : cases) {
    for (const char *threads : {"1", "4"}) {
      const std::string label = std::string(c.label) + " (" + c.rule + ", -j " + threads + ")";
      ScratchDir dir;
      write_file(dir.file("in"), c.input);
      const RunResult r = vmtest::run(kChain, {"-q", "--no-combine", "-j", threads, c.rule, "in"},
                                      dir.path(), env_for(c.locale));
      EXPECT_EQ(r.status, 0) << label << ": " << r.err;
      EXPECT_EQ(r.err, "") << label;
      EXPECT_EQ(read_file(dir.file(kMapFile)), records(c.words)) << label;
    }
  }
}

// A table of cases, one entry a line.
const std::vector<RuleCase> &rule_cases() {  // NOLINT(readability-function-size)
  static const std::vector<RuleCase> cases = {
      // Latin Extended letters: words of their own under unicode; under
      // latin1 only U+00C0..U+00FF are letters besides ASCII.
      {"Latin Extended",
       kUtf8Locale,
       kUnicode,
       kDvorak + " " + kLodz + " Erd\u0151s\n",
       {"dvo\u0159\u00E1k", "\u0142\u00F3d\u017A", "erd\u0151s"}},
      {"Latin Extended, latin1",
       kUtf8Locale,
       kLatin1,
       kDvorak + " " + kLodz + " Erd\u0151s\n",
       {"dvo", "\u00E1k", "\u00F3d", "erd", "s"}},
      // towlower is context-free: a capital sigma becomes sigma even at the
      // end of a word, and a final sigma stays.
      {"Greek",
       kUtf8Locale,
       kUnicode,
       kSofos + " \u03C3\u03BF\u03C6\u03CC\u03C2 \u039B\u038C\u0393\u039F\u03A3\n",
       {"\u03C3\u03BF\u03C6\u03BF\u03C3", "\u03C3\u03BF\u03C6\u03CC\u03C2",
        "\u03BB\u03CC\u03B3\u03BF\u03C3"}},
      {"Cyrillic",
       kUtf8Locale,
       kUnicode,
       "\u041C\u043E\u0441\u043A\u0432\u0430, \u041C\u041E\u0421\u041A\u0412\u0410! \u0401\u0436\n",
       {"\u043C\u043E\u0441\u043A\u0432\u0430", "\u043C\u043E\u0441\u043A\u0432\u0430",
        "\u0451\u0436"}},
      {"Hebrew",
       kUtf8Locale,
       kUnicode,
       "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD.\n",
       {"\u05E9\u05DC\u05D5\u05DD", "\u05E2\u05D5\u05DC\u05DD"}},
      {"Arabic",
       kUtf8Locale,
       kUnicode,
       "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645\u061F\n",
       {"\u0645\u0631\u062D\u0628\u0627", "\u0628\u0627\u0644\u0639\u0627\u0644\u0645"}},
      {"CJK ideographs",
       kUtf8Locale,
       kUnicode,
       "\u65E5\u672C\u8A9E\u3001\u4E2D\u6587\u3002\n",
       {"\u65E5\u672C\u8A9E", "\u4E2D\u6587"}},
      {"Hangul",
       kUtf8Locale,
       kUnicode,
       "\uD55C\uAD6D\uC5B4 \uC548\uB155\n",
       {"\uD55C\uAD6D\uC5B4", "\uC548\uB155"}},
      {"CJK and Cyrillic, latin1",
       kUtf8Locale,
       kLatin1,
       "\u65E5\u672C x\u041C\u043Ey\n",
       {"x", "y"}},
      // A zero-width mark continues a word after a letter and separates
      // anywhere else.
      {"decomposed accent",
       kUtf8Locale,
       kUnicode,
       "e" + kAcute + "t\u00E9 E" + kAcute + "T\u00C9\n",
       {"e" + kAcute + "t\u00E9", "e" + kAcute + "t\u00E9"}},
      {"mark at the start",
       kUtf8Locale,
       kUnicode,
       kAcute + "abc a " + kAcute + "b," + kAcute + "c\n",
       {"abc", "a", "b", "c"}},
      {"marks after a letter",
       kUtf8Locale,
       kUnicode,
       "\u00C9" + kAcute + kAcute + "x\n",
       {"\u00E9" + kAcute + kAcute + "x"}},
      {"mark, latin1", kUtf8Locale, kLatin1, "e" + kAcute + "t\u00E9\n", {"e", "t\u00E9"}},
      // Letters beyond the Basic Multilingual Plane.
      {"beyond the BMP",
       kUtf8Locale,
       kUnicode,
       kBoldA + "\U0001D401 \U00020000\U00020001 " + kDeseretI + "x\n",
       {kBoldA + "\U0001D401", "\U00020000\U00020001", kDeseretSmallI + "x"}},
      {"beyond the BMP, latin1", kUtf8Locale, kLatin1, "a" + kBoldA + "b\n", {"a", "b"}},
      // Ill-formed sequences separate words and take no letter with them.
      {"overlong two bytes",
       kUtf8Locale,
       kUnicode,
       "ab\xC0\xAF"
       "cd\n",
       {"ab", "cd"}},
      {"overlong three bytes",
       kUtf8Locale,
       kUnicode,
       "ab\xE0\x80\xAF"
       "cd\n",
       {"ab", "cd"}},
      {"surrogate",
       kUtf8Locale,
       kUnicode,
       "ab\xED\xA0\x80"
       "cd\n",
       {"ab", "cd"}},
      {"past U+10FFFF",
       kUtf8Locale,
       kUnicode,
       "ab\xF4\x90\x80\x80"
       "cd\n",
       {"ab", "cd"}},
      {"stray continuation",
       kUtf8Locale,
       kUnicode,
       "ab\x80"
       "cd\xBF\n",
       {"ab", "cd"}},
      {"truncated before a space", kUtf8Locale, kUnicode, "ab\xE2\x82 cd\n", {"ab", "cd"}},
      {"truncated at the end", kUtf8Locale, kUnicode, "ab\xE2\x82", {"ab"}},
      // Apostrophes and hyphens separate words.
      {"apostrophe and hyphen",
       kUtf8Locale,
       kUnicode,
       "l'\u00E9t\u00E9 e-mail l\u2019\u00E9t\u00E9\n",
       {"l", "\u00E9t\u00E9", "e", "mail", "l", "\u00E9t\u00E9"}},
      // Lower cases of another length.
      {"lower case grows",
       kUtf8Locale,
       kUnicode,
       kCapitalA + kCapitalA + "x\n",
       {kSmallA + kSmallA + "x"}},
      {"lower case grows, latin1", kUtf8Locale, kLatin1, "y" + kCapitalA + "x\n", {"y", "x"}},
      {"Turkish dotted and dotless i",
       kTurkishLocale,
       kUnicode,
       "I \u0130 \u0131 i KIRIM\n",
       {"\u0131", "i", "\u0131", "i", "k\u0131r\u0131m"}},
      {"Turkish i, latin1",
       kTurkishLocale,
       kLatin1,
       "I \u0130 \u0131 i KIRIM\n",
       {"I", "i", "kIrIm"}},
      // The 255-byte cut falls before a letter that does not fit, never
      // inside it; the lower case is cut the same way where it grows.
      {"cut before a two-byte letter",
       kUtf8Locale,
       kUnicode,
       std::string(254, 'a') + repeat("\u0159", 3) + "\n",
       {std::string(254, 'a')}},
      {"two-byte letter fills the word",
       kUtf8Locale,
       kUnicode,
       std::string(253, 'a') + "\u0159 x\n",
       {std::string(253, 'a') + "\u0159", "x"}},
      {"cut before a three-byte letter",
       kUtf8Locale,
       kUnicode,
       std::string(253, 'a') + repeat("\u4E2D", 2) + "\n",
       {std::string(253, 'a')}},
      {"three-byte letter fills the word",
       kUtf8Locale,
       kUnicode,
       std::string(252, 'a') + repeat("\u4E2D", 2) + "\n",
       {std::string(252, 'a') + "\u4E2D"}},
      {"cut before a four-byte letter",
       kUtf8Locale,
       kUnicode,
       std::string(252, 'a') + repeat(kBoldA, 2) + "\n",
       {std::string(252, 'a')}},
      {"four-byte letter fills the word",
       kUtf8Locale,
       kUnicode,
       std::string(251, 'a') + repeat(kBoldA, 2) + "\n",
       {std::string(251, 'a') + kBoldA}},
      {"cut before a mark",
       kUtf8Locale,
       kUnicode,
       std::string(254, 'a') + kAcute + " x\n",
       {std::string(254, 'a'), "x"}},
      {"lower case grows past the cut",
       kUtf8Locale,
       kUnicode,
       std::string(253, 'a') + kCapitalA + "\n",
       {std::string(253, 'a')}},
      {"lower case of 127 letters",
       kUtf8Locale,
       kUnicode,
       repeat(kCapitalA, 127) + "\n",
       {repeat(kSmallA, kMaxWord / kSmallA.size())}},
      {"lower case of 200 letters",
       kUtf8Locale,
       kUnicode,
       repeat(kCapitalA, 200) + "\n",
       {repeat(kSmallA, kMaxWord / kSmallA.size())}},
      {"Turkish capital I past the cut",
       kTurkishLocale,
       kUnicode,
       std::string(kMaxWord, 'I') + "\n",
       {repeat("\u0131", kMaxWord / 2)}},
      {"cut, latin1",
       kUtf8Locale,
       kLatin1,
       std::string(254, 'a') + repeat("\u00E9", 3) + "\n",
       {std::string(254, 'a')}},
  };
  return cases;
}

TEST(WordRules, RecordsOfEachScriptAndCase) {
  for (const char *locale : {kUtf8Locale, kTurkishLocale}) {
    // Each locale must exist, or the program would run under C.
    SCOPED_LOCALE_OR_SKIP(guard, locale);
  }
  expect_records(rule_cases());
}

TEST(WordRules, ACutSequenceIsOneNonLetterAsLongAsItsLeadByteSays) {
  // As under the latin1 rule, a character's length comes from its lead byte
  // alone (so that every split point of the parallel scan holds): a cut or
  // ill-formed sequence is one non-letter of that length, and takes the
  // bytes after it with it.
  SCOPED_LOCALE_OR_SKIP(guard, kUtf8Locale);
  expect_records({
      {"three-byte lead, one continuation",
       kUtf8Locale,
       kUnicode,
       "ab\xE2\x82"
       "cd\n",
       {"ab", "d"}},
      {"two-byte lead alone",
       kUtf8Locale,
       kUnicode,
       "ab\xC5"
       "cd\n",
       {"ab", "d"}},
      {"four-byte lead, two continuations",
       kUtf8Locale,
       kUnicode,
       "ab\xF0\x9D\x90"
       "cd\n",
       {"ab", "d"}},
      {"four-byte lead, one continuation",
       kUtf8Locale,
       kUnicode,
       "ab\xF0\x9D"
       "cde\n",
       {"ab", "e"}},
  });
}

TEST(WordRules, UnicodeNeedsAUtf8Locale) {
  static const struct {
    const char *locale;
    const char *charset;
  } cases[] = {
      {"C", "ANSI_X3.4-1968"},
      {"es_ES.ISO-8859-1", "ISO-8859-1"},
  };
  for (const auto &c : cases) {
    {
      // The locale must exist, or the program would run under C.
      SCOPED_LOCALE_OR_SKIP(guard, c.locale);
    }
    ScratchDir dir;
    write_file(dir.file("in"), "word\n");
    const RunResult r = vmtest::run(kChain, {kUnicode, "in"}, dir.path(), env_for(c.locale));
    EXPECT_EQ(r.status, kUsageStatus) << c.locale;
    EXPECT_EQ(r.err, std::string("VerbamillChain: --letters=unicode needs a UTF-8 locale (this "
                                 "one's character set is ") +
                         c.charset + ")\nTry 'VerbamillChain --help' for more information.\n")
        << c.locale;
    EXPECT_EQ(r.out, "") << c.locale;
    EXPECT_FALSE(file_exists(dir.file(kTmp))) << c.locale;
    EXPECT_FALSE(file_exists(dir.file(kResultDir))) << c.locale;
    // The latin1 rule runs there.
    const RunResult ok = vmtest::run(kChain, {"-q", kLatin1, "in"}, dir.path(), env_for(c.locale));
    EXPECT_EQ(ok.status, 0) << c.locale << ": " << ok.err;
    EXPECT_EQ(read_file(dir.file(kMapFile)), records({"word"})) << c.locale;
  }
}

// ---------------------------------------------------------------------------
// The threaded scan: chunks of about 1 MiB, cut where the one-thread scan is
// at a character and word boundary.

// Text of about bytes bytes from a fixed seed: words of many scripts, marks,
// letters of four bytes, ill-formed bytes and words past the 255-byte cut,
// in stretches of ASCII-rich text (split points every few bytes) and
// stretches of multi-byte text alone (none for thousands of bytes).
std::string mixed_text(std::size_t bytes, std::uint32_t seed) {
  static const char *const kAsciiTokens[] = {"word", "The", "a", "of", "Zebra", "x"};
  static const char *const kSeparators[] = {" ", " ", " ", "\n", ", ", ". ", "'", "-"};
  const std::vector<std::string> wide = {kDvorak,
                                         kLodz,
                                         kSofos,
                                         "\u03BB\u03CC\u03B3\u03BF\u03C2",
                                         "\u041C\u043E\u0441\u043A\u0432\u0430",
                                         "\u05E9\u05DC\u05D5\u05DD",
                                         "\u0645\u0631\u062D\u0628\u0627",
                                         "\u65E5\u672C\u8A9E",
                                         "\uD55C\uAD6D\uC5B4",
                                         "e" + kAcute + "t\u00E9",
                                         kAcute + "\u00E9",
                                         kBoldA + kBoldA,
                                         "\U00020000",
                                         kDeseretI,
                                         kCapitalA + kCapitalA,
                                         "\u00C9T\u00C9",
                                         "\xC0\xAF",
                                         "\xED\xA0\x80",
                                         "\x80\xBF",
                                         repeat("\u0416", kMaxWord / 2 + 12),
                                         repeat(kBoldA, kMaxWord / 4 + 6) + kAcute};
  static const char *const kWideSeparators[] = {" ", "\u3001", "\u2014", " ", "\u00A0", "\u00B7"};
  constexpr std::uint32_t kStretchMin = 16;
  constexpr std::uint32_t kStretchMax = 20000;
  std::string text;
  text.reserve(bytes + kStretchMax);
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  while (text.size() < bytes) {
    const bool ascii = next() % 2 == 0;
    const std::size_t end = text.size() + kStretchMin + next() % kStretchMax;
    while (text.size() < end) {
      if (ascii) {
        text += next() % 3 == 0 ? wide[next() % wide.size()]
                                : kAsciiTokens[next() % std::size(kAsciiTokens)];
        text += kSeparators[next() % std::size(kSeparators)];
      } else {
        text += wide[next() % wide.size()];
        text += kWideSeparators[next() % std::size(kWideSeparators)];
      }
    }
  }
  return text;
}

TEST(WordRules, ThreadedScanGivesTheOneThreadBytesAtEveryChunkBoundary) {
  // Inputs of the same text, each after a different run of spaces, so that
  // the 1 MiB chunk boundary falls at a different place of the text in each.
  constexpr int kInputs = 12;
  constexpr std::size_t kShiftStep = 37;
  constexpr std::size_t kInputBytes = (std::size_t{1} << 20) + (std::size_t{1} << 17);
  const std::string text = mixed_text(kInputBytes, 88172645u);
  std::vector<std::string> names;
  for (int i = 0; i < kInputs; ++i) names.push_back("in" + std::to_string(i));
  std::map<std::string, std::map<std::string, std::string>> files;  // by thread count
  std::map<std::string, std::string> results;
  for (const char *threads : {"1", "4"}) {
    ScratchDir dir;
    for (int i = 0; i < kInputs; ++i) {
      write_file(dir.file(names[i]), std::string(i * kShiftStep, ' ') + text);
    }
    std::vector<std::string> args = {"-q", "-m", "-r", "3", "-j", threads, kUnicode};
    args.insert(args.end(), names.begin(), names.end());
    const RunResult r = vmtest::run(kChain, args, dir.path(), env_for(kUtf8Locale));
    ASSERT_EQ(r.status, 0) << "-j " << threads << ": " << r.err;
    files[threads] = vmtest::files_in(dir.file(kTmp));
    results[threads] = read_file(dir.file(kResult));
  }
  vmtest::expect_same_files(files["1"], files["4"], "-j 4 against -j 1");
  EXPECT_GE(files["1"].size(), static_cast<std::size_t>(kInputs));
  EXPECT_FALSE(results["1"].empty());
  EXPECT_EQ(results["4"].size(), results["1"].size());
  EXPECT_EQ(vmtest::first_difference(results["4"], results["1"]), std::string::npos);
}

// ---------------------------------------------------------------------------
// Counts of real text against a count written here.

// The code point of the well-formed UTF-8 character at text[i], its length
// in *len; false (with *len 1) for a byte that starts none.
bool decode_at(const std::string &text, std::size_t i, char32_t *cp, std::size_t *len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  *len = 1;
  std::size_t n;
  char32_t v;
  char32_t min;
  if (b < 0x80) {
    *cp = b;
    return true;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, v = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, v = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, v = b & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > text.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    v = (v << 6) | (byte(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *cp = v;
  *len = n;
  return true;
}

// The unicode rule under the current locale, by its plain statement: a word
// is a run of letters (iswalpha), zero-width marks (iswgraph, not iswalpha,
// wcwidth 0) continuing it after a letter, of at most 255 bytes (cut before
// the first character that does not fit); it is lowered by towlower
// character by character and cut again, at a character, at 255 bytes.
Counts unicode_counts(const std::string &text) {
  Counts counts;
  std::vector<char32_t> word;
  std::size_t word_bytes = 0;
  bool full = false;
  const auto finish = [&] {
    if (word.empty()) return;
    std::string lower;
    for (const char32_t c : word) {
      const std::string enc =
          vmtest::utf8_of(static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))));
      if (lower.size() + enc.size() > kMaxWord) break;
      lower += enc;
    }
    ++counts[lower];
    word.clear();
    word_bytes = 0;
    full = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = 1;
    const bool ok = decode_at(text, i, &cp, &len);
    const wint_t wc = static_cast<wint_t>(cp);
    const bool letter = ok && std::iswalpha(wc) != 0;
    const bool mark =
        ok && !letter && std::iswgraph(wc) != 0 && ::wcwidth(static_cast<wchar_t>(wc)) == 0;
    if (letter || (mark && !word.empty())) {
      if (word_bytes + len > kMaxWord) full = true;
      if (!full) {
        word.push_back(cp);
        word_bytes += len;
      }
    } else {
      finish();
    }
    i += len;
  }
  finish();
  return counts;
}

// The text files of a fortune directory: regular, not empty, not the
// .dat indexes.
std::vector<std::string> fortune_files(const std::string &dir) {
  std::vector<std::string> files;
  DIR *const d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) continue;
    files.push_back(path);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

void expect_counts_of_fortunes(const char *language) {
  const std::string dir = std::string("/usr/share/games/fortunes/") + language;
  const std::vector<std::string> files = fortune_files(dir);
  if (files.empty()) {
    GTEST_SKIP() << "no fortune texts in " << dir << " (Debian's fortunes-" << language << ")";
  }
  SCOPED_LOCALE_OR_SKIP(guard, kUtf8Locale);
  std::string text;
  for (const std::string &f : files) text += read_file(f) + "\n";
  const Counts want = unicode_counts(text);
  ASSERT_GT(want.size(), 1000u) << dir;
  std::string list;
  for (const std::string &f : files) list += f + '\0';
  for (const char *threads : {static_cast<const char *>("1"), static_cast<const char *>(nullptr)}) {
    for (const char *reducers : {"1", "16"}) {
      const std::string label =
          std::string(language) + " -j " + (threads ? threads : "default") + " -r " + reducers;
      ScratchDir run_dir;
      write_file(run_dir.file("list"), list);
      std::vector<std::string> args = {"-q", kUnicode, "-r", reducers, "--files0-from=list"};
      if (threads != nullptr) args.insert(args.end(), {"-j", threads});
      const RunResult r = vmtest::run(kChain, args, run_dir.path(), env_for(kUtf8Locale));
      ASSERT_EQ(r.status, 0) << label << ": " << r.err;
      EXPECT_EQ(count_differences(want, vmtest::result_counts(read_file(run_dir.file(kResult)))),
                "")
          << label;
    }
  }
}

TEST(WordRules, CountsOfRussianFortunesMatchAPlainCount) { expect_counts_of_fortunes("ru"); }
TEST(WordRules, CountsOfPolishFortunesMatchAPlainCount) { expect_counts_of_fortunes("pl"); }
TEST(WordRules, CountsOfCzechFortunesMatchAPlainCount) { expect_counts_of_fortunes("cs"); }

// Without --letters the rule follows the locale's character set: under a
// UTF-8 locale the words of every script (the result of --letters=unicode,
// byte for byte: Dvořák stays one word), under any other the map stage's
// rule (latin1). -v says which rule the run used.
TEST(WordRules, TheDefaultRuleIsUnicodeUnderUtf8AndLatin1Otherwise) {
  const std::vector<std::string> files = fortune_files("/usr/share/games/fortunes/cs");
  if (files.empty()) GTEST_SKIP() << "no Czech fortunes (Debian's fortunes-cs)";
  std::string text = kDvorak + " " + kDvorak + "\n";
  for (std::size_t i = 0; i < files.size() && i < 3; ++i) text += read_file(files[i]);
  static const struct {
    const char *locale;
    const char *same_as;    // the rule the default gives
    const char *other;      // the rule it differs from
    const char *dvorak;     // a line of the default result
    const char *rule_line;  // what -v says of the rule
  } cases[] = {
      {kUtf8Locale, kUnicode, kLatin1, "dvo\u0159\u00E1k 2",
       "VerbamillChain: word rule: unicode, the letters of every script (the default under a "
       "UTF-8 locale)"},
      {"es_ES.ISO-8859-1", kLatin1, nullptr, "dvo 2",
       "VerbamillChain: word rule: latin1, the ASCII and Latin-1 letters (the default under a "
       "locale whose character set is ISO-8859-1)"},
  };
  for (const auto &c : cases) {
    {
      SCOPED_LOCALE_OR_SKIP(probe, c.locale);  // the runs below need it
    }
    const auto result_of = [&](const std::vector<std::string> &options, RunResult *run) {
      ScratchDir dir;
      write_file(dir.file("in"), text);
      std::vector<std::string> args = {"-r", "3"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("in");
      *run = vmtest::run(kChain, args, dir.path(), env_for(c.locale));
      EXPECT_EQ(run->status, 0) << c.locale << ": " << run->err;
      return read_file(dir.file(kResult));
    };
    RunResult plain;
    RunResult given;
    const std::string by_default = result_of({"-v"}, &plain);
    EXPECT_EQ(by_default, result_of({"-q", c.same_as}, &given)) << c.locale;
    const std::vector<std::string> lines = vmtest::lines_of(by_default);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.dvorak), lines.end()) << c.locale;
    if (c.other != nullptr) {
      EXPECT_NE(by_default, result_of({"-q", c.other}, &given)) << c.locale;
    }
    EXPECT_EQ(vmtest::lines_of(plain.err).front(), c.rule_line) << c.locale;
    // Given, the rule says so.
    result_of({"-v", c.same_as}, &given);
    EXPECT_EQ(
        vmtest::lines_of(given.err).front(),
        std::string(c.rule_line).substr(0, std::string(c.rule_line).find(" (")) + " (--letters)")
        << c.locale;
  }
}

// ---------------------------------------------------------------------------
// The --top table's columns.

// Display columns of text under the current locale.
int columns_of(const std::string &text) {
  std::mbstate_t state{};
  int cols = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      ++cols;
      ++i;
      state = std::mbstate_t{};
      continue;
    }
    const int w = ::wcwidth(wc);
    cols += w < 0 ? 1 : w;
    i += n;
  }
  return cols;
}

TEST(WordRules, TopTableColumnsLineUpByDisplayWidth) {
  SCOPED_LOCALE_OR_SKIP(guard, kUtf8Locale);
  ScratchDir dir;
  // Counts 4, 3, 2, 1 fix the order of the rows.
  write_file(dir.file("in"), repeat("\u043F\u0440\u0438\u0432\u0435\u0442 ", 4) +  // привет
                                 repeat("\u03BB\u03CC\u03B3\u03BF\u03C2 ", 3) +    // λόγος
                                 repeat("\u65E5\u672C\u8A9E ", 2) +  // 日本語, double width
                                 "ab\n");
  const RunResult r =
      vmtest::run(kChain, {"-q", kUnicode, "--top", "4", "in"}, dir.path(), env_for(kUtf8Locale));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "Top 4 of 10 words (4 distinct) in ./Result/vm.txt:");
  const std::string &header = lines[1];
  const std::size_t count_end = header.find("count") + std::string("count").size();
  const std::size_t share_end = header.find("share") + std::string("share").size();
  ASSERT_NE(header.find("count"), std::string::npos) << header;
  const int count_column = columns_of(header.substr(0, count_end));
  const int share_column = columns_of(header.substr(0, share_end));
  const std::vector<std::string> words = {"\u043F\u0440\u0438\u0432\u0435\u0442",
                                          "\u03BB\u03CC\u03B3\u03BF\u03C2", "\u65E5\u672C\u8A9E",
                                          "ab"};
  const int widest = columns_of(words[2]);  // three double-width ideographs
  for (std::size_t row = 0; row < words.size(); ++row) {
    const std::string &line = lines[2 + row];
    const std::string label = "row " + std::to_string(row + 1) + ": " + line;
    // "   1  " then the word, padded to the widest word's columns.
    ASSERT_EQ(line.substr(0, 6), "   " + std::to_string(row + 1) + "  ") << label;
    ASSERT_EQ(line.compare(6, words[row].size(), words[row]), 0) << label;
    const std::size_t after_word = 6 + words[row].size();
    const std::size_t count_start = line.find_first_not_of(' ', after_word);
    const std::size_t count_stop = line.find(' ', count_start);
    ASSERT_NE(count_stop, std::string::npos) << label;
    EXPECT_EQ(line.substr(count_start, count_stop - count_start), std::to_string(4 - row)) << label;
    EXPECT_GE(columns_of(line.substr(0, count_start)), 6 + widest + 2) << label;
    EXPECT_EQ(columns_of(line.substr(0, count_stop)), count_column) << label;
    const std::size_t percent = line.find('%');
    ASSERT_NE(percent, std::string::npos) << label;
    EXPECT_EQ(columns_of(line.substr(0, percent + 1)), share_column) << label;
  }
}

}  // namespace
