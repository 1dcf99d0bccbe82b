// Word table: the counts of the distinct words of a stretch of text (of one
// rank of VerbamillMPI, of one piece of the chain's input).
// An open-addressing hash table of 32-byte slots, two to a cache line, finds
// the words: a slot holds a word's first 16 bytes, its length and its
// count, so that counting a word of up to 16 bytes reads and writes its
// slot alone. The distinct words also stand in a dense array in the order
// they were first added, with their djb2 routing hash; their bytes are
// copied, zero-padded to whole chunks, into an arena of fixed-size blocks.
// Emptying the table costs what it holds, not its capacity. A rank counts
// the words it maps into one table (map-side combining) and the words it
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
// The bytes of a word its slot holds: two chunks.
inline constexpr std::size_t kKeyBytes = 2 * kChunkBytes;
// Bits of the lookup hash; its top bits pick a word's slot.
inline constexpr unsigned kHashBits = 64;

// len rounded up to whole chunks.
inline constexpr std::size_t padded_length(std::size_t len) {
  return (len + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
}

}  // namespace wordtable

// One distinct word as the table's users see it: its bytes (in the table's
// arena, zero-padded to whole chunks, not NUL-terminated), its count, its
// djb2 hash (routing::djb2, for the routing to reducers) and its length.
struct WordEntry {
  const char *word;
  std::uint64_t count;
  std::uint32_t hash;
  std::uint32_t len;
};

// A place of the hash table: a word's first 16 bytes (zero past its end),
// its count, its length (0: the slot is free) and the index of its place in
// the order of first occurrence.
struct WordSlot {
  std::uint64_t key[2];
  std::uint64_t count;
  std::uint32_t len;
  std::uint32_t entry;
};

// A distinct word in the order of first occurrence: its bytes in the arena,
// its djb2 hash and the index of its slot.
struct WordOrder {
  const char *word;
  std::uint32_t hash;
  std::uint32_t slot;
};

// A block of the arena the words' bytes are copied into.
struct WordArenaBlock;

struct WordTable {
  WordSlot *slots = nullptr;   // a power of two of them, at most half used
  std::size_t mask = 0;        // slots - 1
  unsigned shift = 0;          // 64 - log2(slots): a hash's top bits pick its slot
  WordOrder *order = nullptr;  // order[0 .. used): the distinct words
  std::size_t used = 0;
  std::size_t capacity = 0;  // room in order
  WordArenaBlock *blocks = nullptr;
  char *arena_next = nullptr;  // free bytes of the newest block
  std::size_t arena_left = 0;
};

// Prepares an empty table. Returns 0, or -1 with errno ENOMEM.
int word_table_init(WordTable *t);

// Prepares an empty table with room for about words distinct words before
// it grows (a table that grows makes its slots anew each time it doubles):
// for a caller that knows how many to expect. Returns 0, or -1 with errno
// ENOMEM.
int word_table_init_for(WordTable *t, std::size_t words);

// Releases the slots, the order and the arena blocks; the table is empty
// (uninitialised) afterwards and may be initialised again.
void word_table_free(WordTable *t);

// Empties the table for the next piece, keeping its slots, the order's room
// and one block of its arena, at a cost that grows with the words it held,
// not with its capacity. The words handed out before are gone.
void word_table_clear(WordTable *t);

namespace wordtable {
// Entries ahead whose slot word_table_entry fetches, for the loops that
// take the entries in order.
inline constexpr std::size_t kEntriesAhead = 8;
}  // namespace wordtable

// The word i of t in the order the words were first added.
// REQUIRES: i < t.used.
inline WordEntry word_table_entry(const WordTable &t, std::size_t i) {
  if (i + wordtable::kEntriesAhead < t.used) {
    __builtin_prefetch(&t.slots[t.order[i + wordtable::kEntriesAhead].slot]);
  }
  const WordOrder &o = t.order[i];
  const WordSlot &s = t.slots[o.slot];
  return WordEntry{o.word, s.count, o.hash, s.len};
}

// Adds count to the word of len bytes at word, inserting it (its bytes
// copied, its djb2 hash computed) when it is new. What word_table_entry
// gave before may be stale once a word is inserted. Returns 0, or -1 with
// errno ENOMEM (the table is then unchanged; a table whose initialisation
// failed takes nothing).
// REQUIRES: 1 <= len <= wordtable::kMaxWordBytes.
int word_table_add(WordTable *t, const char *word, std::size_t len, std::uint64_t count);

// Adds one occurrence of the word of each plain map record "<word> 1\n" of
// the n bytes at records to t, in their order. Returns 0, or -1 with errno
// ENOMEM (t then holds the words of the records before the one it could
// not take).
// REQUIRES: records holds whole records of words of 1 to
// wordtable::kMaxWordBytes bytes.
int word_table_add_records(WordTable *t, const char *records, std::size_t n);

// Whether t holds the word of len bytes at word; when it does and found is
// set, *found receives its entry.
bool word_table_find(const WordTable &t, const char *word, std::size_t len,
                     WordEntry *found = nullptr);

// ---------------------------------------------------------------------------
// Counting the words of a scan.

struct MapScanner;
struct ScanTables;

// How count_scan lowers the ASCII words it counts: through the tables, or,
// where the tables lower every ASCII letter by setting its 0x20 bit, 16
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
