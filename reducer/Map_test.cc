// Tests of the map stage: the letter table, the normaliser under several
// locales, word scanning (limits, reads that cut characters, the output
// buffer's flush rule, every scan path against the character path, the
// Latin-1 letters on the vector path) and the stage's map files, banners
// and failures.

#include "Map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Routing.h"
#include "WordScan.h"
#include "test_support.h"

namespace {

using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

// Every test's locale is put back by the test programs' listener.
class MapTest : public ::testing::Test {};

// Maps input and returns the map file's content and the record count.
struct Mapped {
  std::string records;
  // What map_process_file returned, kept beside the records so that a test can check the count
  // against the lines written.
  int words;
};

Mapped map_text(const std::string &input) {
  ScratchDir dir;
  write_file(dir.file("in"), input);
  const int in = ::open(dir.file("in").c_str(), O_RDONLY);
  const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int words = map_process_file(in, out);
  ::close(in);
  ::close(out);
  // The output is read back by its name, so what is compared is the content of the file, not the
  // stage's buffer.
  return {read_file(dir.file("out")), words};
}

// The cases sit on both edges of each range of lead bytes: C0 to DF give 2, E0 to EF give 3, F0 to
// F7 give 4. Everything else counts as one byte, including continuation bytes such as 0x80 and the
// bytes from F8 up.
TEST_F(MapTest, CharLenFollowsTheLeadByte) {
  static const struct {
    unsigned char c;
    int len;
  } cases[] = {{0x00, 1}, {'a', 1},  {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xC3, 2},
               {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 1}, {0xFF, 1}};
  for (const auto &c : cases) {
    // The cast makes the message show the byte as a number; an unsigned char would be printed as a
    // character.
    EXPECT_EQ(utf8_char_len(c.c), c.len) << "byte " << static_cast<int>(c.c);
  }
}

// Among the two-byte cases, those led by C3 with a continuation byte are letters, the signs × and
// ÷ included. A character that is no letter must still report its full length, since the scan
// steps over it by that length: C3 followed by 'A' is 2 bytes and no letter.
TEST_F(MapTest, LetterTableUnderCAndUtf8) {
  static const struct {
    const char *label;
    const char *bytes;
    int len;
    bool letter;
  } cases[] = {
      {"A", "A", 1, true},
      {"z", "z", 1, true},
      {"digit", "7", 1, false},
      {"apostrophe", "'", 1, false},
      {"hyphen", "-", 1, false},
      {"underscore", "_", 1, false},
      {"E acute", "\xC3\x89", 2, true},
      {"A grave", "\xC3\x80", 2, true},
      {"y diaeresis", "\xC3\xBF", 2, true},
      {"multiplication sign", "\xC3\x97", 2, true},
      {"division sign", "\xC3\xB7", 2, true},
      {"C3 with ASCII", "\xC3\x41", 2, false},
      {"C3 with lead byte", "\xC3\xC3", 2, false},
      {"ordinal a", "\xC2\xAA", 2, false},
      {"micro", "\xC2\xB5", 2, false},
      {"ordinal o", "\xC2\xBA", 2, false},
      {"inverted exclamation", "\xC2\xA1", 2, false},
      {"guillemet left", "\xC2\xAB", 2, false},
      {"guillemet right", "\xC2\xBB", 2, false},
      {"inverted question", "\xC2\xBF", 2, false},
      {"no-break space", "\xC2\xA0", 2, false},
      {"ill-formed C2 C0", "\xC2\xC0", 2, false},
      {"ill-formed C2 FF", "\xC2\xFF", 2, false},
      {"C0 80", "\xC0\x80", 2, false},
      {"U+0100", "\xC4\x80", 2, false},
      {"U+07FF", "\xDF\xBF", 2, false},
      {"euro sign", "\xE2\x82\xAC", 3, false},
      {"emoji", "\xF0\x9F\x98\x80", 4, false},
      {"stray continuation", "\x89", 1, false},
      {"byte F8", "\xF8", 1, false},
      {"byte FF", "\xFF", 1, false},
  };
  // One table of expected values serves all four locales, which shows that the letter test does
  // not follow the locale as the normaliser does.
  vmtest::for_each_locale({"C", "POSIX", "C.UTF-8", "en_US.UTF-8"}, [&](const char *locale) {
    for (const auto &c : cases) {
      // Starts at a length no case expects, so a call that leaves len unset fails the check.
      int len = -1;
      const bool letter =
          is_utf8_letter(reinterpret_cast<const unsigned char *>(c.bytes), &len) != 0;
      EXPECT_EQ(len, c.len) << locale << ": " << c.label;
      EXPECT_EQ(letter, c.letter) << locale << ": " << c.label;
    }
  });
}

TEST_F(MapTest, ExactlyTheAsciiLettersAreSingleByteLetters) {
  vmtest::for_each_locale({"POSIX", "en_US.UTF-8"}, [&](const char *locale) {
    int letters = 0;
    for (int b = 0; b < 256; ++b) {
      // The second byte is a continuation byte, so C3 forms a real letter here. It reports length
      // 2 and the test below passes over it, leaving the single-byte letters to be counted.
      const unsigned char s[2] = {static_cast<unsigned char>(b), 0x80};
      int len = 0;
      if (is_utf8_letter(s, &len) != 0 && len == 1) {
        ++letters;
        EXPECT_TRUE((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) << locale << " " << b;
      }
    }
    // 26 capitals and 26 small letters. The check inside the loop rules out wrong bytes, and this
    // one rules out missing ones.
    EXPECT_EQ(letters, 52) << locale;
  });
}

// Normalises text in a 256-byte buffer.
std::string normalized(const std::string &text) {
  // The zeroed buffer ends the text for normalize_utf8, and copying at most 255 bytes keeps that
  // last zero in place.
  char buf[256] = {};
  text.copy(buf, 255);
  normalize_utf8(buf);
  // Takes the length of the input rather than stopping at the first zero byte, so a normaliser
  // that shortened the word would leave a zero in the result and fail the comparison.
  return std::string(buf, text.size());
}

TEST_F(MapTest, NormaliserLowerCasesLatin1AndKeepsTheLength) {
  static const struct {
    const char *locale;
    std::string in;
    std::string out;
  } cases[] = {
      {"en_US.UTF-8", "\xC3\x89", "\xC3\xA9"},  // É -> é
      {"en_US.UTF-8", "ÀÉÎÕÜÇÑ", "àéîõüçñ"},
      {"en_US.UTF-8", "ABC", "abc"},
      {"en_US.UTF-8", "ß", "ß"},
      {"en_US.UTF-8", "ÿ", "ÿ"},
      {"en_US.UTF-8", "×", "×"},
      {"en_US.UTF-8", "ÞØ", "þø"},
      {"C.UTF-8", "ÉCOLE", "école"},
      // The C locale has no mapping for the bytes of É: they stay.
      {"C", "ÉCOLE",
       "\xC3\x89"
       "cole"},
      {"POSIX", "MiXeD", "mixed"},
      // Turkish lowers I to the two-byte dotless ı: I is left as scanned,
      // the other letters are lowered.
      {"tr_TR.UTF-8", "ISTANBUL", "Istanbul"},
      {"tr_TR.UTF-8", "İZMİR", "İzmİr"},  // İ lowers to the one-byte i
      // ISO-8859-1: every byte is a character; the UTF-8 bytes of É read as
      // Ã (lowered to ã) and a control character (kept).
      {"es_ES.ISO-8859-1",
       "\xC3\x89"
       "COLE\xFF",
       "\xE3\x89"
       "cole\xFF"},
      {"es_ES.ISO-8859-1", "\xC0\xDE", "\xE0\xFE"},
  };
  std::string missing_locales;
  for (const auto &c : cases) {
    const vmtest::ScopedLocale locale_guard(c.locale);
    if (!locale_guard.ok()) {
      // A locale that is not installed is noted and the other cases still run. The skip comes
      // after the loop, so a failure found in the installed locales still counts as a failure.
      missing_locales += std::string(" ") + c.locale;
      continue;
    }
    EXPECT_EQ(normalized(c.in), c.out) << c.locale << ": " << c.in;
  }
  if (!missing_locales.empty()) GTEST_SKIP() << "locales not installed:" << missing_locales;
}

TEST_F(MapTest, ScansWordsOfTheInput) {
  // Longer than the 255 bytes a word keeps. The 45 letters beyond them must vanish without
  // starting a second word.
  const std::string a300(300, 'a');
  // In the case of 254 letters and "éa", the é needs two bytes and would make 256, so it is
  // dropped; the a after it needs one and still fits, giving 255. In "C3 eats A", the lead byte
  // takes the A with it as one character that is no letter, so the next word starts at y.
  static const struct {
    const char *label;
    std::string input;
    std::string utf8;  // records under a UTF-8 locale
    std::string c;     // records under the C locale
  } cases[] = {
      {"hello world", "Hello, World!\n", "hello 1\nworld 1\n", "hello 1\nworld 1\n"},
      {"ECOLE",
       "\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole 1\n",
       "\xC3\x89"
       "cole 1\n"},
      {"l'ete", "l'été", "l 1\nété 1\n", "l 1\nété 1\n"},
      {"digits", "abc123def", "abc 1\ndef 1\n", "abc 1\ndef 1\n"},
      {"euro", "x€y", "x 1\ny 1\n", "x 1\ny 1\n"},
      {"C3 eats A",
       "x\xC3"
       "Ay",
       "x 1\ny 1\n", "x 1\ny 1\n"},
      {"stray continuation",
       "ab\x89"
       "cd",
       "ab 1\ncd 1\n", "ab 1\ncd 1\n"},
      {"300 letters", a300, std::string(255, 'a') + " 1\n", std::string(255, 'a') + " 1\n"},
      {"254 letters and ea", std::string(254, 'b') + "éa", std::string(254, 'b') + "a 1\n",
       std::string(254, 'b') + "a 1\n"},
      {"last word without newline", "one two", "one 1\ntwo 1\n", "one 1\ntwo 1\n"},
      {"empty input", "", "", ""},
      {"no letters", "123 !? 456\n", "", ""},
      {"two-byte lead ends the input", "ab\xC3", "ab 1\n", "ab 1\n"},
      {"three-byte lead ends the input", "ab\xE2\x82", "ab 1\n", "ab 1\n"},
  };
  vmtest::for_each_locale({"en_US.UTF-8", "C"}, [&](const char *locale) {
    // The expected records differ between the locales in the ECOLE case: under C the bytes of É
    // are not lowered. The words are cut at the same places in both.
    const bool utf8 = std::string(locale) != "C";
    for (const auto &c : cases) {
      const Mapped m = map_text(c.input);
      const std::string &expected = utf8 ? c.utf8 : c.c;
      EXPECT_EQ(m.records, expected) << locale << ": " << c.label;
      int lines = 0;
      // Each record ends in one newline, so the newlines of the expected text give the count that
      // the stage must return.
      for (char ch : expected) lines += ch == '\n';
      EXPECT_EQ(m.words, lines) << locale << ": " << c.label;
    }
  });
}

TEST_F(MapTest, WhereAReadEndsNeverChangesTheRecords) {
  // The character at the end of the first 64 KiB read is cut after each of
  // its bytes in turn; the records must not depend on the cut.
  static const struct {
    const char *locale;
    std::string word;  // the text placed across the read boundary
    std::string records;
  } cases[] = {
      {"en_US.UTF-8", "xyÉz", "xyéz 1\n"},
      {"en_US.UTF-8", "ab€cd", "ab 1\ncd 1\n"},
      {"en_US.UTF-8",
       "ab\xF0\x9F\x98\x80"
       "cd",
       "ab 1\ncd 1\n"},
      // In ISO-8859-1 the bytes B5 and AA are letters when they stand alone:
      // inside a three-byte character they must not start a word.
      {"es_ES.ISO-8859-1",
       "ab\xE2\xB5\xAA"
       "cd",
       "ab 1\ncd 1\n"},
  };
  std::string missing_locales;
  for (const auto &c : cases) {
    const vmtest::ScopedLocale locale_guard(c.locale);
    if (!locale_guard.ok()) {
      missing_locales += std::string(" ") + c.locale;
      continue;
    }
    // The cuts run from after the first byte to before the last, so both reads get a part of the
    // text.
    for (std::size_t cut = 1; cut < c.word.size(); ++cut) {
      // The spaces fill the first block up to the last cut bytes. For "xyÉz", which is 5 bytes, a
      // cut of 3 leaves x, y and the byte C3 in the first block, and the byte 89 opens the second.
      const std::string input = std::string(65536 - cut, ' ') + c.word + "\n";
      EXPECT_EQ(map_text(input).records, c.records) << c.locale << " cut " << cut;
    }
  }
  if (!missing_locales.empty()) GTEST_SKIP() << "locales not installed:" << missing_locales;
}

// Size of every write the stage makes while it maps input.
std::vector<int> write_sizes(const std::string &input) {
  ScratchDir dir;
  write_file(dir.file("in"), input);
  const int in = ::open(dir.file("in").c_str(), O_RDONLY);
  // The stage writes to the descriptor it is handed here, so each of its writes is seen with its
  // own size, which the content of a file would not show.
  auto sizes = vmtest::packet_write_sizes([in](int fd) { map_process_file(in, fd); });
  ::close(in);
  return sizes;
}

TEST_F(MapTest, OutputBufferHoldsAtMost65535Bytes) {
  // 253 records of 258 bytes plus one record of waiting bytes, then "abc".
  const std::string w255(255, 'w');
  // Each word of 255 bytes becomes a record of 258 with its space, digit and newline, so the 253
  // of them take 65274 bytes.
  std::string head;
  for (int i = 0; i < 253; ++i) head += w255 + " ";
  const std::string w252(252, 'v'), w253(253, 'v');
  // The word of 252 bytes brings the buffer to 65274 + 255 = 65529. The record "abc 1\n" adds 6
  // and makes exactly 65535, which still goes out in one write.
  EXPECT_EQ(write_sizes(head + w252 + " abc"), (std::vector<int>{65535}));
  // One byte more gives 65530 waiting bytes, and 6 more would make 65536. The waiting bytes are
  // therefore written first and the record of abc follows in a write of its own.
  EXPECT_EQ(write_sizes(head + w253 + " abc"), (std::vector<int>{65530, 6}));
}

// Builds what a map file should hold when the words are given already lower-cased and in input
// order, with a repeated word listed once per occurrence.
std::string records_of(const std::vector<std::string> &words) {
  std::string s;
  for (const auto &w : words) s += w + " 1\n";
  return s;
}

// Console text with the stage's worker number and seconds masked.
std::string masked_banners(const std::string &out) {
  static const std::regex kPid("Mapper_[0-9]+ ");
  static const std::regex kSeconds("in [0-9]+\\.[0-9]+ secs");
  return std::regex_replace(std::regex_replace(out, kPid, "Mapper_<pid> "), kSeconds,
                            "in <t> secs");
}

// The stage's banners as masked_banners shows them: its first line, a line
// of one input (or of several, summed), its last line.
constexpr const char kGreen[] = "\033[0;32m";
constexpr const char kLight[] = "\033[0;92m";
constexpr const char kReset[] = "\033[0m";

std::string start_banner(int inputs) {
  return std::string(kGreen) + "[Map Stage]\tStart Mapper to process " + std::to_string(inputs) +
         " input files.\n" + kReset;
}

std::string input_banner(const std::string &text) {
  return std::string(kLight) + "\t\tMapper_<pid> processed " + text + kReset;
}

std::string end_banner(int words, int inputs) {
  return std::string(kGreen) + "[Map Stage]\tMapper Done. Processed " + std::to_string(words) +
         " words from " + std::to_string(inputs) + " input files in <t> secs.\n" + kReset;
}

TEST_F(MapTest, StageWritesItsMapFilesInInputOrder) {
  // Each case: the inputs (name, bytes, words), whether each gets a map file
  // of its own, the work files there before the run and every one after it.
  // The stage's status is its number of words.
  using Files = std::map<std::string, std::string>;
  struct Input {
    std::string name;
    std::string text;
    int words;
  };
  static const struct {
    const char *label;
    std::vector<Input> inputs;
    bool multiple;
    Files before;  // in tmp/
    Files after;
    int words;
  } cases[] = {
      {"one map file, replaced",
       {{"a", "one two", 2}, {"b", "", 0}, {"c", "Three\n", 1}},
       false,
       {{"_map.tmp", "old 1\n"}},
       {{"_map.tmp", records_of({"one", "two", "three"})}},
       3},
      {"a map file per input, another index's kept",
       {{"a", "alpha", 1}, {"b", "", 0}, {"c", "gamma gamma", 2}},
       true,
       {{"_map_3.tmp", "keep 1\n"}},
       {{"_map_0.tmp", records_of({"alpha"})},
        {"_map_1.tmp", ""},
        {"_map_2.tmp", records_of({"gamma", "gamma"})},
        {"_map_3.tmp", "keep 1\n"}},
       3},
      {"no inputs: an empty map file", {}, false, {{"_map.tmp", "old 1\n"}}, {{"_map.tmp", ""}}, 0},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("tmp"));
    for (const auto &[name, text] : c.before) write_file(dir.file("tmp/" + name), text);
    std::vector<const char *> names;
    std::string want = start_banner(static_cast<int>(c.inputs.size()));
    for (const Input &in : c.inputs) {
      write_file(dir.file(in.name), in.text);
      names.push_back(in.name.c_str());
      want += input_banner(std::to_string(in.words) + " words from " + in.name + " file.\n");
    }
    want += end_banner(c.words, static_cast<int>(c.inputs.size()));
    const bool multiple = c.multiple;
    const auto r = vmtest::run_in_child(
        [&names, multiple] {
          exit(verbamill_mapper(static_cast<int>(names.size()), names.data(), multiple));
        },
        dir.path());
    EXPECT_EQ(r.status, c.words) << c.label;
    EXPECT_EQ(vmtest::files_in(dir.file("tmp")), c.after) << c.label;
    EXPECT_EQ(masked_banners(r.out), want) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
  }
}

// A stage over more inputs than setSummedFileLines allows shows one line
// for all of them, in the per-input lines' colour, before the end line; a
// later run of the stage sums its own inputs only. Up to the limit every
// input keeps its line.
TEST_F(MapTest, StageSumsItsInputLinesOverMoreInputsThanTheLimit) {
  const std::string start = start_banner(3);
  const auto line = input_banner;
  const auto end = [](int words) { return end_banner(words, 3); };
  static const struct {
    const char *label;
    int limit;
    bool each;
  } cases[] = {
      {"3 inputs over a limit of 2", 2, false},
      {"3 inputs at a limit of 3", 3, true},
      {"no limit", kEachFileLine, true},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    vmtest::make_dir(dir.file("tmp"));
    write_file(dir.file("a"), "one two");
    write_file(dir.file("b"), "");
    write_file(dir.file("c"), "Three\n");
    const int limit = c.limit;
    const auto r = vmtest::run_in_child(
        [limit] {
          setSummedFileLines(limit);
          const char *const first[] = {"a", "b", "c"};
          const char *const second[] = {"a", "a", "c"};
          verbamill_mapper(3, first, false);
          verbamill_mapper(3, second, true);
          exit(0);
        },
        dir.path());
    EXPECT_EQ(r.status, 0) << c.label << r.err;
    const std::string want =
        c.each
            ? start + line("2 words from a file.\n") + line("0 words from b file.\n") +
                  line("1 words from c file.\n") + end(3) + start + line("2 words from a file.\n") +
                  line("2 words from a file.\n") + line("1 words from c file.\n") + end(5)
            : start + line("3 words from 3 input files.\n") + end(3) + start +
                  line("5 words from 3 input files.\n") + end(5);
    EXPECT_EQ(masked_banners(r.out), want) << c.label;
  }
}

// Inputs larger than the stage's pieces (a word of 300 letters across each
// 1 MiB boundary, which moves the boundary past it) give the records of
// one scan of each whole input; the lines name the inputs as given, quotes
// and blanks and all; an input that cannot be read ends the stage through
// Error with its name and the read's error code.
TEST_F(MapTest, StageMapsEveryInputWholeAndNamesItAsGiven) {
  const std::string long_word(300, 'w');
  std::string big;
  while (big.size() < (std::size_t{5} << 19)) big += "Alpha beta, gamma\n";
  for (std::size_t mib = 1; mib <= 2; ++mib) big.replace((mib << 20) - 150, 300, long_word);
  const std::string records = map_text(big).records + map_text("Delta delta").records;
  ScratchDir dir;
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("it's big"), big);
  write_file(dir.file("small"), "Delta delta");
  vmtest::make_dir(dir.file("a dir"));
  const auto r = vmtest::run_in_child(
      [] {
        const char *const inputs[] = {"it's big", "small"};
        verbamill_mapper(2, inputs, false);
        exit(0);
      },
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.file("tmp/_map.tmp")) == records);
  EXPECT_NE(r.out.find(" words from it's big file.\n"), std::string::npos) << r.out;
  const auto failed = vmtest::run_in_child(
      [] {
        const char *const inputs[] = {"small", "a dir"};
        verbamill_mapper(2, inputs, true);
      },
      dir.path());
  EXPECT_EQ(failed.status, EISDIR);
  EXPECT_EQ(failed.err,
            "\033[1;31m[Map:map_process_file] Error reading mapper input file a dir\n: Is a "
            "directory\033[0m\n");
  EXPECT_EQ(read_file(dir.file("tmp/_map_0.tmp")), "delta 1\ndelta 1\n");
}

TEST_F(MapTest, StageFailuresEndThroughError) {
  // The output cases name their file as the stage builds it, with "./" for the single file and
  // without it for the numbered one. In the last case the input "a" is mapped first, and the
  // failure comes at the second input.
  static const struct {
    bool make_tmp;
    bool multiple;
    const char *err;
  } cases[] = {
      {false, false,
       "\033[1;31m[Map:verbamill_map] Error opening mapper output file "
       "./tmp/_map.tmp\n: No such file or directory\033[0m\n"},
      {false, true,
       "\033[1;31m[Map:verbamill_map] Error opening mapper output file "
       "tmp/_map_0.tmp\n: No such file or directory\033[0m\n"},
      {true, false,
       "\033[1;31m[Map:verbamill_map] Error opening mapper input file "
       "missing\n: No such file or directory\033[0m\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    if (c.make_tmp) vmtest::make_dir(dir.file("tmp"));
    write_file(dir.file("a"), "alpha");
    const bool multiple = c.multiple;
    const auto r = vmtest::run_in_child(
        [multiple] {
          const char *const inputs[] = {"a", "missing"};
          verbamill_mapper(2, inputs, multiple);
        },
        dir.path());
    // The status is the errno of the failure: 2 is ENOENT, the missing directory or input.
    EXPECT_EQ(r.status, 2) << c.err;
    // Compared whole, so the newline that ends the message stands before the colon and the
    // system's text.
    EXPECT_EQ(r.err, c.err);
  }
  // A failed write of the map file: status 28 on a full device.
  ScratchDir dir;
  write_file(dir.file("a"), "alpha");
  const auto r = vmtest::run_in_child([&] {
    const int in = ::open(dir.file("a").c_str(), O_RDONLY);
    // Opening /dev/full works and every write to it fails with ENOSPC. The record "alpha 1\n" is
    // far smaller than the output buffer, so the write that fails is the flush at the end of the
    // input.
    const int out = ::open("/dev/full", O_WRONLY);
    map_process_file(in, out);
  });
  EXPECT_EQ(r.status, 28);
  EXPECT_EQ(r.err,
            "\033[1;31m[Map:flush_out] Error writting map result (final).\n: No "
            "space left on device\033[0m\n");
}

}  // namespace

namespace {

// The map stage by its plain rules alone: is_utf8_letter on every character,
// normalize_utf8 on every word; what the stage's fast paths must give.
std::string reference_map(const std::string &in) {
  std::string out, word;
  auto emit = [&] {
    if (word.empty()) return;
    // A word has at most 255 bytes, so the zeroed buffer keeps at least one zero byte behind it to
    // end the text for normalize_utf8.
    char buf[256] = {};
    word.copy(buf, word.size());
    normalize_utf8(buf);
    out += std::string(buf, word.size()) + " 1\n";
    word.clear();
  };
  std::size_t i = 0;
  while (i < in.size()) {
    // At the last byte of the text a zero stands in for the second one, so that nothing is read
    // past the end.
    const unsigned char s[2] = {static_cast<unsigned char>(in[i]),
                                static_cast<unsigned char>(i + 1 < in.size() ? in[i + 1] : 0)};
    int len = utf8_char_len(s[0]);
    bool letter = false;
    // A character cut off by the end of the text is no letter. Its length is reduced to the bytes
    // left, so "ab\xE2\x82" ends the word ab and the loop stops exactly at the end.
    if (i + static_cast<std::size_t>(len) > in.size()) {
      len = static_cast<int>(in.size() - i);
    } else {
      letter = is_utf8_letter(s, &len) != 0;
    }
    if (!letter) {
      emit();
    } else if (word.size() + static_cast<std::size_t>(len) <= 255) {
      // A letter that does not fit is dropped, but the word stays open: a shorter letter after it
      // may still be added, and no second word starts before a character that is no letter.
      word.append(in, i, static_cast<std::size_t>(len));
    }
    i += static_cast<std::size_t>(len);
  }
  // The text may end inside a word, with nothing after it to close it.
  emit();
  return out;
}

// Every two-byte sequence between two letters.
std::string all_byte_pairs() {
  std::string pairs;
  for (int b1 = 0; b1 < 256; ++b1) {
    for (int b2 = 0; b2 < 256; ++b2) {
      pairs += 'x';
      pairs += static_cast<char>(b1);
      pairs += static_cast<char>(b2);
      pairs += "Y ";
    }
  }
  return pairs;
}

TEST_F(MapTest, FastPathsGiveWhatThePlainRulesGive) {
  std::vector<std::pair<const char *, std::string>> inputs;
  inputs.emplace_back("all byte pairs", all_byte_pairs());
  std::string noise;  // bytes drawn towards letters, fixed seed
  unsigned int seed = 12345;
  const std::string pool =
      "aZqÉéÀàÿß×\xC3\xC2\x80\xBF\xE2\x82\xAC\xF0\x9F\x98\x80 ,.'1\n\xAA\xB5\xF8\xFF";
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise += pool[(seed >> 16) % pool.size()];
  }
  inputs.emplace_back("noise", noise);
  inputs.emplace_back("sample text",
                      read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt")));
  vmtest::for_each_locale(
      {"C", "en_US.UTF-8", "tr_TR.UTF-8", "es_ES.ISO-8859-1"}, [&](const char *locale) {
        for (const auto &[label, text] : inputs) {
          const std::string want = reference_map(text);
          const Mapped got = map_text(text);
          EXPECT_EQ(vmtest::first_difference(got.records, want), std::string::npos)
              << locale << ": " << label << " (" << got.records.size() << " bytes, " << want.size()
              << " wanted)";
        }
      });
}

}  // namespace

namespace {

// The records of text scanned in one block into memory with the tables t,
// and the reducer plan's counts of them by hash residue.
struct PathScan {
  std::string records;
  std::map<unsigned int, std::uint64_t> loads;
};

PathScan scan_with(const ScanTables &t, const std::string &text) {
  const std::size_t cap = map_chunk_output_bytes(text.size());
  const std::unique_ptr<char[]> buf(new char[cap]);
  const std::unique_ptr<std::uint32_t[]> counts(new std::uint32_t[routing::kLoadResidues]());
  routing::LoadTable total;
  const std::unique_ptr<std::uint64_t[]> total_counts(new std::uint64_t[routing::kLoadResidues]());
  total.counts = total_counts.get();
  routing::LocalLoad local;
  local.counts = counts.get();
  local.total = &total;
  MapScanner s;
  map_scan_begin(&s, &t);
  MapOut out;
  out.buf = buf.get();
  out.cap = cap;
  out.load = &local;
  map_scan(&s, reinterpret_cast<const unsigned char *>(text.data()), text.size(), true, &out);
  routing::load_flush(&local);
  PathScan got{std::string(buf.get(), out.pos), {}};
  for (unsigned int r = 0; r < routing::kLoadResidues; ++r) {
    if (total.counts[r] != 0) got.loads[r] = total.counts[r];
  }
  return got;
}

// The loads the records should give: djb2 of each word, byte by byte.
std::map<unsigned int, std::uint64_t> loads_of(const std::string &records) {
  std::map<unsigned int, std::uint64_t> loads;
  std::size_t at = 0;
  while (at < records.size()) {
    const std::size_t nl = records.find('\n', at);
    ++loads[routing::djb2(records.data() + at, nl - 2 - at) % routing::kLoadResidues];
    at = nl + 1;
  }
  return loads;
}

TEST_F(MapTest, EveryScanPathGivesTheRecordsOfTheCharacterPath) {
  std::vector<std::pair<const char *, std::string>> inputs;
  inputs.emplace_back("all byte pairs", all_byte_pairs());
  // Bytes drawn towards letters, Latin-1 letters and signs, a combining
  // accent, Cyrillic and cut characters, fixed seed.
  const std::vector<std::string> pool = {
      "a",        "Z",        "q",        "\xC3\x89", "\xC3\xA9",     "\xC3\x80",
      "\xC3\xBF", "\xC3\x9F", "\xC3\x97", "\xC3\xB7", "\xC3",         "\xC2\xA0",
      "\x80",     "\xCC\x81", "\xD0\x96", "\xD1\x8F", "\xE2\x80\x99", "\xF0\x9F\x98\x80",
      " ",        ",",        "\n",       "1",        "\xFF"};
  unsigned int seed = 2024;
  const auto draw = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % pool.size();
  };
  std::string noise;
  for (int i = 0; i < 100000; ++i) noise += pool[draw()];
  inputs.emplace_back("noise", noise);
  // Latin-1 words of every length around the 16-byte vectors and the
  // 64-byte windows, at every offset of a window.
  std::string words;
  for (int len = 1; len <= 70; ++len) {
    for (int shift = 0; shift < 3; ++shift) {
      words += std::string(static_cast<std::size_t>(shift), ' ');
      for (int k = 0; k < len; ++k) words += (k % 5 == 3) ? "\xC3\x89" : (k % 2 ? "e" : "W");
      words += (len % 4 == 0) ? "\xC3\x97" : " ";
    }
  }
  inputs.emplace_back("Latin-1 words", words);
  inputs.emplace_back("long words", std::string(300, 'a') + " " + std::string(70, 'b') +
                                        "\xC3\xA9" + std::string(200, 'C') + " x");
  inputs.emplace_back("sample text",
                      read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt")));
  vmtest::for_each_locale(
      {"C", "C.UTF-8", "en_US.UTF-8", "tr_TR.UTF-8", "es_ES.ISO-8859-1"}, [&](const char *locale) {
        const bool utf8 = std::string(locale).find("UTF-8") != std::string::npos;
        for (const WordRule rule : {WordRule::kLatin1, WordRule::kUnicode}) {
          if (rule == WordRule::kUnicode && !utf8) continue;
          ScanTables t;
          build_scan_tables(&t, rule);
          t.path = ScanPath::kCharacters;
          std::vector<PathScan> want;
          for (const auto &input : inputs) want.push_back(scan_with(t, input.second));
          for (const ScanPath path : {ScanPath::kSse2, ScanPath::kAvx2}) {
            if (!scan_path_runs(path)) continue;
            t.path = path;
            for (std::size_t i = 0; i < inputs.size(); ++i) {
              const std::string label =
                  std::string(locale) + (rule == WordRule::kUnicode ? " unicode, " : " latin1, ") +
                  (path == ScanPath::kAvx2 ? "AVX2: " : "SSE2: ") + inputs[i].first;
              const PathScan got = scan_with(t, inputs[i].second);
              EXPECT_EQ(vmtest::first_difference(got.records, want[i].records), std::string::npos)
                  << label;
              EXPECT_EQ(got.loads, loads_of(got.records)) << label;
            }
          }
        }
      });
}

TEST_F(MapTest, LatinLettersTakeTheVectorPathUnderBothRules) {
  const struct {
    const char *locale;
    WordRule rule;
    bool pairs, direct, vector_lower;
  } cases[] = {
      {"en_US.UTF-8", WordRule::kLatin1, true, true, true},
      {"en_US.UTF-8", WordRule::kUnicode, true, true, true},
      {"C.UTF-8", WordRule::kUnicode, true, true, true},
      {"tr_TR.UTF-8", WordRule::kLatin1, true, true, false},         // 'I' keeps its case
      {"tr_TR.UTF-8", WordRule::kUnicode, true, false, false},       // 'I' lowers to two bytes
      {"es_ES.ISO-8859-1", WordRule::kLatin1, false, false, false},  // no pairs in one byte
  };
  constexpr int kTimes = 0x97 - 0x80;   // U+00D7, the multiplication sign
  constexpr int kDivide = 0xB7 - 0x80;  // U+00F7, the division sign
  for (const auto &c : cases) {
    const std::string label =
        std::string(c.locale) + (c.rule == WordRule::kUnicode ? " unicode" : " latin1");
    const vmtest::ScopedLocale guard(c.locale);
    if (!guard.ok()) {
      ADD_FAILURE() << "locale " << c.locale << " is not installed (LOCPATH)";
      continue;
    }
    ScanTables t;
    build_scan_tables(&t, c.rule);
    EXPECT_EQ(t.fast_pairs, c.pairs) << label;
    EXPECT_EQ(t.pairs_direct, c.direct) << label;
    EXPECT_EQ(t.pairs_case_bit, c.vector_lower) << label;
    if (!c.pairs) continue;
    // latin1 takes every pair as a letter; unicode all but the two signs.
    const bool signs = c.rule == WordRule::kLatin1;
    EXPECT_EQ((t.pair_letters >> kTimes) & 1, signs ? 1u : 0u) << label;
    EXPECT_EQ((t.pair_letters >> kDivide) & 1, signs ? 1u : 0u) << label;
    EXPECT_EQ(t.pair_letters | (1ULL << kTimes) | (1ULL << kDivide), ~0ULL) << label;
    EXPECT_EQ(t.pair_others, signs ? 0 : 2) << label;
  }
}

TEST_F(MapTest, TheUnicodeRuleTakesEveryLetterOfThePlaneAsTheLocaleLowersIt) {
  // Every character of the Basic Multilingual Plane and a few past it, a
  // blank after each: a letter is a word of its own, lowered by towlower
  // (a mark alone begins no word).
  std::string text;
  std::vector<long> cps;
  for (long cp = 1; cp < 0x10000; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) cps.push_back(cp);
  }
  for (const long cp : {0x10400L, 0x1D400L, 0x20000L}) cps.push_back(cp);
  for (const long cp : cps) text += vmtest::utf8_of(static_cast<char32_t>(cp)) + " ";
  vmtest::for_each_locale({"C.UTF-8", "en_US.UTF-8", "tr_TR.UTF-8"}, [&](const char *locale) {
    std::string want;
    for (const long cp : cps) {
      const bool letter = cp < 0x80 ? std::isalpha(static_cast<int>(cp)) != 0
                                    : std::iswalpha(static_cast<wint_t>(cp)) != 0;
      if (!letter) continue;
      const long lower = static_cast<long>(std::towlower(static_cast<wint_t>(cp)));
      want += vmtest::utf8_of(static_cast<char32_t>(lower > 0 && lower <= 0x10FFFF ? lower : cp)) +
              " 1\n";
    }
    ScanTables t;
    build_scan_tables(&t, WordRule::kUnicode);
    for (const ScanPath path : {ScanPath::kCharacters, ScanPath::kSse2, ScanPath::kAvx2}) {
      if (!scan_path_runs(path)) continue;
      t.path = path;
      const PathScan got = scan_with(t, text);
      EXPECT_EQ(vmtest::first_difference(got.records, want), std::string::npos)
          << locale << ", path " << static_cast<int>(path);
    }
  });
}

}  // namespace
