// Fuzz target of the map stage's scan over arbitrary bytes, under the C,
// en_US.UTF-8, tr_TR.UTF-8 and es_ES.ISO-8859-1 locales with the latin1 word
// rule and under en_US.UTF-8 with the unicode rule. For every input:
//   - the records of the scan in one block are the same on every path this
//     processor runs (the character path, one character at a time, and the
//     fast paths of 16-byte and 32-byte vectors), and so is the reducer
//     plan's count of them by the djb2 hash of their words;
//   - under the latin1 rule they equal those of the plain rules
//     (is_utf8_letter per character, normalize_utf8 per word, characters
//     past 255 bytes dropped); under the unicode rule those of its
//     definition (iswalpha, the marks, towlower per character), every
//     record is a word of 1 to 255 bytes, and text that is all ASCII gives
//     the latin1 rule's records;
//   - the scan fed in blocks cut anywhere, through a map file, gives the
//     same records, and the scanner is at a boundary at every split point;
//   - the chunks between all split points, each scanned by a fresh scanner,
//     give the same records, and map_last_split finds the largest split
//     point;
//   - the scan that counts its words in a table, fed the same blocks,
//     counts the words of those records, each as often.
//
// Input: byte 0 picks the locale and word rule (kModes) and the path of
// the checks after the first (kPaths; the widest this processor runs when
// it does not run that one), byte 1 seeds the block cuts (fuzz::cuts_from),
// the rest is the text.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Map.h"
#include "Routing.h"
#include "WordTable.h"

namespace {

struct Mode {
  int locale;
  WordRule rule;
};
constexpr Mode kModes[] = {
    {0, WordRule::kLatin1},
    {1, WordRule::kLatin1},
    {2, WordRule::kLatin1},
    {3, WordRule::kLatin1},
    {fuzz::kUtf8Locale, WordRule::kUnicode},
};
constexpr int kNumModes = sizeof kModes / sizeof kModes[0];
// The scan's paths; the character path is the one the others must agree
// with.
constexpr ScanPath kPaths[] = {ScanPath::kCharacters, ScanPath::kSse2, ScanPath::kAvx2};
constexpr int kNumPaths = sizeof kPaths / sizeof kPaths[0];
constexpr const char *kPathNames[] = {"character path", "SSE2 path", "AVX2 path"};
// The latin1 rule under the unicode rule's locale, for text both rules read
// alike.
constexpr int kUtf8Latin1Mode = 1;
static_assert(kModes[kUtf8Latin1Mode].locale == fuzz::kUtf8Locale &&
              kModes[kUtf8Latin1Mode].rule == WordRule::kLatin1);
constexpr std::size_t kHeaderBytes = 2;
// The bounded tables of the counting scan hold 1 to this many words.
constexpr std::size_t kMostBound = 7;
// map_last_split is checked at the end of the text and at the first of
// these many block ends.
constexpr int kLastSplitChecks = 16;

// The scan tables of each mode and path, built once the mode's locale is
// current.
ScanTables tables[kNumModes][kNumPaths];
bool tables_built[kNumModes];

const ScanTables &tables_of(int mode, int path) {
  if (!tables_built[mode]) {
    for (ScanTables &t : tables[mode]) build_scan_tables(&t, kModes[mode].rule);
    for (int p = 0; p < kNumPaths; ++p) tables[mode][p].path = kPaths[p];
    tables_built[mode] = true;
  }
  return tables[mode][path];
}

// The reducer plan's counts of records, by the residue of their hash.
using LoadCounts = std::map<unsigned int, std::uint64_t>;

// The counts the records should give: djb2 of each word, byte by byte.
LoadCounts loads_of_records(const std::string &records) {
  LoadCounts loads;
  std::size_t at = 0;
  while (at < records.size()) {
    const std::size_t nl = records.find('\n', at);
    const std::size_t len = nl + 1 - workfiles::kMapRecordSuffixLen - at;
    ++loads[routing::djb2(records.data() + at, len) % routing::kLoadResidues];
    at = nl + 1;
  }
  return loads;
}

// A per-thread load count, as a scan into memory keeps it.
struct ScanLoad {
  std::unique_ptr<std::uint32_t[]> counts{new std::uint32_t[routing::kLoadResidues]()};
  routing::LocalLoad local;
  ScanLoad() { local.counts = counts.get(); }
};

// The counts of l, which is emptied for the next input; residues lists
// every residue counted past its small table.
LoadCounts take_loads(ScanLoad *l, const LoadCounts &residues) {
  LoadCounts got;
  for (routing::LoadCacheSlot &c : l->local.cache) {
    if (c.key != 0) got[c.key - 1] += c.count;
    c = routing::LoadCacheSlot{};
  }
  for (const auto &r : residues) {
    if (l->counts[r.first] != 0) got[r.first] += l->counts[r.first];
    l->counts[r.first] = 0;
  }
  l->local.cache_used = 0;
  l->local.since_flush = 0;
  return got;
}

// The map stage by its plain rules alone.
std::string reference_map(const unsigned char *text, std::size_t n) {
  std::string out, word;
  const auto emit = [&] {
    if (word.empty()) return;
    char buf[workfiles::kMaxWordBytes + 1] = {};
    word.copy(buf, word.size());
    normalize_utf8(buf);
    out.append(buf, word.size());
    out += workfiles::kMapRecordSuffix;
    word.clear();
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char s[2] = {text[i], i + 1 < n ? text[i + 1] : static_cast<unsigned char>(0)};
    int len = utf8_char_len(s[0]);
    bool letter = false;
    if (i + static_cast<std::size_t>(len) > n) {
      len = static_cast<int>(n - i);  // cut by the end of the input: no letter
    } else {
      letter = is_utf8_letter(s, &len) != 0;
    }
    if (!letter) {
      emit();
    } else if (word.size() + static_cast<std::size_t>(len) <= workfiles::kMaxWordBytes) {
      word.append(reinterpret_cast<const char *>(text + i), static_cast<std::size_t>(len));
    }
    i += static_cast<std::size_t>(len);
  }
  emit();
  return out;
}

// The code point of the well-formed UTF-8 character of len (2 to 4) bytes
// at p, or -1.
long decoded(const unsigned char *p, int len) {
  constexpr long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  long cp = p[0] & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

// cp as UTF-8, appended to out.
void append_utf8(long cp, std::string *out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The map stage's unicode rule by its plain definition, character by
// character through the locale: a byte alone by isalpha; a well-formed
// character of more bytes is a letter where iswalpha says so, a mark (it
// extends a word begun) where it is graphic, no letter and of no width;
// each character of a word lowered by towlower, the word cut before a
// character its lower case would take past 255 bytes.
std::string reference_unicode_map(const unsigned char *text, std::size_t n) {
  std::string out, word;
  const auto emit = [&] {
    if (word.empty()) return;
    std::string lower;
    for (std::size_t i = 0; i < word.size();) {
      const auto *const p = reinterpret_cast<const unsigned char *>(word.data() + i);
      const int len = utf8_char_len(p[0]);
      const long cp = len == 1 ? p[0] : decoded(p, len);
      const long lc = static_cast<long>(std::towlower(static_cast<wint_t>(cp)));
      std::string one;
      append_utf8(lc > 0 && lc <= 0x10FFFF ? lc : cp, &one);
      if (lower.size() + one.size() > workfiles::kMaxWordBytes) break;
      lower += one;
      i += static_cast<std::size_t>(len);
    }
    out += lower;
    out += workfiles::kMapRecordSuffix;
    word.clear();
  };
  std::size_t i = 0;
  while (i < n) {
    std::size_t len = static_cast<std::size_t>(utf8_char_len(text[i]));
    bool letter = false;
    bool mark = false;
    if (i + len > n) {
      len = n - i;  // cut by the end of the input: no letter
    } else if (len == 1) {
      letter = std::isalpha(text[i]) != 0;
    } else {
      const long cp = decoded(text + i, static_cast<int>(len));
      const wint_t wc = static_cast<wint_t>(cp);
      letter = cp >= 0 && std::iswalpha(wc) != 0;
      mark =
          cp >= 0 && !letter && std::iswgraph(wc) != 0 && ::wcwidth(static_cast<wchar_t>(wc)) == 0;
    }
    if (!letter && !(mark && !word.empty())) {
      emit();
    } else if (word.size() + len <= workfiles::kMaxWordBytes) {
      word.append(reinterpret_cast<const char *>(text + i), len);
    }
    i += len;
  }
  emit();
  return out;
}

// The records of the n bytes at text scanned in one block into memory, in
// a buffer of exactly the size map_chunk_output_bytes asks for; load, when
// set, counts them.
std::string scan_whole(const ScanTables &t, const unsigned char *text, std::size_t n,
                       long long *words, routing::LocalLoad *load = nullptr) {
  const std::size_t cap = map_chunk_output_bytes(n);
  const std::unique_ptr<char[]> buf(new char[cap]);
  MapScanner s;
  map_scan_begin(&s, &t);
  MapOut out;
  out.buf = buf.get();
  out.cap = cap;
  out.load = load;
  map_scan(&s, text, n, true, &out);
  FUZZ_REQUIRE(map_scan_at_boundary(s), "scanner not at a boundary after the last block");
  FUZZ_REQUIRE(out.pos <= cap, "records of %zu bytes in a buffer of %zu", out.pos, cap);
  *words = out.words;
  return std::string(buf.get(), out.pos);
}

// The records of the text fed in blocks of lengths drawn from cuts into a
// map file (the stage's 64 KiB output buffer). The end comes with the last
// block or as an empty block after it, as the cuts say. At every split
// point the scanner must be at a boundary.
std::string scan_in_blocks(const ScanTables &t, const unsigned char *text, std::size_t n,
                           const std::vector<bool> &split, fuzz::Cuts *cuts, long long *words,
                           std::vector<std::size_t> *block_ends) {
  const int fd = fuzz::memfd_with("", 0);
  const std::unique_ptr<char[]> buf(new char[workfiles::kIoChunk]);
  MapScanner s;
  map_scan_begin(&s, &t);
  MapOut out;
  out.fd = fd;
  out.buf = buf.get();
  out.cap = workfiles::kIoChunk;
  const bool end_alone = (fuzz::next_random(cuts) & 1) != 0;
  std::size_t at = 0;
  bool ended = false;
  while (!ended) {
    const std::size_t len = std::min(fuzz::next_cut(cuts), n - at);
    ended = at + len == n && !end_alone;
    map_scan(&s, text + at, len, ended, &out);
    at += len;
    block_ends->push_back(at);
    if (!ended && split[at]) {
      FUZZ_REQUIRE(map_scan_at_boundary(s), "scanner not at a boundary at split point %zu", at);
    }
    if (at == n && end_alone && !ended) {
      map_scan(&s, text + n, 0, true, &out);
      ended = true;
    }
  }
  int pos = static_cast<int>(out.pos);
  flush_out(fd, buf.get(), &pos);
  *words = out.words;
  std::string records = fuzz::file_content(fd);
  ::close(fd);
  return records;
}

// Checks the records of the unicode rule: words of 1 to 255 bytes, each
// followed by " 1\n".
void check_record_shapes(const std::string &records, long long words) {
  long long seen = 0;
  std::size_t start = 0;
  while (start < records.size()) {
    const std::size_t nl = records.find('\n', start);
    FUZZ_REQUIRE(nl != std::string::npos, "records end without a newline");
    const std::size_t len = nl + 1 - start;
    FUZZ_REQUIRE(
        len > workfiles::kMapRecordSuffixLen &&
            len <= workfiles::kMaxWordBytes + workfiles::kMapRecordSuffixLen &&
            records.compare(nl + 1 - workfiles::kMapRecordSuffixLen, workfiles::kMapRecordSuffixLen,
                            workfiles::kMapRecordSuffix) == 0,
        "malformed record '%s'", fuzz::escaped(records.substr(start, len)).c_str());
    ++seen;
    start = nl + 1;
  }
  FUZZ_REQUIRE(seen == words, "%lld records counted as %lld", seen, words);
}

}  // namespace

// The words of the records of a scan, with how often each occurs.
std::map<std::string, long long> counts_of_records(const std::string &records) {
  std::map<std::string, long long> counts;
  std::size_t at = 0;
  while (at < records.size()) {
    const std::size_t nl = records.find('\n', at);
    const std::size_t end = nl - workfiles::kMapRecordSuffixLen + 1;
    ++counts[records.substr(at, end - at)];
    at = nl + 1;
  }
  return counts;
}

// Counts of words taken out of word tables, and their sum.
struct TableCounts {
  std::map<std::string, long long> counts;
  std::uint64_t total = 0;
  std::size_t bound = 0;  // what a table written out here held at most
};

// Adds the words of t to the TableCounts at arg and empties t.
void take_table(void *arg, WordTable *t) {
  auto *const out = static_cast<TableCounts *>(arg);
  FUZZ_REQUIRE(out->bound == 0 || t->used <= out->bound, "a table of %zu words past its bound",
               t->used);
  for (std::size_t e = 0; e < t->used; ++e) {
    const WordEntry entry = word_table_entry(*t, e);
    out->counts[std::string(entry.word, entry.len)] += static_cast<long long>(entry.count);
    out->total += entry.count;
  }
  word_table_clear(t);
}

// The words count_scan finds in the text fed in the blocks that end at
// ends (and a last one to the text's end), counted in a word table that
// is written out whenever it holds bound words (0: never).
std::map<std::string, long long> count_in_blocks(const ScanTables &t, const unsigned char *text,
                                                 std::size_t n,
                                                 const std::vector<std::size_t> &ends,
                                                 std::size_t bound) {
  WordTable table;
  FUZZ_REQUIRE(word_table_init(&table) == 0, "no memory for a word table");
  const CountRules rules = count_rules(t);
  TableCounts taken;
  taken.bound = bound;
  const TableBound at{bound, take_table, &taken};
  MapScanner s;
  map_scan_begin(&s, &t);
  std::size_t from = 0;
  std::uint64_t words = 0;
  for (std::size_t k = 0; k <= ends.size(); ++k) {
    const std::size_t to = k < ends.size() ? std::max(ends[k], from) : n;
    std::uint64_t found = 0;
    FUZZ_REQUIRE(count_scan(&s, rules, text + from, to - from, k == ends.size(), &table, &found,
                            bound > 0 ? &at : nullptr) == 0,
                 "count_scan ran out of memory");
    words += found;
    from = to;
  }
  take_table(&taken, &table);
  const std::map<std::string, long long> &counts = taken.counts;
  const std::uint64_t total = taken.total;
  FUZZ_REQUIRE(total == words, "%llu words counted, %llu found",
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(words));
  word_table_free(&table);
  return counts;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const int mode = data[0] % kNumModes;
  int path = data[0] / kNumModes % kNumPaths;
  if (!scan_path_runs(kPaths[path])) path = static_cast<int>(widest_scan_path());
  fuzz::Cuts cuts = fuzz::cuts_from(data[1]);
  const unsigned char *const text = data + kHeaderBytes;
  const std::size_t n = size - kHeaderBytes;
  fuzz::use_locale(kModes[mode].locale);
  const ScanTables &t = tables_of(mode, path);

  long long words = 0;
  static ScanLoad load;
  const std::string whole = scan_whole(t, text, n, &words, &load.local);
  const LoadCounts want_loads = loads_of_records(whole);
  FUZZ_REQUIRE(take_loads(&load, want_loads) == want_loads,
               "the %s counts other hashes than those of its records", kPathNames[path]);
  for (int p = 0; p < kNumPaths; ++p) {
    if (p == path || !scan_path_runs(kPaths[p])) continue;
    long long path_words = 0;
    const std::string other = scan_whole(tables_of(mode, p), text, n, &path_words);
    fuzz::expect_same(other, whole, kPathNames[p]);
    FUZZ_REQUIRE(path_words == words, "%lld records on the %s, %lld on the %s", path_words,
                 kPathNames[p], words, kPathNames[path]);
  }
  if (kModes[mode].rule == WordRule::kLatin1) {
    fuzz::expect_same(whole, reference_map(text, n), "one-block scan against the plain rules");
  } else {
    fuzz::expect_same(whole, reference_unicode_map(text, n),
                      "one-block scan against the unicode rule's definition");
    check_record_shapes(whole, words);
    bool ascii = true;
    for (std::size_t i = 0; i < n && ascii; ++i) ascii = text[i] < 0x80;
    if (ascii) {
      long long latin1_words = 0;
      const std::string latin1 =
          scan_whole(tables_of(kUtf8Latin1Mode, path), text, n, &latin1_words);
      fuzz::expect_same(whole, latin1, "unicode rule against the latin1 rule on ASCII text");
    }
  }
  long long lines = 0;
  for (const char c : whole) lines += c == '\n';
  FUZZ_REQUIRE(lines == words, "%lld records counted as %lld", lines, words);

  // Split points, and the largest one at or below each position.
  std::vector<bool> split(n + 1, false);
  std::vector<std::size_t> last_split(n + 1, 0);
  for (std::size_t i = 0; i <= n; ++i) {
    split[i] = map_split_point(text, i, t);
    last_split[i] = split[i] ? i : (i > 0 ? last_split[i - 1] : 0);
  }

  long long block_words = 0;
  std::vector<std::size_t> block_ends;
  const std::string blocks = scan_in_blocks(t, text, n, split, &cuts, &block_words, &block_ends);
  fuzz::expect_same(blocks, whole, "scan in blocks against the scan in one block");
  FUZZ_REQUIRE(block_words == words, "%lld records in blocks, %lld in one", block_words, words);

  std::string chunks;
  std::size_t from = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i < n && !split[i]) continue;
    long long chunk_words = 0;
    chunks += scan_whole(t, text + from, i - from, &chunk_words);
    from = i;
  }
  fuzz::expect_same(chunks, whole, "chunks between split points against the whole scan");

  // The same scan counting its words in a table (VerbamillMPI's map, the
  // chain's combined map), fed the same blocks: the same words, as often;
  // also when the table is written out at a bound of 1 to 7 words, and
  // when the table takes the words of the records themselves.
  const std::map<std::string, long long> want = counts_of_records(whole);
  FUZZ_REQUIRE(count_in_blocks(t, text, n, block_ends, 0) == want,
               "the counted words differ from the records");
  FUZZ_REQUIRE(count_in_blocks(t, text, n, block_ends, 1 + n % kMostBound) == want,
               "the words counted in a bounded table differ from the records");
  {
    WordTable table;
    FUZZ_REQUIRE(word_table_init(&table) == 0, "no memory for a word table");
    FUZZ_REQUIRE(word_table_add_records(&table, whole.data(), whole.size()) == 0,
                 "word_table_add_records ran out of memory");
    TableCounts from_records;
    take_table(&from_records, &table);
    FUZZ_REQUIRE(from_records.counts == want, "the words of the records differ from the records");
    word_table_free(&table);
  }

  FUZZ_REQUIRE(map_last_split(text, n, t) == last_split[n], "map_last_split(%zu) is %zu, not %zu",
               n, map_last_split(text, n, t), last_split[n]);
  for (int k = 0; k < kLastSplitChecks && k < static_cast<int>(block_ends.size()); ++k) {
    const std::size_t at = block_ends[static_cast<std::size_t>(k)];
    FUZZ_REQUIRE(map_last_split(text, at, t) == last_split[at],
                 "map_last_split(%zu) is %zu, not %zu", at, map_last_split(text, at, t),
                 last_split[at]);
  }
  return 0;
}
