// Words of UTF-8 text, found and lowered under the locale for every map
// of the system: the letter test and normaliser of the map stage, the word
// rules (latin1, unicode), the tables a scan reads from the locale, the
// scan over explicit state (MapScanner) fed the blocks of an input in any
// sizes, the two ways a found word leaves the scan (a map record in a
// buffer, or a count), and the split points where a scan may be cut so
// that chunks of one input can be scanned apart.

#ifndef VERBAMILL_REDUCER_WORDSCAN_H_
#define VERBAMILL_REDUCER_WORDSCAN_H_

#include <cstddef>
#include <cstdint>

#include "Routing.h"
#include "Status.h"
#include "WorkFiles.h"

// Length of the character announced by lead byte c: 1 for 0x00-0x7F, 2 for
// 0xC0-0xDF, 3 for 0xE0-0xEF, 4 for 0xF0-0xF7, and 1 for every other byte
// (stray continuation bytes 0x80-0xBF and 0xF8-0xFF).
inline int utf8_char_len(unsigned char c) {
  if ((c & 0x80) == 0) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Classifies the character that starts at s: stores utf8_char_len(s[0]) in
// *len and returns nonzero when it is a letter. A character of length 1 is a
// letter when the locale's alphabetic class holds the byte; 0xC3 followed by
// a continuation byte (U+00C0..U+00FF) is a letter; every other character of
// two, three or four bytes is not.
// REQUIRES: s[1] is readable when s[0] is 0xC0-0xDF. Reads nothing else.
int is_utf8_letter(const unsigned char *s, int *len);

// Lower-cases, in place and under the locale, the NUL-terminated word in
// word. The word keeps its byte length: a character whose lower case has
// another encoded length, and a byte the locale's encoding rejects, stay as
// they are.
// REQUIRES: word is a 256-byte buffer holding at most 255 bytes and a NUL.
void normalize_utf8(char *word);

// ---------------------------------------------------------------------------
// The scan over explicit state.

inline constexpr int kMaxCharBytes = 4;

// What makes a word. latin1: ASCII letters and U+00C0..U+00FF, the stage's
// own rule. unicode (UTF-8 locales only): every well-formed character the
// locale's wide-character class calls alphabetic, and the zero-width marks
// that follow a letter (combining accents, viramas, joiners), lower-cased
// character by character through towlower even where that changes a
// character's length.
enum class WordRule { kLatin1, kUnicode };

// Character classes of the Basic Multilingual Plane under one locale, for
// the unicode rule: a bit per code point for letters and for marks, and
// the lower case towlower gives each code point (0 where it is past the
// plane: towlower itself is asked then).
struct BmpClasses {
  unsigned char alpha[65536 / 8];
  unsigned char mark[65536 / 8];
  std::uint16_t lower[65536];
};

// How the fast path of a scan classifies its bytes: 16 bytes at a time
// (SSE2, which every x86-64 processor has) or 32 (AVX2); kCharacters takes
// no fast path at all, every character by the plain rules.
enum class ScanPath { kCharacters, kSse2, kAvx2 };

// The widest path this processor runs: kAvx2 where it has AVX2, kSse2
// otherwise.
ScanPath widest_scan_path();

// Whether this processor runs path p.
bool scan_path_runs(ScanPath p);

// The pairs 0xC3 xx that are no letter under a rule (the multiplication and
// division signs under unicode) the fast path finds with vectors.
inline constexpr int kMaxPairOthers = 4;

// What a scan reads from the locale, once per scan instead of once per byte
// or word: the alphabetic class of every single byte and the lower case
// normalize_utf8 gives every character a word can hold. normalize_utf8
// lower-cases character by character, so a word whose characters all decode
// on their own is lowered exactly by these tables.
struct ScanTables {
  bool alpha[256];
  char lower_byte[256];        // normalize_utf8 of the one-byte word b
  char lower_pair[64][2];      // normalize_utf8 of the word 0xC3 (0x80 + i)
  bool ascii_whole;            // each ASCII byte is one character on its own
  bool bytes_whole;            // each byte is one character (one-byte encoding)
  bool pairs_whole;            // each 0xC3 xx is one character (UTF-8)
  bool ascii_letters_az;       // the ASCII letters are exactly A-Z and a-z
  bool ascii_words_direct;     // a word of ASCII letters lowers through lower_byte
                               //   under the rule (towlower agrees for unicode)
  bool ascii_case_bit;         //   and lower_byte lowers each of them by setting
                               //   its 0x20 bit (A-Z to a-z, a-z kept)
  bool fast;                   // the scan may take 64 bytes at a time (ASCII bytes whole)
  bool fast_pairs;             //   and take the pairs 0xC3 xx in them (each pair one
                               //   character, a letter or not under the rule, never
                               //   a mark)
  bool pairs_direct;           //   and a word of ASCII letters and letter pairs lowers
                               //   through lower_byte and lower_pair under the rule
  bool pairs_case_bit;         //   and, with ascii_case_bit, lower_pair lowers
                               //   U+00C0..U+00DE but U+00D7 by setting the 0x20 bit
                               //   of their second byte and keeps the others
  std::uint64_t pair_letters;  // bit i: 0xC3 (0x80 + i) is a letter under the rule
  int pair_others;             // the pairs that are no letter: how many, and, when
  unsigned char pair_other[kMaxPairOthers];  //   at most kMaxPairOthers, their second bytes
  ScanPath path;                             // the fast path's width (build_scan_tables: the widest
                  //   this processor runs; a test may pick another it runs)
  WordRule rule;
  const BmpClasses *bmp;  // unicode: the locale's classes (shared, never freed)
};

// Fills t from the current locale for the word rule. The unicode rule
// needs a UTF-8 locale; its classes are computed once per locale. Returns
// ok, or a failure (ENOMEM) when the memory for those classes cannot be
// had; t is then not to be scanned with.
Status build_scan_tables(ScanTables *t, WordRule rule = WordRule::kLatin1);

// Where a scan puts its records. With fd >= 0 the records gather in buf
// (cap bytes, of which at most 65535 are filled) and go to fd as it fills,
// a failed write ending the process through Error. With fd < 0 they stay in
// buf, which the caller sizes with map_chunk_output_bytes. load, when set,
// counts every record by the hash of its word (routing::load_count).
struct MapOut {
  int fd = -1;
  char *buf = nullptr;
  std::size_t cap = 0;
  std::size_t pos = 0;
  long long words = 0;
  routing::LocalLoad *load = nullptr;
};

// State of the scan of one input, or of one chunk of it that starts where
// map_split_point says the scan is at a character and word boundary.
struct MapScanner {
  const ScanTables *tables = nullptr;
  char word[workfiles::kMaxWordBytes + 1];
  int wlen = 0;
  unsigned char cut[kMaxCharBytes];  // a character cut by the end of a block
  int cut_len = 0;
};

// Starts a scan with the tables t (which must outlive it).
void map_scan_begin(MapScanner *s, const ScanTables *t);

// Scans the n bytes at data, the next bytes of the input, into out. last
// says that they end the input: a character cut by that end is a non-letter
// and the last word is written.
void map_scan(MapScanner *s, const unsigned char *data, std::size_t n, bool last, MapOut *out);

// True when no word and no cut character is in progress: the state the scan
// has at every split point.
bool map_scan_at_boundary(const MapScanner &s);

// Room a chunk of n input bytes may need for its records when they are kept
// in memory (fd < 0): a record takes at most four times the bytes of its
// word and the character after it (a one-byte letter may lower to four).
std::size_t map_chunk_output_bytes(std::size_t n);

// True when position i of data is a character and word boundary of the
// sequential scan whatever came before: the bytes before it each announce a
// length of one (0x00-0x7F, 0x80-0xBF, 0xF8-0xFF) and the last of them is
// not a letter by the tables' alphabetic class. Three such bytes are
// enough under the latin1 rule (no character of four bytes is a letter
// there); the unicode rule, where one may be, takes four.
bool map_split_point(const unsigned char *data, std::size_t i, const ScanTables &t);

// The largest split point at or below n in data[0 .. n), or 0 when there is
// none.
std::size_t map_last_split(const unsigned char *data, std::size_t n, const ScanTables &t);

#endif  // VERBAMILL_REDUCER_WORDSCAN_H_
