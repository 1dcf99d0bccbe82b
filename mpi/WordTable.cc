// Word table of VerbamillMPI: open addressing with linear probing over a
// power-of-two slot array, home slots by Fibonacci hashing of the words'
// djb2 hashes, words copied into an arena of fixed-size blocks.

#include "WordTable.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

struct WordArenaBlock {
  WordArenaBlock *next;
};

namespace {

constexpr unsigned kInitialBits = 12;  // 4096 slots at first
constexpr unsigned kHashBits = 64;
constexpr std::uint64_t kFibonacci = 0x9E3779B97F4A7C15ULL;  // 2^64 / golden ratio
// The table grows before more than five eighths of its slots are used.
constexpr std::size_t kLoadNumerator = 5;
constexpr std::size_t kLoadDenominator = 8;
constexpr std::size_t kArenaBlockBytes = std::size_t{1} << 20;

std::size_t home_slot(std::uint32_t hash, unsigned shift) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * kFibonacci) >> shift);
}

WordEntry *allocate_slots(std::size_t n) {
  return static_cast<WordEntry *>(std::calloc(n, sizeof(WordEntry)));
}

// Doubles the slot array, moving every entry to its slot in the new one.
int grow(WordTable *t) {
  const std::size_t old_n = t->mask + 1;
  const std::size_t n = old_n * 2;
  WordEntry *const slots = allocate_slots(n);
  if (slots == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const unsigned shift = t->shift - 1;
  const std::size_t mask = n - 1;
  for (std::size_t i = 0; i < old_n; ++i) {
    const WordEntry &e = t->slots[i];
    if (e.len == 0) continue;
    std::size_t k = home_slot(e.hash, shift);
    while (slots[k].len != 0) k = (k + 1) & mask;
    slots[k] = e;
  }
  std::free(t->slots);
  t->slots = slots;
  t->mask = mask;
  t->shift = shift;
  return 0;
}

// A copy of the len bytes at word in the arena, or nullptr without memory.
const char *arena_copy(WordTable *t, const char *word, std::size_t len) {
  if (t->arena_left < len) {
    auto *const block =
        static_cast<WordArenaBlock *>(std::malloc(sizeof(WordArenaBlock) + kArenaBlockBytes));
    if (block == nullptr) return nullptr;
    block->next = t->blocks;
    t->blocks = block;
    t->arena_next = reinterpret_cast<char *>(block + 1);
    t->arena_left = kArenaBlockBytes;
  }
  char *const copy = t->arena_next;
  std::memcpy(copy, word, len);
  t->arena_next += len;
  t->arena_left -= len;
  return copy;
}

bool same_word(const WordEntry &e, const char *word, std::size_t len, std::uint32_t hash) {
  return e.hash == hash && e.len == len && std::memcmp(e.word, word, len) == 0;
}

}  // namespace

int word_table_init(WordTable *t) {
  *t = WordTable{};
  const std::size_t n = std::size_t{1} << kInitialBits;
  t->slots = allocate_slots(n);
  if (t->slots == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  t->mask = n - 1;
  t->shift = kHashBits - kInitialBits;
  return 0;
}

void word_table_free(WordTable *t) {
  std::free(t->slots);
  WordArenaBlock *b = t->blocks;
  while (b != nullptr) {
    WordArenaBlock *const next = b->next;
    std::free(b);
    b = next;
  }
  *t = WordTable{};
}

int word_table_add(WordTable *t, const char *word, std::size_t len, std::uint32_t hash,
                   std::uint64_t count) {
  if (t->slots == nullptr) {  // never initialised, or its initialisation failed
    errno = ENOMEM;
    return -1;
  }
  std::size_t k = home_slot(hash, t->shift);
  for (;;) {
    WordEntry &e = t->slots[k];
    if (e.len == 0) break;
    if (same_word(e, word, len, hash)) {
      e.count += count;
      return 0;
    }
    k = (k + 1) & t->mask;
  }
  // A new word: room first, so that a failure leaves the table as it was.
  if ((t->used + 1) * kLoadDenominator > (t->mask + 1) * kLoadNumerator) {
    if (grow(t) != 0) return -1;
    k = home_slot(hash, t->shift);
    while (t->slots[k].len != 0) k = (k + 1) & t->mask;
  }
  const char *const copy = arena_copy(t, word, len);
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  t->slots[k] = WordEntry{copy, count, hash, static_cast<std::uint32_t>(len)};
  ++t->used;
  return 0;
}

const WordEntry *word_table_find(const WordTable &t, const char *word, std::size_t len,
                                 std::uint32_t hash) {
  if (t.slots == nullptr) return nullptr;
  std::size_t k = home_slot(hash, t.shift);
  while (t.slots[k].len != 0) {
    if (same_word(t.slots[k], word, len, hash)) return &t.slots[k];
    k = (k + 1) & t.mask;
  }
  return nullptr;
}
