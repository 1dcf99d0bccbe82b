// Tests of the benchmark's two word scans (bench/scan_words.h): over any
// blocks they find the words of the plain latin1 rule, cut at 255 bytes and
// carried across blocks, both of them; they find what the map stage's own
// map_scan finds; and the sinks lower and hash a word as the map stage does.

#include "scan_words.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Map.h"
#include "Routing.h"
#include "test_support.h"

namespace {

using scanwords::kBlockPad;
using scanwords::kMaxWordBytes;

// The words as they come, raw.
struct CollectSink {
  std::vector<std::string> words;
  void operator()(const unsigned char *raw, std::size_t len) {
    words.emplace_back(reinterpret_cast<const char *>(raw), len);
  }
};

// The plain rule, character by character over the whole text: a letter is
// an ASCII letter or 0xC3 followed by a continuation byte; a character's
// length comes from its lead byte, cut by the end of the text; a word keeps
// the letters of its run that fit 255 bytes before the first that does not.
std::vector<std::string> reference_words(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  bool full = false;
  const auto *const p = reinterpret_cast<const unsigned char *>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = scanwords::utf8_char_len(p[i]);
    if (len > text.size() - i) len = text.size() - i;
    const bool letter = (len == 1 && scanwords::is_az(p[i])) ||
                        (len == 2 && p[i] == 0xC3 && scanwords::is_continuation(p[i + 1]));
    if (letter) {
      if (!full && word.size() + len <= kMaxWordBytes) {
        word.append(text, i, len);
      } else {
        full = true;
      }
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
      full = false;
    }
    i += len;
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// The text cut into blocks of the given sizes in turn (the last one as
// often as needed), each in a buffer of its own followed by the zeros the
// mask scan needs, and nothing more.
std::vector<std::vector<unsigned char>> blocks_of(const std::string &text,
                                                  const std::vector<std::size_t> &sizes) {
  std::vector<std::vector<unsigned char>> blocks;
  for (std::size_t at = 0, k = 0; at < text.size(); ++k) {
    const std::size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], text.size() - at);
    std::vector<unsigned char> b(n + kBlockPad, 0);
    std::memcpy(b.data(), text.data() + at, n);
    blocks.push_back(std::move(b));
    at += n;
  }
  return blocks;
}

enum class Approach { kRun, kMask };

std::vector<std::string> scan_words(Approach approach, const std::string &text,
                                    const std::vector<std::size_t> &sizes) {
  const auto blocks = blocks_of(text, sizes);
  CollectSink sink;
  scanwords::RunScan run;
  scanwords::MaskScan mask;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const std::size_t n = blocks[k].size() - kBlockPad;
    const bool last = k + 1 == blocks.size();
    if (approach == Approach::kRun) {
      scanwords::run_scan(&run, blocks[k].data(), n, last, sink);
    } else {
      scanwords::mask_scan(&mask, blocks[k].data(), n, last, sink);
    }
  }
  if (blocks.empty()) {  // an empty input: one empty last block
    const unsigned char zeros[kBlockPad] = {};
    if (approach == Approach::kRun) {
      scanwords::run_scan(&run, zeros, 0, true, sink);
    } else {
      scanwords::mask_scan(&mask, zeros, 0, true, sink);
    }
  }
  return sink.words;
}

// Block sizes that put a block's end everywhere: inside characters, words,
// 16-byte runs and 64-byte windows.
const std::vector<std::vector<std::size_t>> kBlockings = {{1},
                                                          {2},
                                                          {3},
                                                          {5},
                                                          {15},
                                                          {16},
                                                          {17},
                                                          {63},
                                                          {64},
                                                          {65},
                                                          {127},
                                                          {1000},
                                                          {std::size_t{1} << 20},
                                                          {7, 64, 1, 250, 3}};

const char *name_of(Approach a) { return a == Approach::kRun ? "run scan" : "mask scan"; }

// Where two lists of words first differ ("" when they are the same), with
// the bytes of both words escaped.
std::string word_difference(const std::vector<std::string> &got,
                            const std::vector<std::string> &want) {
  if (got == want) return "";
  std::size_t first = 0;
  while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
  const auto shown = [](const std::vector<std::string> &words, std::size_t i) {
    if (i >= words.size()) return std::string("<none>");
    std::string out;
    for (const char c : words[i]) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string(hex);
    }
    return "'" + out + "'";
  };
  return "word " + std::to_string(first) + " of " + std::to_string(want.size()) + " differs (" +
         std::to_string(got.size()) + " found): " + shown(got, first) + " for " +
         shown(want, first);
}

// Expects both scans over every blocking to find the plain rule's words.
void expect_reference_words(const std::string &label, const std::string &text) {
  const std::vector<std::string> want = reference_words(text);
  for (const Approach a : {Approach::kRun, Approach::kMask}) {
    for (const auto &sizes : kBlockings) {
      const std::string diff = word_difference(scan_words(a, text, sizes), want);
      if (!diff.empty()) {
        ADD_FAILURE() << label << ": " << name_of(a) << ", blocks of " << sizes.front() << ": "
                      << diff;
        return;
      }
    }
  }
}

std::string letters(std::size_t n, char c) { return std::string(n, c); }

TEST(ScanWords, BothScansFindThePlainRulesWords) {
  const std::string e_acute = "\xC3\xA9";
  const std::string e_capital = "\xC3\x89";
  static const struct {
    const char *label;
    std::string text;
  } cases[] = {
      {"empty input", ""},
      {"one letter", "a"},
      {"words and separators", "The the, THE cat.\n  dog\tx1y-x_y'x"},
      {"no letters", "12 -- ,.\n@[`{"},
      {"zero bytes inside the text", std::string("ab\0cd\0\0ef", 9)},
      {"Latin-1 letters",
       "\xC3\x89"
       "cole \xC3\xA9t\xC3\xA9 caf\xC3\xA9 na\xC3\xAFve"},
      {"a Latin-1 word at the end", "d" + e_acute},
      {"a word of 255 letters whole", letters(kMaxWordBytes, 'q') + " end"},
      {"letters past 255 dropped", letters(kMaxWordBytes, 'Q') + "QQQ q"},
      {"a run of 300 letters at the end", letters(300, 'z')},
      {"a run of 1000 letters between words", "a " + letters(1000, 'b') + " c"},
      {"a two-byte letter filling 255", letters(253, 'a') + e_acute + "x y"},
      {"a two-byte letter past 255, then letters", letters(254, 'a') + e_acute + "bc xyz"},
      {"Latin-1 past 255", letters(200, 'a') +
                               [&] {
                                 std::string s;
                                 for (int i = 0; i < 40; ++i) s += e_capital;
                                 return s;
                               }() +
                               " z"},
      {"C3 before an ASCII letter is one non-letter of two bytes",
       "ab\xC3"
       "cd ef"},
      {"other two-byte letters separate",
       "dvo\xC5\x99\xC3\xA1k \xC5\x81\xC3\xB3"
       "d\xC5\xBA"},
      {"three- and four-byte characters separate",
       "ab\xE2\x82\xAC"
       "cd e\xF0\x9F\x98\x80"
       "fg"},
      {"ill-formed sequences",
       "ab\xE2\x82"
       "cd \xF0\x9F"
       "x \x80\xBF"
       "y \xF8\xFF"
       "z"},
      {"the input ends inside a character", "abc\xC3"},
      {"the input ends inside three bytes", "abc \xE2\x82"},
      {"a word across a 64-byte window", letters(60, ' ') + "AbcdEfgh x"},
      {"a high byte at a window's end", letters(63, 'a') + e_acute + letters(70, 'b')},
      {"high bytes in every window",
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += letters(static_cast<std::size_t>(i), 'k') + "\xC3\xB1 ";
         return s;
       }()},
  };
  for (const auto &c : cases) expect_reference_words(c.label, c.text);
}

// What random_text makes: runs of at most max_run characters, Latin-1
// letters only among the first latin1_run characters of a run, and with
// runs_apart a blank after every run of letters (otherwise the runs of
// letters next to each other make one word).
struct Shape {
  unsigned max_run;
  unsigned latin1_run;
  bool runs_apart;
};

// A random text of runs of letters (ASCII, capital or not, and two-byte
// Latin-1 letters) and of other bytes, of every length up to the shape's
// longest run, so that words meet the blocks, windows and the 255-byte cut
// at every offset.
std::string random_text(unsigned seed, std::size_t bytes, const Shape &shape) {
  static const char *const kAscii[] = {"a", "b", "e", "z", "A", "Q", "Z"};
  static const char *const kLatin1[] = {"\xC3\xA9", "\xC3\x89", "\xC3\xB1", "\xC3\xBF", "\xC3\x80"};
  static const char *const kOthers[] = {" ",
                                        "\n",
                                        ".",
                                        "0",
                                        "@",
                                        "[",
                                        "`",
                                        "{",
                                        "\x80",
                                        "\xFF",
                                        "\xE2\x82\xAC",
                                        "\xC3",
                                        "\xF0\x9F\x98\x80",
                                        "\xC5\x81",
                                        "\xE2"};
  const auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::string text;
  while (text.size() < bytes) {
    const unsigned kind = next(3);
    const unsigned run = 1 + (next(8) == 0 ? next(shape.max_run) : next(6));
    for (unsigned i = 0; i < run; ++i) {
      if (kind == 0) {
        text += kAscii[next(std::size(kAscii))];
      } else if (kind == 1) {
        text += i < shape.latin1_run && next(2) == 0 ? kLatin1[next(std::size(kLatin1))]
                                                     : kAscii[next(std::size(kAscii))];
      } else {
        text += kOthers[next(std::size(kOthers))];
      }
    }
    if (shape.runs_apart && kind != 2) text += ' ';
  }
  return text;
}

TEST(ScanWords, BothScansFindThePlainRulesWordsInRandomText) {
  constexpr std::size_t kBytes = 200000;
  constexpr unsigned kMaxRun = 300;
  for (const unsigned seed : {1u, 2u, 3u}) {
    expect_reference_words("seed " + std::to_string(seed),
                           random_text(seed, kBytes, {kMaxRun, kMaxRun, false}));
  }
}

// The records map_scan writes for text, as one block, under the current
// locale: the lowered words.
std::vector<std::string> map_scan_words(const std::string &text) {
  ScanTables tables;
  build_scan_tables(&tables, WordRule::kLatin1);
  std::vector<char> buf(map_chunk_output_bytes(text.size()));
  MapScanner scanner;
  map_scan_begin(&scanner, &tables);
  MapOut out;
  out.buf = buf.data();
  out.cap = buf.size();
  map_scan(&scanner, reinterpret_cast<const unsigned char *>(text.data()), text.size(), true, &out);
  std::vector<std::string> words;
  const std::string records(buf.data(), out.pos);
  for (const std::string &line : vmtest::lines_of(records)) {
    words.push_back(line.substr(0, line.size() - std::strlen(" 1")));
  }
  return words;
}

// Lowers every word as the sinks do.
std::vector<std::string> lowered(const std::vector<std::string> &words) {
  std::vector<std::string> out;
  for (const std::string &w : words) {
    std::string lower(w.size(), '\0');
    scanwords::lower_word(reinterpret_cast<const unsigned char *>(w.data()), w.size(),
                          lower.data());
    out.push_back(lower);
  }
  return out;
}

TEST(ScanWords, TheMapStagesScanFindsTheSameWordsLoweredTheSameWay) {
  // Every word one run, its two-byte letters among its first 100
  // characters: none of them reaches the 255-byte cut, where the map stage
  // takes letters after a dropped one.
  constexpr std::size_t kBytes = 300000;
  constexpr Shape kShape = {300, 100, true};
  const std::string text = random_text(9, kBytes, kShape) + " " + letters(400, 'W') +
                           " \xC3\x80\xC3\x9E\xC3\x97\xC3\x9F\xC3\xBF";
  vmtest::for_each_locale({"C.UTF-8", "en_US.UTF-8"}, [&](const char *locale) {
    const std::vector<std::string> want = map_scan_words(text);
    ASSERT_GT(want.size(), 1000u) << locale;
    for (const Approach a : {Approach::kRun, Approach::kMask}) {
      for (const auto &sizes : {std::vector<std::size_t>{64}, std::vector<std::size_t>{4093}}) {
        EXPECT_EQ(word_difference(lowered(scan_words(a, text, sizes)), want), "")
            << locale << ": " << name_of(a) << ", blocks of " << sizes.front();
      }
    }
  });
}

TEST(ScanWords, TheSinksCountAndHashAsTheMapStageRoutes) {
  const std::string text = random_text(4, 100000, {40, 40, false});
  const std::vector<std::string> words = lowered(reference_words(text));
  std::uint64_t want_hash = 0;
  for (const std::string &w : words) want_hash += routing::djb2(w.data(), w.size());
  const auto blocks = blocks_of(text, {1000});
  // The sinks hold a record buffer each: too large for the stack.
  const auto hash_sinks = std::make_unique<scanwords::LowerHashSink[]>(2);
  scanwords::LowerHashSink &run_hash = hash_sinks[0];
  scanwords::LowerHashSink &mask_hash = hash_sinks[1];
  scanwords::CountSink run_count, mask_count;
  scanwords::RunScan r1, r2;
  scanwords::MaskScan m1, m2;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const std::size_t n = blocks[k].size() - kBlockPad;
    const bool last = k + 1 == blocks.size();
    scanwords::run_scan(&r1, blocks[k].data(), n, last, run_hash);
    scanwords::run_scan(&r2, blocks[k].data(), n, last, run_count);
    scanwords::mask_scan(&m1, blocks[k].data(), n, last, mask_hash);
    scanwords::mask_scan(&m2, blocks[k].data(), n, last, mask_count);
  }
  for (const auto *sink : {&run_hash, &mask_hash}) {
    EXPECT_EQ(sink->words, words.size());
    EXPECT_EQ(sink->hash, want_hash);
  }
  EXPECT_EQ(run_count.words, words.size());
  EXPECT_EQ(mask_count.words, words.size());
}

}  // namespace
