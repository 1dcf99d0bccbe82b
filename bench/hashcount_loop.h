// The loop of hashcount (hashcount.cc), the benchmark's hand-tuned
// baseline: runs of ASCII letters found 64 bytes at a time as a bit mask,
// lower-cased 8 bytes at a time, cut at 255 bytes, and counted in an
// open-addressing hash table of 8-byte slots over dense word records that
// keep each word's first eight bytes inline. Shared by the program and the
// Google Benchmark that measures the map's scan against it
// (bench/count_paths.cc).

#ifndef VERBAMILL_BENCH_HASHCOUNT_LOOP_H_
#define VERBAMILL_BENCH_HASHCOUNT_LOOP_H_

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace hashcount {

inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;  // one read
inline constexpr std::size_t kWindow = 64;                        // bytes per letter mask
inline constexpr std::size_t kChunk = sizeof(std::uint64_t);  // words are handled 8 bytes at a time
inline constexpr std::size_t kBlockPad = kWindow + kChunk;    // zeros past the data read
inline constexpr std::size_t kMaxWordBytes = 255;
inline constexpr std::size_t kWordBuf = kMaxWordBytes + kChunk;
inline constexpr std::size_t kInitialSlots = std::size_t{1} << 12;  // a power of two
inline constexpr std::size_t kInitialWords = std::size_t{1} << 11;
inline constexpr std::size_t kInitialArenaBytes = std::size_t{1} << 16;
inline constexpr std::uint64_t kLowerBits =
    0x2020202020202020ULL;  // lower-cases eight ASCII letters
inline constexpr std::uint64_t kHashSeed = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kHashMultiplier = 0xFF51AFD7ED558CCDULL;
inline constexpr int kHalfBits = 32;
inline constexpr std::uint64_t kLowHalf = 0xFFFFFFFFULL;
inline constexpr std::uint64_t kMaxIndex = kLowHalf - 1;  // distinct words a slot can name

// One distinct word: its first eight bytes (zero-padded), its count and
// where all its bytes are in the arena, where each word is padded with zeros
// to a multiple of eight bytes. Most words fit their first eight bytes, and
// a lookup of one of them reads nothing but its slot and this record.
struct Word {
  std::uint64_t first;
  std::uint64_t count;
  std::size_t offset;
  std::size_t len;
};

// The words in the order they first came (the frequent ones early, close
// together), and an open-addressing index over them: a slot holds the high
// half of a word's hash and its index + 1, 0 for an empty slot.
struct Table {
  std::uint64_t *slots = nullptr;
  std::size_t mask = 0;  // number of slots - 1
  Word *words = nullptr;
  std::size_t nwords = 0;
  std::size_t words_cap = 0;
  unsigned char *arena = nullptr;
  std::size_t arena_used = 0;
  std::size_t arena_cap = 0;
};

// The start of a word that a block's end cut, lower-cased (at most 255
// bytes), carried into the next block of the same input.
struct Carry {
  unsigned char word[kWordBuf];
  std::size_t len = 0;
};

inline std::size_t padded(std::size_t len) { return (len + kChunk - 1) / kChunk * kChunk; }

inline std::uint64_t load(const unsigned char *p) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, kChunk);
  return chunk;
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t chunk) {
  h = (h ^ chunk) * kHashMultiplier;
  return h ^ (h >> kHalfBits);
}

// Hash of the padded word of len bytes at word.
inline std::uint64_t hash_word(const unsigned char *word, std::size_t len) {
  std::uint64_t h = mix(kHashSeed ^ len, load(word));
  for (std::size_t i = kChunk; i < len; i += kChunk) h = mix(h, load(word + i));
  return h;
}

// Whether w is the padded word of len bytes at word.
inline bool same_word(const Word &w, const unsigned char *arena, const unsigned char *word,
                      std::size_t len) {
  if (w.len != len || w.first != load(word)) return false;
  for (std::size_t i = kChunk; i < len; i += kChunk) {
    if (load(arena + w.offset + i) != load(word + i)) return false;
  }
  return true;
}

// Grows *buf (of *cap elements) to at least need elements, by doubling.
// Returns 0, or -1 when memory runs out (*buf unchanged).
template <typename T>
inline int reserve(T **buf, std::size_t *cap, std::size_t need) {
  if (need <= *cap) return 0;
  std::size_t n = *cap;
  while (n < need) n *= 2;
  void *const grown = std::realloc(*buf, n * sizeof(T));
  if (grown == nullptr) return -1;
  *buf = static_cast<T *>(grown);
  *cap = n;
  return 0;
}

// Doubles the table's slots, placing every word anew. Returns 0, or -1 when
// memory runs out.
inline int grow_slots(Table *t) {
  const std::size_t n = (t->mask + 1) * 2;
  auto *const grown = static_cast<std::uint64_t *>(std::calloc(n, sizeof(std::uint64_t)));
  if (grown == nullptr) return -1;
  for (std::size_t w = 0; w < t->nwords; ++w) {
    const std::uint64_t h = hash_word(t->arena + t->words[w].offset, t->words[w].len);
    std::size_t j = h & (n - 1);
    while (grown[j] != 0) j = (j + 1) & (n - 1);
    grown[j] = (h >> kHalfBits << kHalfBits) | (w + 1);
  }
  std::free(t->slots);
  t->slots = grown;
  t->mask = n - 1;
  return 0;
}

// Counts one occurrence of the padded word of len bytes at word. Returns 0,
// or -1 when memory runs out. REQUIRES: 1 <= len <= 255.
inline int table_add(Table *t, const unsigned char *word, std::size_t len) {
  const std::uint64_t h = hash_word(word, len);
  const std::uint64_t tag = h >> kHalfBits << kHalfBits;
  std::size_t i = h & t->mask;
  for (; t->slots[i] != 0; i = (i + 1) & t->mask) {
    if ((t->slots[i] & ~kLowHalf) != tag) continue;
    Word &w = t->words[(t->slots[i] & kLowHalf) - 1];
    if (same_word(w, t->arena, word, len)) {
      ++w.count;
      return 0;
    }
  }
  const std::size_t bytes = padded(len);
  if (t->nwords == kMaxIndex || reserve(&t->words, &t->words_cap, t->nwords + 1) != 0 ||
      reserve(&t->arena, &t->arena_cap, t->arena_used + bytes) != 0) {
    return -1;
  }
  std::memcpy(t->arena + t->arena_used, word, bytes);
  t->words[t->nwords] = Word{load(word), 1, t->arena_used, len};
  t->arena_used += bytes;
  t->slots[i] = tag | ++t->nwords;
  return t->nwords * 2 > t->mask + 1 ? grow_slots(t) : 0;
}

// Copies len letters from src to dst lower-cased and zero-padded to
// padded(len). REQUIRES: src readable up to padded(len); dst has room for it.
inline void lower_copy(unsigned char *dst, const unsigned char *src, std::size_t len) {
  std::size_t i = 0;
  for (; i + kChunk <= len; i += kChunk) {
    const std::uint64_t c = load(src + i) | kLowerBits;
    std::memcpy(dst + i, &c, kChunk);
  }
  if (i < len) {
    const std::uint64_t keep = (std::uint64_t{1} << (CHAR_BIT * (len - i))) - 1;
    const std::uint64_t c = (load(src + i) | kLowerBits) & keep;
    std::memcpy(dst + i, &c, kChunk);
  }
}

inline constexpr unsigned kLetters = 26;

inline bool is_letter(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20) - 'a') < kLetters;
}

// Bit i set when byte i of the 64 at p is an ASCII letter.
inline std::uint64_t letter_mask(const unsigned char *p) {
  std::uint64_t m = 0;
#if defined(__SSE2__)
  const __m128i lower = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'),
                span = _mm_set1_epi8(kLetters - 1);
  for (std::size_t i = 0; i < kWindow; i += sizeof(__m128i)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i d = _mm_sub_epi8(_mm_or_si128(v, lower), a);  // 0..25 for letters
    const __m128i is = _mm_cmpeq_epi8(_mm_min_epu8(d, span), d);
    m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(is))) << i;
  }
#else
  for (std::size_t i = 0; i < kWindow; ++i) m |= static_cast<std::uint64_t>(is_letter(p[i])) << i;
#endif
  return m;
}

// Adds len letters at src (lower-cased into word first) to the carry, as
// far as 255 bytes go. REQUIRES: src readable up to padded(len).
inline void carry_add(Carry *carry, const unsigned char *src, std::size_t len,
                      unsigned char *word) {
  const std::size_t take = std::min(len, kMaxWordBytes - carry->len);
  lower_copy(word, src, take);
  std::memcpy(carry->word + carry->len, word, take);
  carry->len += take;
}

// Counts the word of len letters at src (its first 255). Returns 0, or -1
// when memory runs out.
inline int count_word(const unsigned char *src, std::size_t len, Table *t) {
  unsigned char word[kWordBuf];
  len = std::min(len, kMaxWordBytes);
  lower_copy(word, src, len);
  return table_add(t, word, len);
}

// Counts the words of the n bytes at b, the next of the input; a word that
// reaches the block's end goes on in the carry. Returns 0, or -1 when
// memory runs out. REQUIRES: n >= 1; kBlockPad bytes writable past b + n.
inline int count_block(unsigned char *b, std::size_t n, Carry *carry, Table *t) {
  std::memset(b + n, 0, kBlockPad);
  unsigned char word[kWordBuf];
  std::uint64_t prev = carry->len > 0 ? 1 : 0;  // whether the byte before is a letter
  std::size_t start = 0;  // of the current word; with a carry, the block's start
  for (std::size_t base = 0; base < n; base += kWindow) {
    const std::uint64_t m = letter_mask(b + base);
    for (std::uint64_t edges = m ^ ((m << 1) | prev); edges != 0; edges &= edges - 1) {
      const int bit = __builtin_ctzll(edges);
      const std::size_t pos = base + static_cast<std::size_t>(bit);
      if ((m >> bit) & 1) {
        start = pos;
        continue;
      }
      if (pos >= n) break;  // the zeros past the data: the word goes on in the next block
      if (carry->len == 0) {
        if (count_word(b + start, pos - start, t) != 0) return -1;
        continue;
      }
      carry_add(carry, b, pos, word);
      if (count_word(carry->word, carry->len, t) != 0) return -1;
      carry->len = 0;
    }
    prev = m >> (kWindow - 1);
  }
  if (is_letter(b[n - 1])) carry_add(carry, b + start, n - start, word);
  return 0;
}

// Counts the word the carry holds at the end of an input. Returns 0, or
// -1 when memory runs out.
inline int count_end(Carry *carry, Table *t) {
  const int rc = carry->len > 0 ? count_word(carry->word, carry->len, t) : 0;
  carry->len = 0;
  return rc;
}

// Prepares an empty table. Returns 0, or -1 when memory runs out.
inline int table_init(Table *t) {
  *t = Table{};
  t->slots = static_cast<std::uint64_t *>(std::calloc(kInitialSlots, sizeof(std::uint64_t)));
  t->mask = kInitialSlots - 1;
  t->words = static_cast<Word *>(std::malloc(kInitialWords * sizeof(Word)));
  t->words_cap = kInitialWords;
  t->arena = static_cast<unsigned char *>(std::malloc(kInitialArenaBytes));
  t->arena_cap = kInitialArenaBytes;
  return t->slots == nullptr || t->words == nullptr || t->arena == nullptr ? -1 : 0;
}

// Releases the table's memory.
inline void table_free(Table *t) {
  std::free(t->slots);
  std::free(t->words);
  std::free(t->arena);
  *t = Table{};
}

}  // namespace hashcount

#endif  // VERBAMILL_BENCH_HASHCOUNT_LOOP_H_
