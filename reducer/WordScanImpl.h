// The scan of WordScan.h as a template over where its words go, for the
// files that give it a sink of their own (map records, counts in a table).
// A sink takes three calls:
//   void ascii(const unsigned char *p, int len, std::size_t readable);
//       // len (1..255) ASCII letters at p, each lowered through
//       // ScanTables::lower_byte (only where ScanTables::ascii_words_direct
//       // holds); readable (more than len) bytes from p on are the block's
//       // and may be read, to take the word 16 bytes at a time
//   void latin(const unsigned char *p, int len, std::size_t readable);
//       // len (2..255) bytes at p of ASCII letters and letter pairs 0xC3 xx,
//       // at least one pair, lowered by lower_latin (only where
//       // ScanTables::pairs_direct holds); readable as for ascii
//   void word(char *word, int len);  // any other word: its len (1..255) raw
//       bytes as the scan gathered them, word[len] free for a NUL; lowered
//       by the sink with lower_word
// and, to be told of the words of a window before they come, two more:
//   bool prefetching();  // whether it wants to be told (checked per window)
//   void prefetch(const unsigned char *p, std::size_t len, std::size_t readable);
//       // the bytes of a word of the fast path, as raw as they stand
//
// The scan has two paths that find the same words. The fast path takes 64
// bytes at a time: it classifies them, 16 or 32 bytes to a vector as
// ScanTables::path says, into bit masks of letters (ASCII letters, and in a
// UTF-8 locale the two-byte characters 0xC3 0x80..0xBF that are letters
// under the rule) and of the bytes it does not read, and walks the places
// where the letter mask changes, so that a word costs a few steps whatever
// its length. It stops at the first byte it does not read (any other byte
// of 0x80 or above), and the character path goes on from there, one
// character at a time by the plain rules, until eight ASCII bytes in a row
// let the fast path take over again. A word in progress passes from one
// path to the other, and from one block to the next, in the scanner's word
// buffer.

#ifndef VERBAMILL_REDUCER_WORDSCANIMPL_H_
#define VERBAMILL_REDUCER_WORDSCANIMPL_H_

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "WordScan.h"
#include "WorkFiles.h"

namespace wordscan {

// What a character is to the scan.
enum class CharClass { kOther, kLetter, kMark };

// The class of the character at p of length len (utf8_char_len of p[0]).
CharClass classify(const unsigned char *p, int len, const ScanTables &t);

// classify, with the characters of two and three bytes of the unicode rule
// looked up here: the character path's common case outside ASCII.
inline CharClass classify_char(const unsigned char *p, int len, const ScanTables &t) {
  if (t.rule != WordRule::kUnicode || len == 1 || len == 4) return classify(p, len, t);
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  unsigned cp = 0;
  if (len == 2) {
    if (!cont(p[1]) || p[0] < 0xC2) return classify(p, len, t);  // ill-formed or overlong
    cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  } else {
    if (!cont(p[1]) || !cont(p[2])) return classify(p, len, t);
    cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return classify(p, len, t);
  }
  if ((t.bmp->alpha[cp >> 3] >> (cp & 7)) & 1) return CharClass::kLetter;
  return ((t.bmp->mark[cp >> 3] >> (cp & 7)) & 1) != 0 ? CharClass::kMark : CharClass::kOther;
}

// The lower case of the wlen raw bytes of a gathered word into dst (room
// for 255 bytes), as the word rule of t lowers it; word[wlen] is free for
// a NUL. Returns the length written: wlen under the latin1 rule; under the
// unicode rule the lower case may be longer or shorter, cut between
// characters at 255 bytes.
int lower_word(char *word, int wlen, const ScanTables &t, char *dst);

inline constexpr std::size_t kWindow = 64;  // bytes the fast path classifies at once
inline constexpr std::size_t kHandBackAscii =
    8;  // ASCII bytes in a row that end the character path
inline constexpr unsigned char kPairLead = 0xC3;       // lead byte of U+00C0..U+00FF
inline constexpr unsigned char kLastUpperPair = 0x9E;  // second byte of U+00DE, the last capital
inline constexpr unsigned char kTimesPair = 0x97;      // second byte of U+00D7, the sign ×
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;  // the top bit of 8 bytes
// Windows classified in one call: 2 KiB, their masks in the first-level cache.
inline constexpr std::size_t kStretchWindows = 32;

// Whether a scan with the tables t takes the fast path where it can.
inline bool takes_fast_path(const ScanTables &t) {
  return t.fast && t.path != ScanPath::kCharacters;
}

// One character of the character path: a letter, or a mark after a
// letter, extends the word (characters past 255 bytes are dropped), anything
// else ends it.
template <class Sink>
inline void scan_char(MapScanner *s, const unsigned char *p, int len, CharClass c, Sink *sink) {
  if (c == CharClass::kLetter || (c == CharClass::kMark && s->wlen > 0)) {
    if (s->wlen + len <= workfiles::kMaxWordBytes) {
      char *const at = s->word + s->wlen;
      switch (len) {  // copies of a known size, with no call
        case 1:
          at[0] = static_cast<char>(p[0]);
          break;
        case 2:
          std::memcpy(at, p, 2);
          break;
        case 3:
          std::memcpy(at, p, 3);
          break;
        default:
          std::memcpy(at, p, static_cast<std::size_t>(len));
          break;
      }
      s->wlen += len;
    }
  } else if (s->wlen > 0) {
    sink->word(s->word, s->wlen);
    s->wlen = 0;
  }
}

// Appends to the word in progress the letters of the fast path at raw (len
// bytes: ASCII letters and two-byte letters only), by the rule of the
// character path: a letter that would take the word past 255 bytes is
// dropped, a later one that still fits is kept.
inline void gather(MapScanner *s, const unsigned char *raw, std::size_t len) {
  constexpr std::size_t kMax = workfiles::kMaxWordBytes;
  const std::size_t have = static_cast<std::size_t>(s->wlen);
  if (have + len <= kMax) {
    std::memcpy(s->word + have, raw, len);
    s->wlen += static_cast<int>(len);
    return;
  }
  for (std::size_t k = 0; k < len;) {
    const std::size_t clen = raw[k] == kPairLead ? 2 : 1;
    if (static_cast<std::size_t>(s->wlen) + clen <= kMax) {
      std::memcpy(s->word + s->wlen, raw + k, clen);
      s->wlen += static_cast<int>(clen);
    }
    k += clen;
  }
}

// The lower case of the len bytes at p, ASCII letters and letter pairs
// 0xC3 xx, into dst through the tables' lower_byte and lower_pair.
// REQUIRES: each 0xC3 in p[0, len) is followed by a byte of p[0, len).
inline void lower_latin(const ScanTables &t, const unsigned char *p, std::size_t len, char *dst) {
  for (std::size_t k = 0; k < len; ++k) {
    if (p[k] != kPairLead) {
      dst[k] = t.lower_byte[p[k]];
      continue;
    }
    const char *const pair = t.lower_pair[p[k + 1] - 0x80];
    dst[k] = pair[0];
    dst[++k] = pair[1];
  }
}

inline constexpr std::size_t kVectorBytes = sizeof(__m128i);  // a word taken whole at once

// For each length 0..16, a vector whose first length bytes are all ones.
struct KeepMasks {
  alignas(kVectorBytes) unsigned char first[kVectorBytes + 1][kVectorBytes];
};

constexpr KeepMasks keep_masks() {
  KeepMasks k{};
  for (std::size_t len = 0; len <= kVectorBytes; ++len) {
    for (std::size_t b = 0; b < len; ++b) k.first[len][b] = 0xFF;
  }
  return k;
}

inline constexpr KeepMasks kKeepMasks = keep_masks();

// The len ASCII letters at p lowered by setting their 0x20 bit, zero past
// len. REQUIRES: len <= 16; 16 bytes readable at p.
inline __m128i lowered_ascii(const unsigned char *p, std::size_t len) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i *>(kKeepMasks.first[len]));
  return _mm_and_si128(_mm_or_si128(v, _mm_set1_epi8(0x20)), keep);
}

// The len bytes at p of ASCII letters and letter pairs lowered as
// ScanTables::pairs_case_bit says they lower (the 0x20 bit set in the
// capitals A-Z and in the second byte of a capital pair), zero past len.
// REQUIRES: len <= 16; 16 bytes readable at p; p does not start with the
// second byte of a pair.
inline __m128i lowered_latin(const unsigned char *p, std::size_t len) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i from_a = _mm_sub_epi8(v, _mm_set1_epi8('A'));
  const __m128i capital = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8('Z' - 'A')), from_a);
  const __m128i from_pairs = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i in_capitals =
      _mm_cmpeq_epi8(_mm_min_epu8(from_pairs, _mm_set1_epi8(kLastUpperPair - 0x80)), from_pairs);
  const __m128i sign = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kTimesPair)));
  const __m128i after_lead =
      _mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kPairLead))), 1);
  const __m128i capital_pair = _mm_andnot_si128(sign, _mm_and_si128(in_capitals, after_lead));
  const __m128i case_bit = _mm_and_si128(_mm_or_si128(capital, capital_pair), _mm_set1_epi8(0x20));
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i *>(kKeepMasks.first[len]));
  return _mm_and_si128(_mm_or_si128(v, case_bit), keep);
}

// What the fast path knows of a 64-byte window, a bit per byte.
struct WindowMasks {
  std::uint64_t letters;  // bytes it takes as letters (ASCII letters, letter pairs)
  std::uint64_t stops;    // bytes it does not read
  std::uint64_t pairs;    // both bytes of each letter pair
};

// A pair the window before ends with, its second byte the first of the
// next window (WindowMasks of the next window start with it).
enum PairTail : unsigned char { kNoTail, kLetterTail, kOtherTail };

// Classifies the 64-byte windows of data[base, n) (the last one as if
// zero-padded) into m[0, k), with the path of t.path: k is at most
// kStretchWindows, and no window after the first one with a stop is
// classified. *tail says how the window before base ended and receives how
// the last one classified ends. Returns k (at least 1).
// REQUIRES: base < n; takes_fast_path(t).
std::size_t classify_stretch(const ScanTables &t, const unsigned char *data, std::size_t base,
                             std::size_t n, PairTail *tail, WindowMasks *m);

// A word the fast path found whole: the n bytes at p (begun in this call),
// readable bytes of the block from p on; pairs: it holds a letter pair.
template <class Sink>
inline void fast_word(MapScanner *s, const unsigned char *p, std::size_t n, std::size_t readable,
                      bool pairs, Sink *sink) {
  const ScanTables &t = *s->tables;
  if (!pairs) {
    if (t.ascii_words_direct) {
      sink->ascii(p, static_cast<int>(std::min<std::size_t>(n, workfiles::kMaxWordBytes)),
                  readable);
      return;
    }
  } else if (t.pairs_direct && n <= workfiles::kMaxWordBytes) {
    sink->latin(p, static_cast<int>(n), readable);
    return;
  }
  gather(s, p, n);
  sink->word(s->word, s->wlen);
  s->wlen = 0;
}

// Tells the sink of every word that begins and ends in the window m at
// base (within the block's n bytes), so that it may fetch what the words
// will need before they come.
template <class Sink>
inline void prefetch_words(const unsigned char *data, std::size_t base, std::size_t n,
                           const WindowMasks &m, Sink *sink) {
  std::uint64_t starts = m.letters & ~(m.letters << 1);
  std::uint64_t ends = ~m.letters & (m.letters << 1);
  if (starts == 0) return;
  ends &= ~0ULL << __builtin_ctzll(starts);  // not the end of a word begun before
  for (; ends != 0; ends &= ends - 1, starts &= starts - 1) {
    const std::size_t from = static_cast<std::size_t>(__builtin_ctzll(starts));
    const std::size_t to = static_cast<std::size_t>(__builtin_ctzll(ends));
    if (base + to > n) return;
    sink->prefetch(data + base + from, to - from, n - base - from);
  }
}

// fast_scan into a sink the caller keeps at hand.
template <class Sink>
__attribute__((always_inline)) inline std::size_t fast_scan_into(MapScanner *s,
                                                                 const unsigned char *data,
                                                                 std::size_t i, std::size_t n,
                                                                 Sink *sink) {
  const ScanTables &t = *s->tables;
  bool carried = s->wlen > 0;            // the word in progress began before i
  std::size_t start = i;                 // of the word in progress
  std::uint64_t prev = carried ? 1 : 0;  // the byte before the window is a letter
  bool word_pairs = false;               // the word in progress holds a pair before the window
  PairTail tail = kNoTail;
  WindowMasks masks[kStretchWindows];
  std::size_t base = i;
  while (base < n) {
    const std::size_t got = classify_stretch(t, data, base, n, &tail, masks);
    for (std::size_t w = 0; w < got; ++w, base += kWindow) {
      const WindowMasks &m = masks[w];
      // The next window's words are told of ahead, one window early.
      if (w + 1 < got && sink->prefetching()) {
        prefetch_words(data, base + kWindow, n, masks[w + 1], sink);
      }
      std::size_t limit = std::min(n - base, kWindow);
      if (m.stops != 0) limit = std::min<std::size_t>(limit, __builtin_ctzll(m.stops));
      const std::uint64_t valid = limit >= kWindow ? ~0ULL : (1ULL << limit) - 1;
      const std::uint64_t letters = m.letters & valid;
      const std::uint64_t before = (letters << 1) | prev;
      std::uint64_t starts = letters & ~before;        // a letter after a non-letter
      std::uint64_t ends = ~letters & before & valid;  // a non-letter after a letter
      const bool in_progress_ends = prev != 0 && ends != 0;
      bool pending = in_progress_ends;  // the first end closes the word in progress
      if (in_progress_ends && carried) {
        const std::size_t pos = base + static_cast<std::size_t>(__builtin_ctzll(ends));
        gather(s, data + i, pos - i);
        sink->word(s->word, s->wlen);
        s->wlen = 0;
        carried = false;
        pending = false;
        ends &= ends - 1;
      }
      // Every end closes the word of the start before it.
      for (; ends != 0; ends &= ends - 1) {
        const std::size_t to = static_cast<std::size_t>(__builtin_ctzll(ends));
        std::size_t from = start;
        bool has_pairs = false;
        if (pending) {
          pending = false;
          has_pairs = word_pairs || (m.pairs & ((1ULL << to) - 1)) != 0;
        } else {
          const std::size_t bit = static_cast<std::size_t>(__builtin_ctzll(starts));
          starts &= starts - 1;
          from = base + bit;
          has_pairs = m.pairs != 0 && ((m.pairs >> bit) & ((1ULL << (to - bit)) - 1)) != 0;
        }
        fast_word(s, data + from, base + to - from, n - from, has_pairs, sink);
      }
      if (starts != 0) {  // a word that goes on past the window, or stops at limit
        const std::size_t from = static_cast<std::size_t>(__builtin_ctzll(starts));
        start = base + from;
        word_pairs = ((m.pairs & valid) >> from) != 0;
      } else if (prev != 0 && !in_progress_ends) {
        word_pairs = word_pairs || (m.pairs & valid) != 0;
      }
      if (limit < kWindow) {
        const std::size_t stop = base + limit;
        const bool in_word = limit > 0 ? ((letters >> (limit - 1)) & 1) != 0 : prev != 0;
        if (in_word) {
          const std::size_t from = carried ? i : start;
          gather(s, data + from, stop - from);
        }
        return stop;
      }
      prev = letters >> (kWindow - 1);
    }
  }
  // The block ends on a window boundary: a word in progress there waits in
  // the word buffer.
  if (prev != 0 && n > i) {
    const std::size_t from = carried ? i : start;
    gather(s, data + from, n - from);
  }
  return n;
}

// The fast path over data[i, n): every word that ends before the first
// byte it does not read goes to the sink; the word in progress there (or at
// n) is left in the scanner's word buffer. Returns where it stopped: n, or
// that byte. The sink is copied in and out, so that its state stays in
// registers through the words (nothing else can reach the copy).
// REQUIRES: no character is cut in the scanner; takes_fast_path.
template <class Sink>
std::size_t fast_scan(MapScanner *s, const unsigned char *data, std::size_t i, std::size_t n,
                      Sink *sink) {
  Sink local = *sink;
  const std::size_t stop = fast_scan_into(s, data, i, n, &local);
  *sink = local;
  return stop;
}

// The character path over data[i, n) by the plain rules. With the fast path, it
// stops at the first character boundary where eight ASCII bytes follow, and
// returns it; otherwise, and at the block's end, returns n (a character cut
// by the end of a block that is not the last waits in the scanner).
template <class Sink>
std::size_t char_scan(MapScanner *s, const unsigned char *data, std::size_t i, std::size_t n,
                      bool last, Sink *sink) {
  constexpr int kMaxWordBytes = workfiles::kMaxWordBytes;
  const ScanTables &t = *s->tables;
  const bool fast = takes_fast_path(t);
  while (i < n) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      if (fast && i + kHandBackAscii <= n) {
        std::uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
        if ((w & kHighBits) == 0) return i;
      }
      if (t.alpha[c]) {
        if (s->wlen < kMaxWordBytes) s->word[s->wlen++] = static_cast<char>(c);
      } else if (s->wlen > 0) {
        sink->word(s->word, s->wlen);
        s->wlen = 0;
      }
      ++i;
      continue;
    }
    int len = utf8_char_len(c);
    CharClass cls = CharClass::kOther;
    if (i + static_cast<std::size_t>(len) > n) {
      const int rest = static_cast<int>(n - i);
      if (!last) {  // the rest of this character comes with the next block
        std::memcpy(s->cut, data + i, static_cast<std::size_t>(rest));
        s->cut_len = rest;
        return n;
      }
      len = rest;  // cut by the end of the input: a non-letter
    } else {
      cls = classify_char(data + i, len, t);
    }
    scan_char(s, data + i, len, cls, sink);
    i += static_cast<std::size_t>(len);
  }
  return n;
}

// The scan of n bytes at data, the next bytes of the input, into sink;
// last says that they end it. See map_scan.
template <class Sink>
void scan(MapScanner *s, const unsigned char *data, std::size_t n, bool last, Sink *sink) {
  const ScanTables &t = *s->tables;
  std::size_t i = 0;
  if (s->cut_len > 0) {
    // The rest of a character cut by the end of the previous block.
    const int need = utf8_char_len(s->cut[0]);
    while (s->cut_len < need && i < n) s->cut[s->cut_len++] = data[i++];
    if (s->cut_len == need) {
      scan_char(s, s->cut, need, classify(s->cut, need, t), sink);
      s->cut_len = 0;
    } else if (last) {
      scan_char(s, s->cut, s->cut_len, CharClass::kOther, sink);  // cut by the end of the input
      s->cut_len = 0;
    } else {
      return;
    }
  }
  const bool fast = takes_fast_path(t);
  while (i < n) {
    if (fast) {
      i = fast_scan(s, data, i, n, sink);
      if (i >= n) break;
    }
    i = char_scan(s, data, i, n, last, sink);
    if (s->cut_len > 0) return;
  }
  if (last && s->wlen > 0) {
    sink->word(s->word, s->wlen);
    s->wlen = 0;
  }
}

}  // namespace wordscan

#endif  // VERBAMILL_REDUCER_WORDSCANIMPL_H_
