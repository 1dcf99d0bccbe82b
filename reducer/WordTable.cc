// Word table: 32-byte slots with linear probing over a power-of-two array,
// each holding a word's first 16 bytes, its length and its count; a lookup
// hash of those 16 bytes (and, for a longer word, of its further 8-byte
// chunks); the words in the order they first came, copied zero-padded into
// an arena of fixed-size blocks; and the count sink of the scan, which
// lowers and hashes a word as it is found.

#include "WordTable.h"

#include <emmintrin.h>
#include <sys/mman.h>

#include <algorithm>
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
using wordtable::kKeyBytes;
using wordtable::kPaddedWordBytes;
using wordtable::padded_length;

constexpr unsigned kInitialBits = 12;                 // 4096 slots at first
constexpr std::uint64_t kMaxEntries = 0xFFFFFFFFULL;  // a slot's entry is 32 bits
// The slots double before more than half of them are used.
constexpr std::size_t kLoadDivisor = 2;
constexpr std::size_t kInitialEntries = std::size_t{1} << 10;
// The most words a table is made for at first (word_table_init_for): 4 MiB
// of slots; past that it grows as the words come.
constexpr std::size_t kMaxInitialWords = std::size_t{1} << 16;
constexpr std::size_t kArenaBlockBytes = std::size_t{1} << 20;
// Slots from which on the count sink fetches a window's slots ahead: 2 MiB
// of them, more than a core's own caches hold.
constexpr std::size_t kPrefetchSlots = std::size_t{1} << 16;
// Room for a padded word and the chunks of a key past it.
constexpr std::size_t kWordBuffer = kPaddedWordBytes + kKeyBytes;

constexpr std::uint64_t kKeyMultiplier0 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kKeyMultiplier1 = 0xFF51AFD7ED558CCDULL;
constexpr std::uint64_t kChunkMultiplier = 0xC4CEB9FE1A85EC53ULL;
constexpr unsigned kFoldBits = 32;

std::uint64_t load_chunk(const unsigned char *p) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, kChunkBytes);
  return chunk;
}

// The lookup hash of a key: its two chunks multiplied apart (at once).
// The top bits of a product depend on every byte of the chunk, so the
// hash's top bits pick the slot.
inline std::uint64_t key_hash(std::uint64_t k0, std::uint64_t k1) {
  return (k0 * kKeyMultiplier0) ^ (k1 * kKeyMultiplier1);
}

// The lookup hash of a word longer than its key: the key's, then each
// further chunk of the padded word at word.
std::uint64_t long_hash(std::uint64_t h, const unsigned char *word, std::size_t len) {
  for (std::size_t i = kKeyBytes; i < len; i += kChunkBytes) {
    h = ((h ^ (h >> kFoldBits)) ^ load_chunk(word + i)) * kChunkMultiplier;
  }
  return h;
}

// The slot a hash picks first.
std::size_t home_slot(const WordTable &t, std::uint64_t hash) { return hash >> t.shift; }

// Whether the padded words a and b of len bytes agree past their keys.
bool same_rest(const unsigned char *a, const unsigned char *b, std::size_t len) {
  for (std::size_t i = kKeyBytes; i < len; i += kChunkBytes) {
    if (load_chunk(a + i) != load_chunk(b + i)) return false;
  }
  return true;
}

// A word as the table takes it: its key, its length, its lookup hash and
// its bytes, padded with zeros to whole chunks and to at least the key.
struct Word {
  std::uint64_t k0;
  std::uint64_t k1;
  std::size_t len;
  std::uint64_t hash;
  const unsigned char *bytes;
};

// The Word of the len bytes at padded: zero past len to whole chunks, and
// to at least the key.
Word word_of(const unsigned char *padded, std::size_t len) {
  Word w{load_chunk(padded), load_chunk(padded + kChunkBytes), len, 0, padded};
  w.hash = key_hash(w.k0, w.k1);
  if (len > kKeyBytes) w.hash = long_hash(w.hash, padded, len);
  return w;
}

bool slot_holds(const WordTable &t, const WordSlot &s, const Word &w) {
  if (((s.key[0] ^ w.k0) | (s.key[1] ^ w.k1) | (s.len ^ w.len)) != 0) return false;
  return w.len <= kKeyBytes ||
         same_rest(reinterpret_cast<const unsigned char *>(t.order[s.entry].word), w.bytes, w.len);
}

// The slot of the word, or of the free place where its probe ended.
std::size_t probe(const WordTable &t, const Word &w) {
  std::size_t k = home_slot(t, w.hash);
  while (t.slots[k].len != 0 && !slot_holds(t, t.slots[k], w)) k = (k + 1) & t.mask;
  return k;
}

// The lookup hash of the word a slot holds (its further chunks in the
// arena).
std::uint64_t slot_hash(const WordTable &t, const WordSlot &s) {
  const std::uint64_t h = key_hash(s.key[0], s.key[1]);
  if (s.len <= kKeyBytes) return h;
  return long_hash(h, reinterpret_cast<const unsigned char *>(t.order[s.entry].word), s.len);
}

// The slots' memory, zeroed and mapped in at once. Slots read before they
// are first written would map the system's shared zero page and then fault
// again, with a flush of every core's translations, when written: a table
// growing in each of many threads paid more in those faults than in
// counting.
WordSlot *new_slots(std::size_t n) {
  void *const p = mmap(nullptr, n * sizeof(WordSlot), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<WordSlot *>(p);
}

// Gives back slots from new_slots(n) (none when slots is null).
void free_slots(WordSlot *slots, std::size_t n) {
  if (slots != nullptr) munmap(slots, n * sizeof(WordSlot));
}

// Doubles the slot array, placing every word anew.
int grow_slots(WordTable *t) {
  const std::size_t n = (t->mask + 1) * 2;
  WordSlot *const slots = new_slots(n);
  if (slots == nullptr) return -1;
  for (std::size_t i = 0; i < t->used; ++i) {
    WordOrder &o = t->order[i];
    const WordSlot &s = t->slots[o.slot];
    std::size_t k = slot_hash(*t, s) >> (t->shift - 1);
    while (slots[k].len != 0) k = (k + 1) & (n - 1);
    slots[k] = s;
    o.slot = static_cast<std::uint32_t>(k);
  }
  free_slots(t->slots, t->mask + 1);
  t->slots = slots;
  t->mask = n - 1;
  t->shift -= 1;
  return 0;
}

int grow_order(WordTable *t) {
  const std::size_t n = t->capacity * 2;
  auto *const grown = static_cast<WordOrder *>(std::realloc(t->order, n * sizeof(WordOrder)));
  if (grown == nullptr) return -1;
  t->order = grown;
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

// Inserts the word, new to the table, with count at its free slot k.
// Returns 0, or -1 with errno ENOMEM (the table unchanged).
int insert(WordTable *t, const Word &w, std::size_t k, std::uint64_t count) {
  const bool short_key = w.len <= kKeyBytes;
  // Room first, so that a failure leaves the table as it was.
  if (t->used >= kMaxEntries || (t->used == t->capacity && grow_order(t) != 0)) {
    errno = ENOMEM;
    return -1;
  }
  if ((t->used + 1) * kLoadDivisor > t->mask + 1) {
    if (grow_slots(t) != 0) {
      errno = ENOMEM;
      return -1;
    }
    k = probe(*t, w);
  }
  const char *copy = nullptr;
  unsigned int hash = 0;
  if (short_key && t->arena_left >= kKeyBytes) {
    // The key whole (the bytes past the padded word stay free in the
    // arena), hashed 16 bytes at once.
    const __m128i key = _mm_set_epi64x(static_cast<long long>(w.k1), static_cast<long long>(w.k0));
    char *const at = t->arena_next;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), key);
    t->arena_next += padded_length(w.len);
    t->arena_left -= padded_length(w.len);
    copy = at;
    hash = routing::djb2_16(key, w.len);
  } else {
    copy = arena_copy(t, w.bytes, padded_length(w.len));
    if (copy == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    hash = routing::djb2(copy, w.len);
  }
  t->order[t->used] = WordOrder{copy, hash, static_cast<std::uint32_t>(k)};
  t->slots[k] = WordSlot{
      {w.k0, w.k1}, count, static_cast<std::uint32_t>(w.len), static_cast<std::uint32_t>(t->used)};
  ++t->used;
  return 0;
}

// Adds count to the word. Returns 0, or -1 with errno ENOMEM.
int add_word(WordTable *t, const Word &w, std::uint64_t count) {
  if (t->slots == nullptr) {  // never initialised, or its initialisation failed
    errno = ENOMEM;
    return -1;
  }
  const std::size_t k = probe(*t, w);
  if (t->slots[k].len != 0) {
    t->slots[k].count += count;
    return 0;
  }
  return insert(t, w, k, count);
}

// Zeros after the len bytes at buf to whole chunks, and to at least the
// key, as word_of reads them.
void zero_pad(unsigned char *buf, std::size_t len) {
  const std::size_t end = len < kKeyBytes ? kKeyBytes : padded_length(len);
  std::memset(buf + len, 0, end - len);
}

// The len bytes at word padded into buf (kWordBuffer bytes).
const unsigned char *pad(const char *word, std::size_t len, unsigned char *buf) {
  std::memcpy(buf, word, len);
  zero_pad(buf, len);
  return buf;
}

}  // namespace

void word_table_clear(WordTable *t) {
  if (t->slots == nullptr) return;
  for (std::size_t i = 0; i < t->used; ++i) t->slots[t->order[i].slot].len = 0;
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

int word_table_init(WordTable *t) { return word_table_init_for(t, 0); }

int word_table_init_for(WordTable *t, std::size_t words) {
  *t = WordTable{};
  // Slots for words at most half used, within the bounds of a first size.
  const std::size_t wanted = std::min(words, kMaxInitialWords);
  unsigned bits = kInitialBits;
  while ((std::size_t{1} << bits) < wanted * kLoadDivisor) ++bits;
  const std::size_t entries = std::max(kInitialEntries, wanted);
  const std::size_t n = std::size_t{1} << bits;
  t->slots = new_slots(n);
  t->mask = n - 1;
  t->order = static_cast<WordOrder *>(std::malloc(entries * sizeof(WordOrder)));
  if (t->slots == nullptr || t->order == nullptr) {
    word_table_free(t);
    errno = ENOMEM;
    return -1;
  }
  t->shift = wordtable::kHashBits - bits;
  t->capacity = entries;
  return 0;
}

void word_table_free(WordTable *t) {
  free_slots(t->slots, t->mask + 1);
  std::free(t->order);
  WordArenaBlock *b = t->blocks;
  while (b != nullptr) {
    WordArenaBlock *const next = b->next;
    std::free(b);
    b = next;
  }
  *t = WordTable{};
}

int word_table_add(WordTable *t, const char *word, std::size_t len, std::uint64_t count) {
  unsigned char buf[kWordBuffer];
  return add_word(t, word_of(pad(word, len, buf), len), count);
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

bool word_table_find(const WordTable &t, const char *word, std::size_t len, WordEntry *found) {
  if (t.slots == nullptr) return false;
  unsigned char buf[kWordBuffer];
  const std::size_t k = probe(t, word_of(pad(word, len, buf), len));
  if (t.slots[k].len == 0) return false;
  if (found != nullptr) *found = word_table_entry(t, t.slots[k].entry);
  return true;
}

namespace {

// A table that takes no word (never initialised, or its initialisation
// failed) is probed through these two free slots (a hash's top bit picks
// one), never written.
constexpr unsigned kNoSlotsBits = 1;
WordSlot no_slots[1 << kNoSlotsBits];

// Counts a word the table may not hold yet (the probe of the sink did not
// find it), and writes the table out when it reaches the bound. Returns 0,
// or -1 when the table could not take it.
int add_new(WordTable *table, const TableBound *bound, const Word &w) {
  const std::size_t before = table->used;
  if (add_word(table, w, 1) != 0) return -1;
  if (table->used != before && bound != nullptr && table->used >= bound->words) {
    bound->spill(bound->arg, table);
  }
  return 0;
}

// Inserts the word of key k0, k1 and len (1..16) bytes, which the probe
// of the sink did not find before the free slot k, out of the sink's way;
// writes the table out when it reaches the bound. Returns 0, or -1 when
// the table could not take it.
__attribute__((noinline)) int add_new_key(WordTable *table, const TableBound *bound,
                                          std::uint64_t k0, std::uint64_t k1, std::size_t len,
                                          std::size_t k) {
  if (table->slots == nullptr) {  // never initialised, or its initialisation failed
    errno = ENOMEM;
    return -1;
  }
  unsigned char bytes[kKeyBytes];
  std::memcpy(bytes, &k0, kChunkBytes);
  std::memcpy(bytes + kChunkBytes, &k1, kChunkBytes);
  if (insert(table, word_of(bytes, len), k, 1) != 0) return -1;
  if (bound != nullptr && table->used >= bound->words) bound->spill(bound->arg, table);
  return 0;
}

// The words of a scan into a table, each counted once.
struct TableSink {
  const CountRules *rules;
  WordTable *table;
  const TableBound *bound;  // or nullptr
  // The table's slots, kept at hand (in registers, as nothing else can
  // reach them through the sink).
  WordSlot *slots = no_slots;
  std::size_t mask = (1 << kNoSlotsBits) - 1;
  unsigned shift = wordtable::kHashBits - kNoSlotsBits;
  std::uint64_t words = 0;
  bool failed = false;
  bool case_bit = false;        // rules->ascii_or_case_bit, at hand
  bool pairs_case_bit = false;  // and the tables' pairs_case_bit

  void take_slots() {
    const bool usable = table->slots != nullptr;
    slots = usable ? table->slots : no_slots;
    mask = usable ? table->mask : (1 << kNoSlotsBits) - 1;
    shift = usable ? table->shift : wordtable::kHashBits - kNoSlotsBits;
  }

  // Counts the word of key k0, k1 and len (1..16) bytes: its slot read and
  // written alone when the table holds it.
  void add_key(std::uint64_t k0, std::uint64_t k1, std::size_t len) {
    ++words;
    // The top bits of the hash are a slot: no mask until the probe goes on.
    std::size_t k = key_hash(k0, k1) >> shift;
    for (;; k = (k + 1) & mask) {
      WordSlot &s = slots[k];
      if (((s.key[0] ^ k0) | (s.key[1] ^ k1) | (s.len ^ len)) == 0) {
        ++s.count;
        return;
      }
      if (s.len == 0) break;
    }
    if (!failed && add_new_key(table, bound, k0, k1, len, k) != 0) failed = true;
    take_slots();  // they may have grown
  }

  void add_word_new(const Word &w) {
    if (failed) return;
    if (add_new(table, bound, w) != 0) failed = true;
    take_slots();  // they may have grown
  }

  // Counts the lowered word of len bytes at padded (zero past len as
  // zero_pad leaves it).
  void add_padded(const unsigned char *padded, std::size_t len) {
    if (len <= kKeyBytes) {
      add_key(load_chunk(padded), load_chunk(padded + kChunkBytes), len);
      return;
    }
    ++words;
    add_word_new(word_of(padded, len));
  }

  // Whether the slots are past what a core's caches hold, so that fetching
  // a window's slots before its words come pays.
  bool prefetching() const { return mask >= kPrefetchSlots - 1; }

  // Fetches the slot of the word at p (as ascii takes it), where it is short.
  void prefetch(const unsigned char *p, std::size_t len, std::size_t readable) const {
    if (!case_bit || len > kKeyBytes || readable < wordscan::kVectorBytes) return;
    const __m128i key = wordscan::lowered_ascii(p, len);
    const std::uint64_t k0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(key));
    const std::uint64_t k1 =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)));
    __builtin_prefetch(&slots[key_hash(k0, k1) >> shift]);
  }

  // The len ASCII letters at p: 16 at once where the letters lower by their
  // 0x20 bit and the block has room for a whole vector.
  void ascii(const unsigned char *p, int n, std::size_t readable) {
    const auto len = static_cast<std::size_t>(n);
    if (case_bit && len <= kKeyBytes && readable >= wordscan::kVectorBytes) {
      const __m128i key = wordscan::lowered_ascii(p, len);
      add_key(static_cast<std::uint64_t>(_mm_cvtsi128_si64(key)),
              static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key))), len);
      return;
    }
    unsigned char word[kWordBuffer];
    if (rules->ascii_or_case_bit) {
      for (std::size_t k = 0; k < len; ++k) word[k] = static_cast<unsigned char>(p[k] | 0x20);
    } else {
      const char *const lower = rules->tables->lower_byte;
      for (std::size_t k = 0; k < len; ++k) word[k] = static_cast<unsigned char>(lower[p[k]]);
    }
    zero_pad(word, len);
    add_padded(word, len);
  }

  // The len bytes at p of ASCII letters and letter pairs: 16 at once where
  // they lower by the 0x20 bit and the block has room for a whole vector.
  void latin(const unsigned char *p, int n, std::size_t readable) {
    const auto len = static_cast<std::size_t>(n);
    if (pairs_case_bit && len <= kKeyBytes && readable >= wordscan::kVectorBytes) {
      const __m128i key = wordscan::lowered_latin(p, len);
      add_key(static_cast<std::uint64_t>(_mm_cvtsi128_si64(key)),
              static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key))), len);
      return;
    }
    unsigned char word[kWordBuffer];
    wordscan::lower_latin(*rules->tables, p, len, reinterpret_cast<char *>(word));
    zero_pad(word, len);
    add_padded(word, len);
  }

  // A gathered word, lowered by the word rule.
  void word(char *raw, int wlen) {
    unsigned char lowered[kWordBuffer];
    const int len =
        wordscan::lower_word(raw, wlen, *rules->tables, reinterpret_cast<char *>(lowered));
    if (len <= 0) return;
    const auto n = static_cast<std::size_t>(len);
    zero_pad(lowered, n);
    add_padded(lowered, n);
  }
};

}  // namespace

CountRules count_rules(const ScanTables &t) {
  CountRules rules;
  rules.tables = &t;
  rules.ascii_or_case_bit = t.ascii_case_bit;
  return rules;
}

int count_scan(MapScanner *s, const CountRules &rules, const unsigned char *data, std::size_t n,
               bool last, WordTable *table, std::uint64_t *words, const TableBound *bound) {
  TableSink sink{&rules, table, bound};
  sink.take_slots();
  sink.case_bit = rules.ascii_or_case_bit;
  sink.pairs_case_bit = rules.tables->pairs_case_bit;
  wordscan::scan(s, data, n, last, &sink);
  *words = sink.words;
  if (!sink.failed) return 0;
  errno = ENOMEM;
  return -1;
}
