// Word table: 64-bit slots with linear probing over a
// power-of-two array, a lookup hash mixed from the words' 8-byte chunks,
// dense entries that keep each word's first chunk, words copied zero-padded
// into an arena of fixed-size blocks.

#include "WordTable.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Routing.h"
#include "WordScanImpl.h"
#include "WorkFiles.h"

struct WordArenaBlock {
  WordArenaBlock *next;
};

namespace {

using wordtable::kChunkBytes;
using wordtable::kHalfBits;
using wordtable::kLowHalf;
using wordtable::kPaddedWordBytes;
using wordtable::load_chunk;
using wordtable::lookup_hash;
using wordtable::padded_length;
using wordtable::same_word;

constexpr unsigned kInitialBits = 12;  // 4096 slots at first
constexpr std::size_t kMaxEntries = kLowHalf - 1;
// The slots double before more than half of them are used.
constexpr std::size_t kLoadDivisor = 2;
constexpr std::size_t kInitialEntries = std::size_t{1} << 10;
constexpr std::size_t kArenaBlockBytes = std::size_t{1} << 20;

// Doubles the slot array, placing every word anew.
int grow_slots(WordTable *t) {
  const std::size_t n = (t->mask + 1) * 2;
  auto *const slots = static_cast<std::uint64_t *>(std::calloc(n, sizeof(std::uint64_t)));
  if (slots == nullptr) return -1;
  for (std::size_t i = 0; i < t->used; ++i) {
    const WordEntry &e = t->entries[i];
    const std::uint64_t h = lookup_hash(reinterpret_cast<const unsigned char *>(e.word), e.len);
    std::size_t k = h & (n - 1);
    while (slots[k] != 0) k = (k + 1) & (n - 1);
    slots[k] = (h >> kHalfBits << kHalfBits) | (i + 1);
  }
  std::free(t->slots);
  t->slots = slots;
  t->mask = n - 1;
  return 0;
}

int grow_entries(WordTable *t) {
  const std::size_t n = t->capacity * 2;
  auto *const grown = static_cast<WordEntry *>(std::realloc(t->entries, n * sizeof(WordEntry)));
  if (grown == nullptr) return -1;
  t->entries = grown;
  t->capacity = n;
  return 0;
}

// A copy of the bytes bytes at word in the arena, or nullptr without memory.
const char *arena_copy(WordTable *t, const unsigned char *word, std::size_t bytes) {
  if (t->arena_left < bytes) {
    auto *const block =
        static_cast<WordArenaBlock *>(std::malloc(sizeof(WordArenaBlock) + kArenaBlockBytes));
    if (block == nullptr) return nullptr;
    block->next = t->blocks;
    t->blocks = block;
    t->arena_next = reinterpret_cast<char *>(block + 1);
    t->arena_left = kArenaBlockBytes;
  }
  char *const copy = t->arena_next;
  std::memcpy(copy, word, bytes);
  t->arena_next += bytes;
  t->arena_left -= bytes;
  return copy;
}

// The index of the padded word's entry, or -1 with *slot set to the free
// slot where the probe ended.
long long probe(const WordTable &t, const unsigned char *word, std::size_t len, std::uint64_t h,
                std::size_t *slot) {
  const std::uint64_t tag = h >> kHalfBits << kHalfBits;
  std::size_t k = h & t.mask;
  for (; t.slots[k] != 0; k = (k + 1) & t.mask) {
    if ((t.slots[k] & ~kLowHalf) != tag) continue;
    const std::size_t index = static_cast<std::size_t>(t.slots[k] & kLowHalf) - 1;
    if (same_word(t.entries[index], word, len)) return static_cast<long long>(index);
  }
  *slot = k;
  return -1;
}

// A padded copy of the len bytes at word, in buf.
const unsigned char *pad(const char *word, std::size_t len, unsigned char *buf) {
  std::memcpy(buf, word, len);
  std::memset(buf + len, 0, padded_length(len) - len);
  return buf;
}

}  // namespace

void word_table_clear(WordTable *t) {
  if (t->slots == nullptr) return;
  std::memset(t->slots, 0, (t->mask + 1) * sizeof(std::uint64_t));
  t->used = 0;
  if (t->blocks == nullptr) return;
  // The newest block stays; the older ones go.
  WordArenaBlock *old = t->blocks->next;
  while (old != nullptr) {
    WordArenaBlock *const next = old->next;
    std::free(old);
    old = next;
  }
  t->blocks->next = nullptr;
  t->arena_next = reinterpret_cast<char *>(t->blocks + 1);
  t->arena_left = kArenaBlockBytes;
}

int word_table_init(WordTable *t) {
  *t = WordTable{};
  const std::size_t n = std::size_t{1} << kInitialBits;
  t->slots = static_cast<std::uint64_t *>(std::calloc(n, sizeof(std::uint64_t)));
  t->entries = static_cast<WordEntry *>(std::malloc(kInitialEntries * sizeof(WordEntry)));
  if (t->slots == nullptr || t->entries == nullptr) {
    word_table_free(t);
    errno = ENOMEM;
    return -1;
  }
  t->mask = n - 1;
  t->capacity = kInitialEntries;
  return 0;
}

void word_table_free(WordTable *t) {
  std::free(t->slots);
  std::free(t->entries);
  WordArenaBlock *b = t->blocks;
  while (b != nullptr) {
    WordArenaBlock *const next = b->next;
    std::free(b);
    b = next;
  }
  *t = WordTable{};
}

int word_table_add_padded(WordTable *t, const unsigned char *word, std::size_t len,
                          std::uint64_t count) {
  if (t->slots == nullptr) {  // never initialised, or its initialisation failed
    errno = ENOMEM;
    return -1;
  }
  const std::uint64_t h = lookup_hash(word, len);
  std::size_t k = 0;
  const long long found = probe(*t, word, len, h, &k);
  if (found >= 0) {
    t->entries[found].count += count;
    return 0;
  }
  // A new word: room first, so that a failure leaves the table as it was.
  if (t->used >= kMaxEntries || (t->used == t->capacity && grow_entries(t) != 0)) {
    errno = ENOMEM;
    return -1;
  }
  if ((t->used + 1) * kLoadDivisor > t->mask + 1) {
    if (grow_slots(t) != 0) {
      errno = ENOMEM;
      return -1;
    }
    probe(*t, word, len, h, &k);
  }
  const char *const copy = arena_copy(t, word, padded_length(len));
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  t->entries[t->used] = WordEntry{copy, load_chunk(word), count, routing::djb2(copy, len),
                                  static_cast<std::uint32_t>(len)};
  t->slots[k] = (h >> kHalfBits << kHalfBits) | (t->used + 1);
  ++t->used;
  return 0;
}

int word_table_add(WordTable *t, const char *word, std::size_t len, std::uint64_t count) {
  unsigned char buf[kPaddedWordBytes];
  return word_table_add_padded(t, pad(word, len, buf), len, count);
}

int word_table_add_records(WordTable *t, const char *records, std::size_t n) {
  // The bytes of a record besides its word: the count " 1" and the newline.
  constexpr std::size_t kSuffix = workfiles::kMapRecordSuffixLen;
  const char *p = records;
  const char *const end = records + n;
  while (p < end) {
    const auto *const nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const std::size_t len = static_cast<std::size_t>(nl - p) + 1 - kSuffix;
    if (word_table_add(t, p, len, 1) != 0) return -1;
    p = nl + 1;
  }
  return 0;
}

const WordEntry *word_table_find(const WordTable &t, const char *word, std::size_t len) {
  if (t.slots == nullptr) return nullptr;
  unsigned char buf[kPaddedWordBytes];
  const unsigned char *const padded = pad(word, len, buf);
  std::size_t k = 0;
  const long long found = probe(t, padded, len, lookup_hash(padded, len), &k);
  return found >= 0 ? &t.entries[found] : nullptr;
}

namespace {

// The words of a scan into a table, each counted once.
struct TableSink {
  const CountRules *rules;
  WordTable *table;
  const TableBound *bound;  // or nullptr
  std::uint64_t words = 0;
  bool failed = false;

  void add(const unsigned char *padded, std::size_t len) {
    ++words;
    if (failed || word_table_bump(table, padded, len)) return;
    if (word_table_add_padded(table, padded, len, 1) != 0) {
      failed = true;
      return;
    }
    if (bound != nullptr && table->used >= bound->words) bound->spill(bound->arg, table);
  }

  // The len ASCII letters at p, lowered into whole zero-padded chunks
  // (readable bytes from p on may be read).
  void ascii(const unsigned char *p, int n, std::size_t readable) {
    const std::size_t len = static_cast<std::size_t>(n);
    std::uint64_t word[kPaddedWordBytes / kChunkBytes];
    const std::size_t chunks = padded_length(len) / kChunkBytes;
    if (rules->ascii_or_case_bit) {
      std::uint64_t spread;
      std::memset(&spread, 0x20, sizeof spread);
      const std::size_t tail = len - (chunks - 1) * kChunkBytes;
      const std::uint64_t keep = tail == kChunkBytes ? ~0ULL : (1ULL << (8 * tail)) - 1;
      if (readable >= chunks * kChunkBytes) {
        // Whole chunks, the bytes past the word masked away.
        for (std::size_t k = 0; k < chunks; ++k) {
          std::uint64_t c;
          std::memcpy(&c, p + k * kChunkBytes, sizeof c);
          word[k] = c | spread;
        }
        word[chunks - 1] &= keep;
      } else {
        // At the end of the block: the last chunk only up to the word's end.
        unsigned char copy[kPaddedWordBytes] = {};
        std::memcpy(copy, p, len);
        for (std::size_t k = 0; k < chunks; ++k) {
          std::uint64_t c;
          std::memcpy(&c, copy + k * kChunkBytes, sizeof c);
          word[k] = c | spread;
        }
        word[chunks - 1] &= keep;
      }
    } else {
      const char *const lower = rules->tables->lower_byte;
      auto *const bytes = reinterpret_cast<unsigned char *>(word);
      for (std::size_t k = 0; k < len; ++k) bytes[k] = static_cast<unsigned char>(lower[p[k]]);
      std::memset(bytes + len, 0, chunks * kChunkBytes - len);
    }
    add(reinterpret_cast<const unsigned char *>(word), len);
  }

  // A gathered word, lowered by the word rule.
  void word(char *raw, int wlen) {
    unsigned char lowered[kPaddedWordBytes] = {};
    const int len =
        wordscan::lower_word(raw, wlen, *rules->tables, reinterpret_cast<char *>(lowered));
    if (len > 0) add(lowered, static_cast<std::size_t>(len));
  }
};

}  // namespace

CountRules count_rules(const ScanTables &t) {
  CountRules rules;
  rules.tables = &t;
  bool standard = t.ascii_letters_az && t.ascii_words_direct;
  for (int c = 'A'; c <= 'Z' && standard; ++c) {
    standard = t.lower_byte[c] == static_cast<char>(c | 0x20) &&
               t.lower_byte[c | 0x20] == static_cast<char>(c | 0x20);
  }
  rules.ascii_or_case_bit = standard;
  return rules;
}

int count_scan(MapScanner *s, const CountRules &rules, const unsigned char *data, std::size_t n,
               bool last, WordTable *table, std::uint64_t *words, const TableBound *bound) {
  TableSink sink{&rules, table, bound};
  wordscan::scan(s, data, n, last, &sink);
  *words = sink.words;
  if (!sink.failed) return 0;
  errno = ENOMEM;
  return -1;
}
