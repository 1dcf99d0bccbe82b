// Two ways of finding the words of UTF-8 text under the latin1 word rule
// (runs of ASCII letters and of the letters U+00C0..U+00FF, at most 255
// bytes: further letters of a run are dropped), fed the blocks of one input
// in order, so that a benchmark can run them side by side over the same
// blocks with the same per-word sink:
//
//  - the run scan, as the map stage's map_scan: where a word starts, the run
//    of ASCII letters is measured 16 bytes at a time, and when an ASCII byte
//    of the block ends it, the word goes to the sink straight from the
//    block; every other word is gathered character by character;
//  - the mask scan, as VerbamillMPI's map (and hashcount): 64-byte windows
//    are classified into a bit mask of ASCII letters and the places where
//    the mask changes are walked; from a byte of 0x80 or above the text goes
//    to the character scan, until an ASCII byte that is no letter is
//    followed by an ASCII byte.
//
// Both use the same character scan for what their fast path does not take
// (the map stage's, without its run shortcut for the mask scan), so they
// find exactly the same words, and the map stage's, but for one case: once a
// letter of a run is dropped at 255 bytes, every further letter of the run
// is dropped too (the map stage still takes a one-byte letter after a
// dropped two-byte one). The letters are fixed (A-Z, a-z, 0xC3 followed by
// a continuation byte), as in a UTF-8 locale; lower case as C.UTF-8 has it.

#ifndef VERBAMILL_BENCH_SCAN_WORDS_H_
#define VERBAMILL_BENCH_SCAN_WORDS_H_

#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Routing.h"

namespace scanwords {

inline constexpr std::size_t kMaxWordBytes = 255;
inline constexpr std::size_t kMaxCharBytes = 4;
// Bytes classified at once by the mask scan; as many zeros must follow the
// last byte of every block it is given.
inline constexpr std::size_t kWindow = 64;
inline constexpr std::size_t kBlockPad = kWindow;
inline constexpr unsigned char kLatin1Lead = 0xC3;  // lead byte of U+00C0..U+00FF
inline constexpr unsigned char kCaseBit = 0x20;
inline constexpr unsigned kLetters = 26;

// Length of the character announced by lead byte c (1 for a stray
// continuation byte and for 0xF8-0xFF), as the map stage reads it.
inline std::size_t utf8_char_len(unsigned char c) {
  if ((c & 0x80) == 0) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// An ASCII letter, A-Z or a-z.
inline bool is_az(unsigned char c) {
  return static_cast<unsigned char>((c | kCaseBit) - 'a') < kLetters;
}

// ---------------------------------------------------------------------------
// The character scan.

// State of a scan that gathers the word in progress: the first 255 bytes of
// the run, raw, and a character that a block's end cut.
struct CharScan {
  unsigned char word[kMaxWordBytes];
  std::size_t wlen = 0;
  bool full = false;  // a letter of the run did not fit: the rest is dropped
  unsigned char cut[kMaxCharBytes];
  std::size_t cut_len = 0;
};

// Starts a scan anew: no word and no cut character (the word's bytes are
// left as they are: only the first wlen are ever read).
inline void char_scan_begin(CharScan *s) {
  s->wlen = 0;
  s->full = false;
  s->cut_len = 0;
}

// No word and no cut character in progress.
inline bool char_scan_at_boundary(const CharScan &s) { return s.wlen == 0 && s.cut_len == 0; }

// One character of len bytes at p: a letter extends the word (as far as 255
// bytes go), anything else ends it.
template <typename Sink>
inline void char_step(CharScan *s, const unsigned char *p, std::size_t len, bool letter,
                      Sink &sink) {
  if (letter) {
    if (!s->full && s->wlen + len <= kMaxWordBytes) {
      std::memcpy(s->word + s->wlen, p, len);
      s->wlen += len;
    } else {
      s->full = true;
    }
  } else if (s->wlen > 0) {
    sink(s->word, s->wlen);
    s->wlen = 0;
    s->full = false;
  }
}

// Length of the run of ASCII letters at p, at most n bytes: sixteen bytes
// at a time.
inline std::size_t az_run(const unsigned char *p, std::size_t n) {
  std::size_t i = 0;
  const __m128i case_bit = _mm_set1_epi8(static_cast<char>(kCaseBit));
  const __m128i first = _mm_set1_epi8('a');
  const __m128i last = _mm_set1_epi8(kLetters - 1);
  while (i + sizeof(__m128i) <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i x = _mm_sub_epi8(_mm_or_si128(v, case_bit), first);
    const __m128i letters = _mm_cmpeq_epi8(_mm_min_epu8(x, last), x);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(letters));
    if (mask != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
    i += sizeof(__m128i);
  }
  while (i < n && is_az(p[i])) ++i;
  return i;
}

// Scans the n bytes at data, the next of the input; last says that they end
// it (a character cut by that end is no letter, and the last word goes to
// the sink). With kRuns, a word of ASCII letters that an ASCII byte of the
// block ends goes to the sink straight from the block: the run scan.
template <bool kRuns, typename Sink>
void char_scan(CharScan *s, const unsigned char *data, std::size_t n, bool last, Sink &sink) {
  std::size_t i = 0;
  if (s->cut_len > 0) {
    // The rest of a character cut by the end of the previous block.
    const std::size_t need = utf8_char_len(s->cut[0]);
    while (s->cut_len < need && i < n) s->cut[s->cut_len++] = data[i++];
    if (s->cut_len == need) {
      const bool letter = need == 2 && s->cut[0] == kLatin1Lead && is_continuation(s->cut[1]);
      char_step(s, s->cut, need, letter, sink);
      s->cut_len = 0;
    } else if (last) {
      char_step(s, s->cut, s->cut_len, false, sink);
      s->cut_len = 0;
    } else {
      return;
    }
  }
  while (i < n) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      if constexpr (kRuns) {
        if (s->wlen == 0 && is_az(c)) {
          const std::size_t j = i + az_run(data + i, n - i);
          if (j < n && data[j] < 0x80) {
            sink(data + i, j - i < kMaxWordBytes ? j - i : kMaxWordBytes);
            i = j;
            continue;
          }
        }
      }
      char_step(s, data + i, 1, is_az(c), sink);
      ++i;
      continue;
    }
    std::size_t len = utf8_char_len(c);
    bool letter = false;
    if (i + len > n) {
      if (!last) {  // the rest of this character comes with the next block
        s->cut_len = n - i;
        std::memcpy(s->cut, data + i, s->cut_len);
        return;
      }
      len = n - i;  // cut by the end of the input: no letter
    } else {
      letter = len == 2 && c == kLatin1Lead && is_continuation(data[i + 1]);
    }
    char_step(s, data + i, len, letter, sink);
    i += len;
  }
  if (last && s->wlen > 0) {
    sink(s->word, s->wlen);
    s->wlen = 0;
    s->full = false;
  }
}

// ---------------------------------------------------------------------------
// The run scan.

struct RunScan {
  CharScan chars;
};

// Scans the n bytes at data, the next of the input (last: they end it).
template <typename Sink>
void run_scan(RunScan *s, const unsigned char *data, std::size_t n, bool last, Sink &sink) {
  char_scan<true>(&s->chars, data, n, last, sink);
}

// ---------------------------------------------------------------------------
// The mask scan.

// The word in progress of the fast path (its raw bytes, the first 255 of
// the run) or, while the character scan has the text, that scan's state.
struct MaskScan {
  bool chars_have_text = false;
  CharScan chars;
  unsigned char carry[kMaxWordBytes];
  std::size_t carry_len = 0;
};

// Bit i set when byte i of the window at p is an ASCII letter, and in
// *high, when it is 0x80 or above.
inline std::uint64_t letter_mask(const unsigned char *p, std::uint64_t *high) {
  std::uint64_t m = 0;
  std::uint64_t h = 0;
  const __m128i lower = _mm_set1_epi8(static_cast<char>(kCaseBit));
  const __m128i a = _mm_set1_epi8('a');
  const __m128i span = _mm_set1_epi8(kLetters - 1);
  for (std::size_t i = 0; i < kWindow; i += sizeof(__m128i)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i d = _mm_sub_epi8(_mm_or_si128(v, lower), a);  // 0..25 for letters
    const __m128i is = _mm_cmpeq_epi8(_mm_min_epu8(d, span), d);
    m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(is))) << i;
    h |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << i;
  }
  *high = h;
  return m;
}

// Appends raw letters to the carried word, as far as 255 bytes go.
inline void carry_add(MaskScan *st, const unsigned char *raw, std::size_t len) {
  const std::size_t room = kMaxWordBytes - st->carry_len;
  const std::size_t take = len < room ? len : room;
  std::memcpy(st->carry + st->carry_len, raw, take);
  st->carry_len += take;
}

// The fast path over data[*i .. n): gives the sink every word that ends
// before the first byte of 0x80 or above (or n), and leaves the word in
// progress there in the carry. Sets *i to where it stopped.
// REQUIRES: kBlockPad zeros follow data[n - 1].
template <typename Sink>
void fast_scan(MaskScan *st, const unsigned char *data, std::size_t *i, std::size_t n, Sink &sink) {
  std::size_t start = *i;                // of the word in progress in this block
  bool carried = st->carry_len > 0;      // it began before *i
  std::uint64_t prev = carried ? 1 : 0;  // whether the byte before the window is a letter
  for (std::size_t base = *i; base < n; base += kWindow) {
    std::uint64_t high = 0;
    std::uint64_t m = letter_mask(data + base, &high);
    std::size_t limit = n - base < kWindow ? n - base : kWindow;
    if (high != 0) {
      const auto first_high = static_cast<std::size_t>(__builtin_ctzll(high));
      if (first_high < limit) limit = first_high;
    }
    if (limit < kWindow) m &= (std::uint64_t{1} << limit) - 1;
    // A bit where a word starts (a letter after a non-letter) or ends.
    std::uint64_t edges = m ^ ((m << 1) | prev);
    if (limit < kWindow) edges &= (std::uint64_t{1} << limit) - 1;
    for (; edges != 0; edges &= edges - 1) {
      const auto bit = static_cast<std::size_t>(__builtin_ctzll(edges));
      const std::size_t pos = base + bit;
      if ((m >> bit) & 1) {
        start = pos;
        continue;
      }
      if (carried) {
        carry_add(st, data + *i, pos - *i);
        sink(st->carry, st->carry_len);
        st->carry_len = 0;
        carried = false;
      } else {
        sink(data + start, pos - start < kMaxWordBytes ? pos - start : kMaxWordBytes);
      }
    }
    if (limit < kWindow) {
      const std::size_t stop = base + limit;
      const bool in_word = limit > 0 ? ((m >> (limit - 1)) & 1) != 0 : prev != 0;
      if (in_word) carry_add(st, data + (carried ? *i : start), stop - (carried ? *i : start));
      *i = stop;
      return;
    }
    prev = m >> (kWindow - 1);
  }
  // The window loop ends only at n on a window boundary.
  const bool in_word = n > *i && prev != 0;
  if (in_word) carry_add(st, data + (carried ? *i : start), n - (carried ? *i : start));
  *i = n;
}

// Where the character scan may hand the text back to the fast path: the
// first position q in (from, n) between an ASCII byte that is no letter and
// an ASCII byte, or n.
inline std::size_t next_hand_back(const unsigned char *data, std::size_t from, std::size_t n) {
  for (std::size_t q = from + 1; q < n; ++q) {
    if (data[q - 1] < 0x80 && !is_az(data[q - 1]) && data[q] < 0x80) return q;
  }
  return n;
}

// Scans the n bytes at data, the next of the input (last: they end it).
// REQUIRES: kBlockPad zeros follow data[n - 1].
template <typename Sink>
void mask_scan(MaskScan *st, const unsigned char *data, std::size_t n, bool last, Sink &sink) {
  std::size_t i = 0;
  while (i < n) {
    if (!st->chars_have_text) {
      fast_scan(st, data, &i, n, sink);
      if (i == n) break;
      // A byte the fast path does not read: the character scan takes over,
      // with the word in progress as it would hold it.
      char_scan_begin(&st->chars);
      std::memcpy(st->chars.word, st->carry, st->carry_len);
      st->chars.wlen = st->carry_len;
      st->carry_len = 0;
      st->chars_have_text = true;
    }
    const std::size_t q = next_hand_back(data, i, n);
    char_scan<false>(&st->chars, data + i, q - i, last && q == n, sink);
    i = q;
    // Back to the fast path where the character scan is at a boundary.
    if (char_scan_at_boundary(st->chars)) st->chars_have_text = false;
  }
  if (last && st->chars_have_text) {
    char_scan<false>(&st->chars, data + n, 0, true, sink);  // an empty last block
    st->chars_have_text = false;
  }
  if (last && st->carry_len > 0) {
    sink(st->carry, st->carry_len);
    st->carry_len = 0;
  }
}

// ---------------------------------------------------------------------------
// Sinks: what is done with every word found.

// Counts the words, and does nothing else with them.
struct CountSink {
  std::uint64_t words = 0;
  void operator()(const unsigned char *, std::size_t) { ++words; }
};

// Lower case of a byte of a word: [1][b] for the byte after 0xC3 (the
// capitals U+00C0..U+00DE but U+00D7 take 0x20 more), [0][b] for any other
// (A-Z take 0x20 more).
inline constexpr auto kLowerOf = [] {
  std::array<std::array<unsigned char, 256>, 2> t{};
  for (unsigned b = 0; b < 256; ++b) {
    t[0][b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b | kCaseBit : b);
    t[1][b] = static_cast<unsigned char>(b >= 0x80 && b <= 0x9E && b != 0x97 ? b | kCaseBit : b);
  }
  return t;
}();

// Lowers the len bytes of the word at raw into dst and returns their djb2,
// the hash the map stage routes a record by.
// REQUIRES: raw holds a word of the latin1 rule; dst has room for len bytes.
inline unsigned lower_word(const unsigned char *raw, std::size_t len, char *dst) {
  unsigned h = routing::kHashSeed;
  unsigned char prev = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char lower = kLowerOf[prev == kLatin1Lead][raw[i]];
    prev = raw[i];
    dst[i] = static_cast<char>(lower);
    h = routing::djb2_step(h, static_cast<char>(lower));
  }
  return h;
}

inline constexpr std::size_t kRecordBufferBytes = std::size_t{1} << 16;

// As the map stage writes a record: the word lowered into an output buffer
// (used again from its start when full, where the stage would write it out)
// and its djb2 taken, here added to a running hash.
struct LowerHashSink {
  std::uint64_t words = 0;
  std::uint64_t hash = 0;  // the sum of every word's djb2
  std::size_t pos = 0;
  char buf[kRecordBufferBytes];
  void operator()(const unsigned char *raw, std::size_t len) {
    if (pos + len > kRecordBufferBytes) pos = 0;
    hash += lower_word(raw, len, buf + pos);
    pos += len;
    ++words;
  }
};

}  // namespace scanwords

#endif  // VERBAMILL_BENCH_SCAN_WORDS_H_
