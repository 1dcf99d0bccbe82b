// Routing of map records to reducers, defined once for every stage that
// needs it: the djb2 hash of a record's word with its bytes taken as signed,
// the reducer it gives, and a table of how many records each reducer would
// receive under every number of reducers from 1 to 16, counted while the
// words are still being found.

#ifndef VERBAMILL_REDUCER_ROUTING_H_
#define VERBAMILL_REDUCER_ROUTING_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace routing {

inline constexpr unsigned int kHashSeed = 5381;
inline constexpr unsigned int kHashMultiplier = 33;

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

// Records by hash residue. counts holds kLoadResidues entries.
struct LoadTable {
  std::uint64_t *counts = nullptr;
};

// Per-thread counting: 32-bit entries, added into the LoadTable total before
// any entry could overflow (see load_local_full). A total shared by several
// threads is flushed into under the owner's lock. In front of the large
// table, a small one holds the residues met first (a text's frequent words
// come early), so that most counts stay in the processor's caches.
inline constexpr unsigned int kLoadCacheBits = 14;
inline constexpr unsigned int kLoadCacheSlots = 1u << kLoadCacheBits;
inline constexpr unsigned int kLoadCacheFill = kLoadCacheSlots / 4 * 3;  // at most 3/4 used
inline constexpr unsigned int kLoadCacheProbes = 4;

struct LoadCacheSlot {
  std::uint32_t key;  // residue + 1, or 0: free
  std::uint32_t count;
};

struct LocalLoad {
  std::uint32_t *counts = nullptr;  // kLoadResidues entries
  std::uint64_t since_flush = 0;    // records counted since the last flush
  LoadTable *total = nullptr;
  LoadCacheSlot cache[kLoadCacheSlots] = {};
  unsigned int cache_used = 0;
};

// Counts n records of a word with this hash.
// REQUIRES: load_local_full(*l, n) is false (flush first).
inline void load_count_n(LocalLoad *l, unsigned int hash, std::uint32_t n) {
  const unsigned int residue = hash % kLoadResidues;
  const unsigned int key = residue + 1;
  unsigned int slot = (residue * 2654435761u) >> (32 - kLoadCacheBits);
  l->since_flush += n;
  for (unsigned int probe = 0; probe < kLoadCacheProbes; ++probe) {
    LoadCacheSlot &c = l->cache[slot];
    if (c.key == key) {
      c.count += n;
      return;
    }
    if (c.key == 0 && l->cache_used < kLoadCacheFill) {
      c.key = key;
      c.count = n;
      ++l->cache_used;
      return;
    }
    slot = (slot + 1) & (kLoadCacheSlots - 1);
  }
  l->counts[residue] += n;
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
  for (unsigned int i = 0; i < kLoadResidues; ++i) {
    if (l->counts[i] != 0) {
      l->total->counts[i] += l->counts[i];
      l->counts[i] = 0;
    }
  }
  for (LoadCacheSlot &c : l->cache) {
    if (c.key != 0) {
      l->total->counts[c.key - 1] += c.count;
      c = LoadCacheSlot{};
    }
  }
  l->cache_used = 0;
  l->since_flush = 0;
}

// Records each of nreducers reducers would receive: loads[r] for r below
// nreducers. REQUIRES: 1 <= nreducers <= 16; loads has nreducers entries.
inline void reducer_loads(const LoadTable &t, int nreducers, std::uint64_t *loads) {
  for (int r = 0; r < nreducers; ++r) loads[r] = 0;
  for (unsigned int i = 0; i < kLoadResidues; ++i) {
    if (t.counts[i] != 0) loads[i % static_cast<unsigned int>(nreducers)] += t.counts[i];
  }
}

}  // namespace routing

#endif  // VERBAMILL_REDUCER_ROUTING_H_
