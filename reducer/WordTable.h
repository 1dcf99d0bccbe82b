// Word table: the counts of the distinct words of a stretch of text (of one
// rank of VerbamillMPI, of one piece of the chain's input).
// The distinct words stand in a dense array of entries, in the order they
// were first added; an open-addressing hash table of 64-bit slots (the
// high half of a lookup hash over the word's 8-byte chunks, and the
// entry's index) finds them; the words' bytes are copied, zero-padded to
// whole chunks, into an arena of fixed-size blocks. A lookup of a word of
// up to eight bytes reads its slot and its entry only. A rank counts the
// words it maps into one table (map-side combining) and the words it
// reduces into another.

#ifndef VERBAMILL_REDUCER_WORDTABLE_H_
#define VERBAMILL_REDUCER_WORDTABLE_H_

#include <cstddef>
#include <cstdint>

namespace wordtable {

// The longest word a table holds: the map stage's limit.
inline constexpr std::size_t kMaxWordBytes = 255;
// Words are compared and hashed in chunks of this many bytes.
inline constexpr std::size_t kChunkBytes = sizeof(std::uint64_t);
// Bytes of the longest word padded to whole chunks.
inline constexpr std::size_t kPaddedWordBytes =
    (kMaxWordBytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes;

// len rounded up to whole chunks.
inline constexpr std::size_t padded_length(std::size_t len) {
  return (len + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
}

}  // namespace wordtable

// One distinct word: its bytes (in the table's arena, zero-padded to whole
// chunks, not NUL-terminated), its first chunk, its count, its djb2 hash
// (routing::djb2, for the routing to reducers) and its length.
struct WordEntry {
  const char *word;
  std::uint64_t head;
  std::uint64_t count;
  std::uint32_t hash;
  std::uint32_t len;
};

// A block of the arena the words' bytes are copied into.
struct WordArenaBlock;

struct WordTable {
  std::uint64_t *slots = nullptr;  // high half of the lookup hash | index + 1; 0 is free
  std::size_t mask = 0;            // slots - 1; the slot count is a power of two
  WordEntry *entries = nullptr;    // entries[0 .. used): the distinct words
  std::size_t used = 0;
  std::size_t capacity = 0;  // room in entries
  WordArenaBlock *blocks = nullptr;
  char *arena_next = nullptr;  // free bytes of the newest block
  std::size_t arena_left = 0;
};

// Prepares an empty table. Returns 0, or -1 with errno ENOMEM.
int word_table_init(WordTable *t);

// Releases the slots, entries and arena blocks; the table is empty
// (uninitialised) afterwards and may be initialised again.
void word_table_free(WordTable *t);

// Empties the table for the next piece, keeping its slots, its entries'
// room and one block of its arena. The words handed out before are gone.
void word_table_clear(WordTable *t);

// Adds count to the word of len bytes at word, inserting it (its bytes
// copied, its djb2 hash computed) when it is new. Entries may move when a
// word is inserted. Returns 0, or -1 with errno ENOMEM (the table is then
// unchanged; a table whose initialisation failed takes nothing).
// REQUIRES: 1 <= len <= wordtable::kMaxWordBytes.
int word_table_add(WordTable *t, const char *word, std::size_t len, std::uint64_t count);

// word_table_add of a word already padded: padded_length(len) bytes are
// readable at word and those past len are zero.
int word_table_add_padded(WordTable *t, const unsigned char *word, std::size_t len,
                          std::uint64_t count);

namespace wordtable {

inline constexpr std::uint64_t kHashSeed = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kHashMultiplier = 0xFF51AFD7ED558CCDULL;
inline constexpr unsigned kHalfBits = 32;
inline constexpr std::uint64_t kLowHalf = 0xFFFFFFFFULL;  // a slot's index + 1

inline std::uint64_t load_chunk(const unsigned char *p) {
  std::uint64_t chunk;
  __builtin_memcpy(&chunk, p, kChunkBytes);
  return chunk;
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t chunk) {
  h = (h ^ chunk) * kHashMultiplier;
  return h ^ (h >> kHalfBits);
}

// The lookup hash of a padded word of len bytes.
inline std::uint64_t lookup_hash(const unsigned char *word, std::size_t len) {
  std::uint64_t h = mix(kHashSeed ^ len, load_chunk(word));
  for (std::size_t i = kChunkBytes; i < len; i += kChunkBytes) h = mix(h, load_chunk(word + i));
  return h;
}

// Whether e is the padded word of len bytes at word.
inline bool same_word(const WordEntry &e, const unsigned char *word, std::size_t len) {
  if (e.len != len || e.head != load_chunk(word)) return false;
  const auto *const stored = reinterpret_cast<const unsigned char *>(e.word);
  for (std::size_t i = kChunkBytes; i < len; i += kChunkBytes) {
    if (load_chunk(stored + i) != load_chunk(word + i)) return false;
  }
  return true;
}

}  // namespace wordtable

// Adds one to the count of the padded word (as word_table_add_padded
// takes it) when the table holds it, and returns true; returns false,
// changing nothing, when it does not. The map's per-word path, inline.
inline bool word_table_bump(WordTable *t, const unsigned char *word, std::size_t len) {
  using namespace wordtable;
  if (t->slots == nullptr) return false;
  const std::uint64_t h = lookup_hash(word, len);
  const std::uint64_t tag = h >> kHalfBits << kHalfBits;
  for (std::size_t k = h & t->mask; t->slots[k] != 0; k = (k + 1) & t->mask) {
    if ((t->slots[k] & ~kLowHalf) != tag) continue;
    WordEntry &e = t->entries[(t->slots[k] & kLowHalf) - 1];
    if (same_word(e, word, len)) {
      ++e.count;
      return true;
    }
  }
  return false;
}

// Adds one occurrence of the word of each plain map record "<word> 1\n" of
// the n bytes at records to t, in their order. Returns 0, or -1 with errno
// ENOMEM (t then holds the words of the records before the one it could
// not take).
// REQUIRES: records holds whole records of words of 1 to
// wordtable::kMaxWordBytes bytes.
int word_table_add_records(WordTable *t, const char *records, std::size_t n);

// The entry of the word of len bytes at word, or nullptr when the table
// does not hold it.
const WordEntry *word_table_find(const WordTable &t, const char *word, std::size_t len);

// ---------------------------------------------------------------------------
// Counting the words of a scan.

struct MapScanner;
struct ScanTables;

// How count_scan lowers the ASCII words it counts: through the tables, or,
// where the tables lower every ASCII letter by setting its 0x20 bit, eight
// bytes at a time.
struct CountRules {
  const ScanTables *tables = nullptr;
  bool ascii_or_case_bit = false;
};

// Rules for scans with the tables t (which must outlive them).
CountRules count_rules(const ScanTables &t);

// A bound on the distinct words a table takes during a scan: once it
// holds words of them, spill(arg, table) is called, which takes the
// table's words (writes their counts out) and empties it, and the scan goes
// on into the empty table.
struct TableBound {
  std::size_t words = 0;  // REQUIRES: >= 1
  void (*spill)(void *arg, WordTable *table) = nullptr;
  void *arg = nullptr;
};

// Scans like map_scan (WordScan.h) and counts each word once in table
// instead of writing its record; *words receives the number of words
// found. With bound, the table never holds more than bound->words distinct
// words (see TableBound). Returns 0, or -1 with errno ENOMEM when table
// could not take a word (the scan is then incomplete).
// REQUIRES: s began with rules.tables.
int count_scan(MapScanner *s, const CountRules &rules, const unsigned char *data, std::size_t n,
               bool last, WordTable *table, std::uint64_t *words,
               const TableBound *bound = nullptr);

#endif  // VERBAMILL_REDUCER_WORDTABLE_H_
