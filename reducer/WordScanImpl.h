// The scan of WordScan.h as a template over where its words go, for the
// files that give it a sink of their own (map records, counts in a table).
// A sink takes two calls:
//   void ascii(const unsigned char *p, int len);  // len (1..255) ASCII
//       letters at p, each lowered through ScanTables::lower_byte
//       (ScanTables::ascii_words_direct holds)
//   void word(char *word, int len);  // any other word: its len (1..255) raw
//       bytes as the scan gathered them, word[len] free for a NUL; lowered
//       by the sink with lower_word
// Only this header and WordScan.cc know the scan's inner steps.

#ifndef VERBAMILL_REDUCER_WORDSCANIMPL_H_
#define VERBAMILL_REDUCER_WORDSCANIMPL_H_

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "WordScan.h"
#include "WorkFiles.h"

namespace wordscan {

// What a character is to the scan.
enum class CharClass { kOther, kLetter, kMark };

// The class of the character at p of length len (utf8_char_len of p[0]).
CharClass classify(const unsigned char *p, int len, const ScanTables &t);

// Length of the run of ASCII letters (A-Z, a-z) at p, at most n bytes.
std::size_t az_run(const unsigned char *p, std::size_t n);

// The lower case of the wlen raw bytes of a gathered word into dst (room
// for 255 bytes), as the word rule of t lowers it; word[wlen] is free for
// a NUL. Returns the length written: wlen under the latin1 rule; under the
// unicode rule the lower case may be longer or shorter, cut between
// characters at 255 bytes.
int lower_word(char *word, int wlen, const ScanTables &t, char *dst);

// One character of the scan: a letter, or a mark after a letter, extends
// the word (characters past 255 bytes are dropped), anything else ends it.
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

// The scan of n bytes at data, the next bytes of the input, into sink;
// last says that they end it. See map_scan.
template <class Sink>
void scan(MapScanner *s, const unsigned char *data, std::size_t n, bool last, Sink *sink) {
  constexpr int kMaxWordBytes = workfiles::kMaxWordBytes;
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
    const unsigned char c = data[i];
    if (c < 0x80) {
      // An ASCII byte is a whole character: the same steps as below,
      // without the length and boundary tests.
      if (t.alpha[c] && s->wlen == 0 && t.ascii_words_direct) {
        // A word that starts here: when it is all ASCII letters and ends
        // with an ASCII byte in this block, it goes to the sink straight
        // from the block, without gathering it first.
        std::size_t j = i + 1;
        if (t.ascii_letters_az) {
          j = i + az_run(data + i, n - i);
        } else {
          while (j < n && data[j] < 0x80 && t.alpha[data[j]]) ++j;
        }
        if (j < n && data[j] < 0x80) {
          sink->ascii(data + i, static_cast<int>(std::min<std::size_t>(
                                    j - i, static_cast<std::size_t>(kMaxWordBytes))));
          i = j;
          continue;
        }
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
        return;
      }
      len = rest;  // cut by the end of the input: a non-letter
    } else {
      cls = classify(data + i, len, t);
    }
    scan_char(s, data + i, len, cls, sink);
    i += static_cast<std::size_t>(len);
  }
  if (last && s->wlen > 0) {
    sink->word(s->word, s->wlen);
    s->wlen = 0;
  }
}

}  // namespace wordscan

#endif  // VERBAMILL_REDUCER_WORDSCANIMPL_H_
