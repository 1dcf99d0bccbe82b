// hashcount: the benchmark's hand-tuned baseline, a single-thread word count
// with no work files. It reads its inputs in large blocks, takes runs of
// ASCII letters as words (lower-cased, at most 255 bytes: further letters of
// a run are dropped, as in the chain), counts them in an open-addressing
// hash table and prints one line "word count" per distinct word, the most
// frequent first (equal counts in byte order of the words). Every other
// byte, non-ASCII bytes included, separates words; a word never continues
// from one input into the next.
//
// The scan finds letters 64 bytes at a time as a bit mask and walks the
// places where the mask changes, so that a word costs a few steps and no
// branch per byte.
//
// Usage: hashcount [FILE...]   (no FILE, or -, reads standard input)
// Exit status: 0 on success, 2 for an unknown option, 1 when an input cannot
// be opened or read, memory runs out or the output cannot be written.

#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kProgram[] = "hashcount";
constexpr int kFailureStatus = 1;
constexpr int kUsageStatus = 2;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;  // one read
constexpr std::size_t kWindow = 64;                        // bytes per letter mask
constexpr std::size_t kChunk = sizeof(std::uint64_t);      // words are handled 8 bytes at a time
constexpr std::size_t kBlockPad = kWindow + kChunk;        // zeros past the data read
constexpr std::size_t kMaxWordBytes = 255;
constexpr std::size_t kWordBuf = kMaxWordBytes + kChunk;
constexpr std::size_t kInitialSlots = std::size_t{1} << 12;  // a power of two
constexpr std::size_t kInitialWords = std::size_t{1} << 11;
constexpr std::size_t kInitialArenaBytes = std::size_t{1} << 16;
constexpr std::size_t kOutBytes = std::size_t{1} << 16;
constexpr std::size_t kMaxLineBytes = kMaxWordBytes + 1 + 20 + 1;  // word, blank, count, newline
constexpr std::uint64_t kLowerBits = 0x2020202020202020ULL;  // lower-cases eight ASCII letters
constexpr std::uint64_t kHashSeed = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kHashMultiplier = 0xFF51AFD7ED558CCDULL;
constexpr int kHalfBits = 32;
constexpr std::uint64_t kLowHalf = 0xFFFFFFFFULL;
constexpr std::uint64_t kMaxIndex = kLowHalf - 1;  // distinct words a slot can name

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

// The scan of one input: the current block, zero-padded past its data, and
// the start of a word that a block's end cut, lower-cased (at most 255 bytes).
struct Scan {
  unsigned char block[kBlockBytes + kBlockPad];
  unsigned char carry[kWordBuf];
  std::size_t carry_len;
};

Scan scan;

void say_error(const char *what, const char *name, int code) {
  std::fprintf(stderr, "%s: %s%s%s: %s\n", kProgram, what, name[0] != '\0' ? " " : "", name,
               std::strerror(code));
}

std::size_t padded(std::size_t len) { return (len + kChunk - 1) / kChunk * kChunk; }

std::uint64_t load(const unsigned char *p) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, kChunk);
  return chunk;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t chunk) {
  h = (h ^ chunk) * kHashMultiplier;
  return h ^ (h >> kHalfBits);
}

// Hash of the padded word of len bytes at word.
std::uint64_t hash_word(const unsigned char *word, std::size_t len) {
  std::uint64_t h = mix(kHashSeed ^ len, load(word));
  for (std::size_t i = kChunk; i < len; i += kChunk) h = mix(h, load(word + i));
  return h;
}

// Whether w is the padded word of len bytes at word.
bool same_word(const Word &w, const unsigned char *arena, const unsigned char *word,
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
int reserve(T **buf, std::size_t *cap, std::size_t need) {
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
int grow_slots(Table *t) {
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
int table_add(Table *t, const unsigned char *word, std::size_t len) {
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
void lower_copy(unsigned char *dst, const unsigned char *src, std::size_t len) {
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

constexpr unsigned kLetters = 26;

bool is_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < kLetters; }

// Bit i set when byte i of the 64 at p is an ASCII letter.
std::uint64_t letter_mask(const unsigned char *p) {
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
void carry_add(const unsigned char *src, std::size_t len, unsigned char *word) {
  const std::size_t take = std::min(len, kMaxWordBytes - scan.carry_len);
  lower_copy(word, src, take);
  std::memcpy(scan.carry + scan.carry_len, word, take);
  scan.carry_len += take;
}

// Counts the word of len letters at src (its first 255). Returns 0, or -1
// after naming the failed step on standard error.
int count_word(const unsigned char *src, std::size_t len, const char *name, Table *t) {
  unsigned char word[kWordBuf];
  len = std::min(len, kMaxWordBytes);
  lower_copy(word, src, len);
  if (table_add(t, word, len) == 0) return 0;
  say_error("out of memory counting", name, ENOMEM);
  return -1;
}

// Counts the words of the n bytes in scan.block, the next of the input; a
// word that reaches the block's end goes on in the carry. Returns 0, or -1
// after naming the failed step on standard error. REQUIRES: n >= 1.
int count_block(std::size_t n, const char *name, Table *t) {
  unsigned char *const b = scan.block;
  std::memset(b + n, 0, kBlockPad);
  unsigned char word[kWordBuf];
  std::uint64_t prev = scan.carry_len > 0 ? 1 : 0;  // whether the byte before is a letter
  std::size_t start = 0;  // of the current word; with carry_len > 0, the block's start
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
      if (scan.carry_len == 0) {
        if (count_word(b + start, pos - start, name, t) != 0) return -1;
        continue;
      }
      carry_add(b, pos, word);
      if (count_word(scan.carry, scan.carry_len, name, t) != 0) return -1;
      scan.carry_len = 0;
    }
    prev = m >> (kWindow - 1);
  }
  if (is_letter(b[n - 1])) carry_add(b + start, n - start, word);
  return 0;
}

// Counts the words of the input open on fd. Returns 0, or -1 after naming
// the failed step on standard error.
int count_input(int fd, const char *name, Table *t) {
  scan.carry_len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, scan.block, kBlockBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say_error("cannot read", name, errno);
      return -1;
    }
    if (n == 0) break;
    if (count_block(static_cast<std::size_t>(n), name, t) != 0) return -1;
  }
  return scan.carry_len > 0 ? count_word(scan.carry, scan.carry_len, name, t) : 0;
}

// Writes the n bytes at data to standard output, retrying EINTR and
// continuing short writes. Returns 0, or -1 with errno set.
int write_full(const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Prints the counts, the most frequent first. Returns 0, or -1 after naming
// the failed step on standard error.
int print_counts(const Table &t) {
  // An array of pointers to the words, with room for one more.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  const std::size_t bytes = sizeof(const Word *) * (t.nwords + 1);
  const Word **const order = static_cast<const Word **>(std::malloc(bytes));
  if (order == nullptr) {
    say_error("out of memory sorting the counts", "", ENOMEM);
    return -1;
  }
  for (std::size_t i = 0; i < t.nwords; ++i) order[i] = &t.words[i];
  const unsigned char *const arena = t.arena;
  std::sort(order, order + t.nwords, [arena](const Word *a, const Word *b) {
    if (a->count != b->count) return a->count > b->count;
    const int c = std::memcmp(arena + a->offset, arena + b->offset, std::min(a->len, b->len));
    return c != 0 ? c < 0 : a->len < b->len;
  });
  static char out[kOutBytes];
  std::size_t pos = 0;
  int rc = 0;
  for (std::size_t i = 0; i < t.nwords && rc == 0; ++i) {
    if (kOutBytes - pos < kMaxLineBytes) {
      rc = write_full(out, pos);
      pos = 0;
    }
    std::memcpy(out + pos, arena + order[i]->offset, order[i]->len);
    pos += order[i]->len;
    pos += static_cast<std::size_t>(std::snprintf(
        out + pos, kOutBytes - pos, " %llu\n", static_cast<unsigned long long>(order[i]->count)));
  }
  if (rc == 0) rc = write_full(out, pos);
  std::free(order);
  if (rc != 0) say_error("write error", "", errno);
  return rc;
}

// Counts one named input ("-": standard input).
int count_named(const char *name, Table *t) {
  if (std::strcmp(name, "-") == 0) return count_input(STDIN_FILENO, "-", t);
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say_error("cannot open", name, errno);
    return -1;
  }
  const int rc = count_input(fd, name, t);
  ::close(fd);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "%s: unknown option '%s'\nUsage: %s [FILE...]\n", kProgram, argv[i],
                   kProgram);
      return kUsageStatus;
    }
  }
  Table t;
  t.slots = static_cast<std::uint64_t *>(std::calloc(kInitialSlots, sizeof(std::uint64_t)));
  t.mask = kInitialSlots - 1;
  t.words = static_cast<Word *>(std::malloc(kInitialWords * sizeof(Word)));
  t.words_cap = kInitialWords;
  t.arena = static_cast<unsigned char *>(std::malloc(kInitialArenaBytes));
  t.arena_cap = kInitialArenaBytes;
  if (t.slots == nullptr || t.words == nullptr || t.arena == nullptr) {
    say_error("out of memory for the table", "", ENOMEM);
    return kFailureStatus;
  }
  int rc = 0;
  if (argc == 1) rc = count_named("-", &t);
  for (int i = 1; i < argc && rc == 0; ++i) rc = count_named(argv[i], &t);
  if (rc == 0) rc = print_counts(t);
  std::free(t.slots);
  std::free(t.words);
  std::free(t.arena);
  return rc == 0 ? 0 : kFailureStatus;
}
