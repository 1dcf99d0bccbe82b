// The scan of WordScan.h as a template over where its words go, for the
// files that give it a sink of their own (map records, counts in a table).
// A sink takes two calls:
//   void ascii(const unsigned char *p, int len, std::size_t readable);
//       // len (1..255) ASCII letters at p, each lowered through
//       // ScanTables::lower_byte (only where ScanTables::ascii_words_direct
//       // holds); readable (more than len) bytes from p on are the block's
//       // and may be read, to take the word eight bytes at a time
//   void word(char *word, int len);  // any other word: its len (1..255) raw
//       bytes as the scan gathered them, word[len] free for a NUL; lowered
//       by the sink with lower_word
//
// The scan has two paths that find the same words. The fast path takes 64
// bytes at a time: it classifies them into a bit mask of letters (ASCII
// letters, and under the latin1 rule in a UTF-8 locale the two-byte letters
// 0xC3 0x80..0xBF) and walks the places where the mask changes, so that a
// word costs a few steps whatever its length. It stops at the first byte it
// does not read (any other byte of 0x80 or above), and the character path
// goes on from there, one character at a time by the plain rules, until
// eight ASCII bytes in a row let the fast path take over again. A word in
// progress passes from one path to the other, and from one block to the
// next, in the scanner's word buffer.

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

// The lower case of the wlen raw bytes of a gathered word into dst (room
// for 255 bytes), as the word rule of t lowers it; word[wlen] is free for
// a NUL. Returns the length written: wlen under the latin1 rule; under the
// unicode rule the lower case may be longer or shorter, cut between
// characters at 255 bytes.
int lower_word(char *word, int wlen, const ScanTables &t, char *dst);

inline constexpr std::size_t kWindow = 64;  // bytes the fast path classifies at once
inline constexpr std::size_t kHandBackAscii =
    8;  // ASCII bytes in a row that end the character path
inline constexpr unsigned char kPairLead = 0xC3;                   // lead byte of U+00C0..U+00FF
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;  // the top bit of 8 bytes

// One character of the character path: a letter, or a mark after a
// letter, extends the word (characters past 255 bytes are dropped), anything
// else ends it.
template <class Sink>
inline void scan_char(MapScanner *s, const unsigned char *p, int len, CharClass c, Sink *sink) {
  if (c == CharClass::kLetter || (c == CharClass::kMark && s->wlen > 0)) {
    if (s->wlen + len <= workfiles::kMaxWordBytes) {
      std::memcpy(s->word + s->wlen, p, static_cast<std::size_t>(len));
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

// The masks of the 64 bytes at p: *letters, bytes the fast path takes as a
// letter; *stops, bytes it does not read at all. next_cont says the byte
// after the window is a continuation byte (for a pair cut by the window's
// end); tail_in says byte 0 ends a pair that began in the window before.
inline void classify_window(const ScanTables &t, const unsigned char *p, bool next_cont,
                            bool tail_in, std::uint64_t *letters, std::uint64_t *stops,
                            std::uint64_t *pair_bits) {
  std::uint64_t ascii = 0;
  std::uint64_t high = 0;
  const auto bits = [](__m128i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
  };
  if (t.ascii_letters_az) {
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8('a');
    const __m128i span = _mm_set1_epi8(25);
    for (std::size_t k = 0; k < kWindow; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
      const __m128i x = _mm_sub_epi8(_mm_or_si128(v, case_bit), first);
      ascii |= bits(_mm_cmpeq_epi8(_mm_min_epu8(x, span), x)) << k;
      high |= bits(v) << k;
    }
  } else {
    for (std::size_t k = 0; k < kWindow; ++k) {
      const unsigned char b = p[k];
      ascii |= static_cast<std::uint64_t>(b < 0x80 && t.alpha[b]) << k;
      high |= static_cast<std::uint64_t>(b >= 0x80) << k;
    }
  }
  std::uint64_t pairs = tail_in ? 1 : 0;  // both bytes of every two-byte letter
  if (t.fast_pairs && high != 0) {
    std::uint64_t lead = 0;
    std::uint64_t cont = 0;
    const __m128i c3 = _mm_set1_epi8(static_cast<char>(kPairLead));
    const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i cont_bits = _mm_set1_epi8(static_cast<char>(0x80));
    for (std::size_t k = 0; k < kWindow; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
      lead |= bits(_mm_cmpeq_epi8(v, c3)) << k;
      cont |= bits(_mm_cmpeq_epi8(_mm_and_si128(v, top2), cont_bits)) << k;
    }
    const std::uint64_t cont_after = (cont >> 1) | (static_cast<std::uint64_t>(next_cont) << 63);
    const std::uint64_t lead_ok = lead & cont_after & ~static_cast<std::uint64_t>(tail_in);
    pairs |= lead_ok | (lead_ok << 1);
  }
  *letters = ascii | pairs;
  *stops = high & ~pairs;
  *pair_bits = pairs;
}

// A word the fast path found whole: the n bytes at p (begun in this call),
// readable bytes of the block from p on; pairs: it holds a two-byte letter.
template <class Sink>
inline void fast_word(MapScanner *s, const unsigned char *p, std::size_t n, std::size_t readable,
                      bool pairs, Sink *sink) {
  const ScanTables &t = *s->tables;
  if (t.ascii_words_direct && !pairs) {
    sink->ascii(p, static_cast<int>(std::min<std::size_t>(n, workfiles::kMaxWordBytes)), readable);
    return;
  }
  gather(s, p, n);
  sink->word(s->word, s->wlen);
  s->wlen = 0;
}

// The fast path over data[i, n): every word that ends before the first
// byte it does not read goes to the sink; the word in progress there (or at
// n) is left in the scanner's word buffer. Returns where it stopped: n, or
// that byte. REQUIRES: no character is cut in the scanner; t.fast.
template <class Sink>
std::size_t fast_scan(MapScanner *s, const unsigned char *data, std::size_t i, std::size_t n,
                      Sink *sink) {
  const ScanTables &t = *s->tables;
  bool carried = s->wlen > 0;            // the word in progress began before i
  std::size_t start = i;                 // of the word in progress
  std::uint64_t prev = carried ? 1 : 0;  // the byte before the window is a letter
  bool tail_in = false;                  // byte 0 of the window ends a pair
  bool word_pairs = false;               // the word in progress holds a pair before this window
  unsigned char padded[kWindow];
  for (std::size_t base = i; base < n; base += kWindow) {
    const std::size_t avail = n - base;
    const unsigned char *window = data + base;
    if (avail < kWindow) {
      // The last bytes of the block, zero-padded: a zero is no letter.
      std::memcpy(padded, window, avail);
      std::memset(padded + avail, 0, kWindow - avail);
      window = padded;
    }
    const bool next_cont = avail > kWindow && (data[base + kWindow] & 0xC0) == 0x80;
    std::uint64_t letters = 0;
    std::uint64_t stops = 0;
    std::uint64_t pairs = 0;
    classify_window(t, window, next_cont, tail_in, &letters, &stops, &pairs);
    std::size_t limit = std::min(avail, kWindow);
    if (stops != 0) limit = std::min<std::size_t>(limit, __builtin_ctzll(stops));
    const std::uint64_t valid = limit >= kWindow ? ~0ULL : (1ULL << limit) - 1;
    letters &= valid;
    // A bit where a word starts (a letter after a non-letter) or ends.
    std::uint64_t edges = (letters ^ ((letters << 1) | prev)) & valid;
    std::uint64_t word_bits = prev != 0 ? ~0ULL : 0;  // the word in progress, from its start bit
    for (; edges != 0; edges &= edges - 1) {
      const std::size_t bit = static_cast<std::size_t>(__builtin_ctzll(edges));
      const std::size_t pos = base + bit;
      if ((letters >> bit) & 1) {
        start = pos;
        word_bits = ~0ULL << bit;
        word_pairs = false;
        continue;
      }
      if (carried) {
        gather(s, data + i, pos - i);
        sink->word(s->word, s->wlen);
        s->wlen = 0;
        carried = false;
      } else {
        const bool has_pairs = word_pairs || (pairs & word_bits & ((1ULL << bit) - 1)) != 0;
        fast_word(s, data + start, pos - start, n - start, has_pairs, sink);
      }
      word_bits = 0;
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
    word_pairs = word_pairs || (pairs & word_bits) != 0;
    prev = letters >> (kWindow - 1);
    tail_in = t.fast_pairs && window[kWindow - 1] == kPairLead && ((letters >> (kWindow - 1)) & 1);
  }
  // The block ends on a window boundary: a word in progress there waits in
  // the word buffer.
  if (prev != 0 && n > i) {
    const std::size_t from = carried ? i : start;
    gather(s, data + from, n - from);
  }
  return n;
}

// The character path over data[i, n) by the plain rules. With t.fast, it
// stops at the first character boundary where eight ASCII bytes follow, and
// returns it; otherwise, and at the block's end, returns n (a character cut
// by the end of a block that is not the last waits in the scanner).
template <class Sink>
std::size_t char_scan(MapScanner *s, const unsigned char *data, std::size_t i, std::size_t n,
                      bool last, Sink *sink) {
  constexpr int kMaxWordBytes = workfiles::kMaxWordBytes;
  const ScanTables &t = *s->tables;
  while (i < n) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      if (t.fast && i + kHandBackAscii <= n) {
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
      cls = classify(data + i, len, t);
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
  while (i < n) {
    if (t.fast) {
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
