// Word table of VerbamillMPI: the counts of distinct words of one rank, kept
// in an open-addressing hash table keyed by the word's bytes, with the
// words' bytes in an arena of fixed-size blocks. A rank counts the words it
// maps into one table (map-side combining) and the words it reduces into
// another.

#ifndef VERBAMILL_MPI_WORDTABLE_H_
#define VERBAMILL_MPI_WORDTABLE_H_

#include <cstddef>
#include <cstdint>

namespace wordtable {

// The longest word a table holds: the map stage's limit.
inline constexpr std::size_t kMaxWordBytes = 255;

}  // namespace wordtable

// One distinct word: its bytes (in the table's arena, not NUL-terminated),
// its length, its djb2 hash (routing::djb2) and its count.
struct WordEntry {
  const char *word;
  std::uint64_t count;
  std::uint32_t hash;
  std::uint32_t len;  // 0 marks a free slot
};

// A block of the arena the words' bytes are copied into.
struct WordArenaBlock;

struct WordTable {
  WordEntry *slots = nullptr;
  std::size_t mask = 0;   // slots - 1; the slot count is a power of two
  unsigned shift = 0;     // 64 - log2(slots): a hash's home slot is its top bits
  std::size_t used = 0;   // distinct words
  WordArenaBlock *blocks = nullptr;
  char *arena_next = nullptr;  // free bytes of the newest block
  std::size_t arena_left = 0;
};

// Prepares an empty table. Returns 0, or -1 with errno ENOMEM.
int word_table_init(WordTable *t);

// Releases every slot and arena block; the table is empty (uninitialised)
// afterwards and may be initialised again.
void word_table_free(WordTable *t);

// Adds count to the word of len bytes at word whose djb2 hash is hash,
// inserting it (its bytes copied) when it is new. Returns 0, or -1 with
// errno ENOMEM (the table is then unchanged; a table whose initialisation
// failed takes nothing).
// REQUIRES: 1 <= len <= wordtable::kMaxWordBytes; hash == routing::djb2(word, len).
int word_table_add(WordTable *t, const char *word, std::size_t len, std::uint32_t hash,
                   std::uint64_t count);

// The entry of the word, or nullptr when the table does not hold it.
// REQUIRES: hash == routing::djb2(word, len).
const WordEntry *word_table_find(const WordTable &t, const char *word, std::size_t len,
                                 std::uint32_t hash);

// Number of slots (used or free); entries are t.slots[0 .. word_table_slots(t)),
// the used ones have len > 0.
inline std::size_t word_table_slots(const WordTable &t) { return t.slots ? t.mask + 1 : 0; }

#endif  // VERBAMILL_MPI_WORDTABLE_H_
