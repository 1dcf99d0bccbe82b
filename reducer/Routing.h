// Routing of map records to reducers, defined once for every stage that
// needs it: the djb2 hash of a record's word with its bytes taken as signed
// (byte by byte, or 16 bytes at a time),
// the reducer it gives, and a table of how many records each reducer would
// receive under every number of reducers from 1 to 16, counted while the
// words are still being found.

#ifndef VERBAMILL_REDUCER_ROUTING_H_
#define VERBAMILL_REDUCER_ROUTING_H_

#include <emmintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace routing {

inline constexpr unsigned int kHashSeed = 5381;
inline constexpr unsigned int kHashMultiplier = 33;
// 2^32 divided by the golden ratio, odd: Fibonacci hashing multiplies a
// djb2 value by it so that its high bits, which pick a table's slot, depend
// on all of its bits.
inline constexpr unsigned int kFibonacciMultiplier = 0x9E3779B1u;

// One step of djb2 with the byte taken as signed: 0xC3 adds -61, mod 2^32.
inline unsigned int djb2_step(unsigned int h, char b) {
  return h * kHashMultiplier + static_cast<unsigned int>(static_cast<signed char>(b));
}

// djb2 of the len bytes at word.
inline unsigned int djb2(const char *word, std::size_t len) {
  unsigned int h = kHashSeed;
  for (std::size_t i = 0; i < len; ++i) h = djb2_step(h, word[i]);
  return h;
}

namespace djb2_detail {

inline constexpr std::size_t kVectorBytes = 16;

// 33^k mod 2^32.
constexpr unsigned int power(std::size_t k) {
  unsigned int p = 1;
  for (std::size_t i = 0; i < k; ++i) p *= kHashMultiplier;
  return p;
}

// The inverse of the odd a mod 2^32 (Newton's iteration: each step doubles
// the bits that are right, from the three of a itself).
constexpr unsigned int inverse(unsigned int a) {
  unsigned int x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// The weight 33^(15 - i) of byte i of 16, mod 2^32, as lo + 2^16 * hi
// with both halves signed 16-bit numbers (for _mm_madd_epi16); 33^len and
// the inverse of 33^(16 - len).
struct Weights {
  alignas(kVectorBytes) short lo[kVectorBytes];
  alignas(kVectorBytes) short hi[kVectorBytes];
  unsigned int power[kVectorBytes + 1];
  unsigned int unpower[kVectorBytes + 1];
};

constexpr Weights weights() {
  constexpr unsigned int kHalf = 0x10000;
  Weights w{};
  for (std::size_t i = 0; i < kVectorBytes; ++i) {
    const unsigned int p = power(kVectorBytes - 1 - i);
    const unsigned int low = p % kHalf;
    const int lo =
        low >= kHalf / 2 ? static_cast<int>(low) - static_cast<int>(kHalf) : static_cast<int>(low);
    const unsigned int rest = (p - static_cast<unsigned int>(lo)) / kHalf;
    w.lo[i] = static_cast<short>(lo);
    w.hi[i] = static_cast<short>(rest % kHalf >= kHalf / 2
                                     ? static_cast<int>(rest % kHalf) - static_cast<int>(kHalf)
                                     : static_cast<int>(rest % kHalf));
  }
  for (std::size_t k = 0; k <= kVectorBytes; ++k) {
    w.power[k] = power(k);
    w.unpower[k] = inverse(power(kVectorBytes - k));
  }
  return w;
}

inline constexpr Weights kWeights = weights();

}  // namespace djb2_detail

// djb2 of the len bytes at the start of bytes, 16 bytes at a time: the sum
// of each byte times 33 to the power of the bytes after it over all 16
// (sixteen products at once), brought to len bytes by the inverse of
// 33^(16 - len) (33 is odd), plus the seed's term.
// REQUIRES: len <= 16; the bytes of bytes past len are zero.
inline unsigned int djb2_16(__m128i bytes, std::size_t len) {
  using djb2_detail::kWeights;
  const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), bytes);  // bytes taken as signed
  const __m128i first = _mm_unpacklo_epi8(bytes, sign);
  const __m128i second = _mm_unpackhi_epi8(bytes, sign);
  const auto *const lo = reinterpret_cast<const __m128i *>(kWeights.lo);
  const auto *const hi = reinterpret_cast<const __m128i *>(kWeights.hi);
  const __m128i sum_lo = _mm_add_epi32(_mm_madd_epi16(first, _mm_load_si128(lo)),
                                       _mm_madd_epi16(second, _mm_load_si128(lo + 1)));
  const __m128i sum_hi = _mm_add_epi32(_mm_madd_epi16(first, _mm_load_si128(hi)),
                                       _mm_madd_epi16(second, _mm_load_si128(hi + 1)));
  __m128i sum = _mm_add_epi32(sum_lo, _mm_slli_epi32(sum_hi, 16));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));  // lanes 2, 3 onto 0, 1
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));  // lane 1 onto 0
  const auto total = static_cast<unsigned int>(_mm_cvtsi128_si32(sum));
  return kHashSeed * kWeights.power[len] + total * kWeights.unpower[len];
}

// The reducer of a word with this hash: the unsigned remainder.
// REQUIRES: nreducers >= 1.
inline int reducer_of(unsigned int hash, int nreducers) {
  return static_cast<int>(hash % static_cast<unsigned int>(nreducers));
}

// reducer_of for a number of reducers fixed over many records: the
// remainder by multiplications instead of a division (exact for every
// 32-bit hash and divisor, as Lemire, Kaser and Kurz show).
class ReducerOf {
 public:
  // REQUIRES: nreducers >= 1.
  explicit ReducerOf(int nreducers)
      : n_(static_cast<std::uint32_t>(nreducers)), m_(UINT64_MAX / n_ + 1) {}
  int operator()(unsigned int hash) const {
    constexpr int kHalf = 32;
    constexpr std::uint64_t kLowHalf = 0xFFFFFFFFu;
    // The upper 64 bits of the 96-bit product low * n, half by half.
    const std::uint64_t low = m_ * hash;
    return static_cast<int>(((low >> kHalf) * n_ + (((low & kLowHalf) * n_) >> kHalf)) >> kHalf);
  }

 private:
  std::uint64_t n_;
  std::uint64_t m_;
};

// 720720 is the least common multiple of 1 to 16, so hash % r equals
// (hash % kLoadResidues) % r for every r from 1 to 16: counting records by
// that residue tells what every choice of reducers would give each reducer.
inline constexpr unsigned int kLoadResidues = 720720;

// An array from calloc, freed with free: large zeroed tables whose pages the
// system gives as zero pages until they are written, so that a sparse
// table costs only the pages it touches.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// kLoadResidues zeroed counters, or null when the memory cannot be had.
template <typename T>
ZeroedArray<T> zeroed_counts() {
  return ZeroedArray<T>(static_cast<T *>(std::calloc(kLoadResidues, sizeof(T))));
}

// A table of counts by residue notes which blocks of kLoadBlockResidues
// residues it has written, so that reading it back visits those blocks
// alone: a run over a small input reads a few pages of its tables, not
// every page of them.
inline constexpr unsigned int kLoadBlockBits = 10;
inline constexpr unsigned int kLoadBlockResidues = 1u << kLoadBlockBits;
inline constexpr unsigned int kLoadBlocks =
    (kLoadResidues + kLoadBlockResidues - 1) / kLoadBlockResidues;
inline constexpr unsigned int kLoadBlockWordBits = 64;

// The written blocks of one table, a bit each.
struct LoadBlocks {
  std::uint64_t bits[(kLoadBlocks + kLoadBlockWordBits - 1) / kLoadBlockWordBits] = {};
};

// Notes that the block of residue is written.
inline void load_block_mark(LoadBlocks *b, unsigned int residue) {
  const unsigned int block = residue >> kLoadBlockBits;
  b->bits[block / kLoadBlockWordBits] |= std::uint64_t{1} << (block % kLoadBlockWordBits);
}

// Calls visit(first, end) with the residues [first, end) of each written
// block, in order.
template <typename Visit>
void load_blocks_each(const LoadBlocks &b, Visit visit) {
  for (unsigned int w = 0; w < sizeof b.bits / sizeof b.bits[0]; ++w) {
    for (std::uint64_t bits = b.bits[w]; bits != 0; bits &= bits - 1) {
      const unsigned int block =
          w * kLoadBlockWordBits + static_cast<unsigned int>(__builtin_ctzll(bits));
      const unsigned int first = block * kLoadBlockResidues;
      const unsigned int end = first + kLoadBlockResidues;
      visit(first, end < kLoadResidues ? end : kLoadResidues);
    }
  }
}

// Records by hash residue. counts holds kLoadResidues entries, zero but
// where load_add (or load_flush) added to them: a count written otherwise
// is not read back.
struct LoadTable {
  std::uint64_t *counts = nullptr;
  LoadBlocks written;
};

// Adds n records to residue.
inline void load_add(LoadTable *t, unsigned int residue, std::uint64_t n) {
  t->counts[residue] += n;
  load_block_mark(&t->written, residue);
}

// Per-thread counting: 32-bit entries, added into the LoadTable total before
// any entry could overflow (see load_local_full). A total shared by several
// threads is flushed into under the owner's lock. In front of the large
// table, a small one holds the residues met first (a text's frequent words
// come early), so that most counts stay in the processor's caches. A residue
// looks for its slot over up to kLoadCacheProbes slots, up to the first free
// one: enough that the cache is filled before residues go to the large
// table (each of those writes a page of it, which a run of a few pieces
// per thread pays as a page fault), and a residue that is not held stops
// at the first free slot.
inline constexpr unsigned int kLoadCacheBits = 14;
inline constexpr unsigned int kLoadCacheSlots = 1u << kLoadCacheBits;
inline constexpr unsigned int kLoadCacheFill = kLoadCacheSlots / 4 * 3;  // at most 3/4 used
inline constexpr unsigned int kLoadCacheProbes = 16;

struct LoadCacheSlot {
  std::uint32_t key;  // residue + 1, or 0: free
  std::uint32_t count;
};

struct LocalLoad {
  std::uint32_t *counts = nullptr;  // kLoadResidues entries, zero but in the written blocks
  LoadBlocks written;
  std::uint64_t since_flush = 0;  // records counted since the last flush
  LoadTable *total = nullptr;
  LoadCacheSlot cache[kLoadCacheSlots] = {};
  unsigned int cache_used = 0;
};

// Counts n records of a word with this hash.
// REQUIRES: load_local_full(*l, n) is false (flush first).
inline void load_count_n(LocalLoad *l, unsigned int hash, std::uint32_t n) {
  const unsigned int residue = hash % kLoadResidues;
  const unsigned int key = residue + 1;
  unsigned int slot = (residue * kFibonacciMultiplier) >> (32 - kLoadCacheBits);
  l->since_flush += n;
  for (unsigned int probe = 0; probe < kLoadCacheProbes; ++probe) {
    LoadCacheSlot &c = l->cache[slot];
    if (c.key == key) {
      c.count += n;
      return;
    }
    if (c.key == 0) {
      // Slots are only emptied all at once: the residue is not further on.
      if (l->cache_used >= kLoadCacheFill) break;
      c.key = key;
      c.count = n;
      ++l->cache_used;
      return;
    }
    slot = (slot + 1) & (kLoadCacheSlots - 1);
  }
  l->counts[residue] += n;
  load_block_mark(&l->written, residue);
}

// Counts one record of a word with this hash.
inline void load_count(LocalLoad *l, unsigned int hash) { load_count_n(l, hash, 1); }

// True when the next flush must come before more than limit further
// records are counted (so that no 32-bit entry can overflow).
inline bool load_local_full(const LocalLoad &l, std::uint64_t limit) {
  return l.since_flush + limit > UINT32_MAX;
}

// Adds the local counts into l->total and empties them.
inline void load_flush(LocalLoad *l) {
  load_blocks_each(l->written, [l](unsigned int first, unsigned int end) {
    for (unsigned int i = first; i < end; ++i) {
      if (l->counts[i] != 0) {
        load_add(l->total, i, l->counts[i]);
        l->counts[i] = 0;
      }
    }
  });
  l->written = LoadBlocks{};
  if (l->cache_used != 0) {
    for (LoadCacheSlot &c : l->cache) {
      if (c.key != 0) {
        load_add(l->total, c.key - 1, c.count);
        c = LoadCacheSlot{};
      }
    }
  }
  l->cache_used = 0;
  l->since_flush = 0;
}

// Residues the next load_flush of l adds to its total, about: those its
// cache holds and one for each block of the large table it wrote.
inline std::uint64_t load_local_residues(const LocalLoad &l) {
  std::uint64_t n = l.cache_used;
  for (const std::uint64_t bits : l.written.bits)
    n += static_cast<unsigned>(__builtin_popcountll(bits));
  return n;
}

// Tells t that about residues residues are to be added to it. When they are
// enough to write most of its pages anyway (residues fall evenly over the
// table: as many residues as pages write two thirds of them), the system
// makes all its pages in one call, instead of a fault for each page (two:
// its first read, then its first write). Its counts are unchanged.
inline void load_prepare(LoadTable *t, std::uint64_t residues) {
#ifdef MADV_POPULATE_WRITE
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto bytes = std::uintptr_t{kLoadResidues} * sizeof *t->counts;
  if (residues < bytes / static_cast<std::uintptr_t>(page)) return;
  // The whole pages within the table.
  const auto size = static_cast<std::uintptr_t>(page);
  const auto at = reinterpret_cast<std::uintptr_t>(t->counts);
  const std::uintptr_t from = (size - at % size) % size;
  const std::uintptr_t to = bytes - (at + bytes) % size;
  // Advice only: the table works the same without it.
  char *const base = reinterpret_cast<char *>(t->counts);
  if (from < to) madvise(base + from, to - from, MADV_POPULATE_WRITE);
#else
  (void)t;
  (void)residues;
#endif
}

// Records each of nreducers reducers would receive: loads[r] for r below
// nreducers. REQUIRES: 1 <= nreducers <= 16; loads has nreducers entries.
inline void reducer_loads(const LoadTable &t, int nreducers, std::uint64_t *loads) {
  for (int r = 0; r < nreducers; ++r) loads[r] = 0;
  load_blocks_each(t.written, [&](unsigned int first, unsigned int end) {
    for (unsigned int i = first; i < end; ++i) {
      if (t.counts[i] != 0) loads[i % static_cast<unsigned int>(nreducers)] += t.counts[i];
    }
  });
}

}  // namespace routing

#endif  // VERBAMILL_REDUCER_ROUTING_H_
