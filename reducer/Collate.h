// Collation of record lines for the shuffle stage: the locale's strcoll
// order, with ties between different lines broken by their bytes, so that
// only identical lines compare equal and every sort and merge gives one and
// the same order on every run. strxfrm keys are the fast path; where keys
// and strcoll disagree (some symbols, invalid sequences) strcoll decides.

#ifndef VERBAMILL_REDUCER_COLLATE_H_
#define VERBAMILL_REDUCER_COLLATE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "WorkFiles.h"

// The order of two NUL-terminated lines: the sign of strcoll, or of strcmp
// when strcoll finds them equal. 0 only for identical lines.
int line_order(const char *a, const char *b);

// Counted records ("word N", the combining map's one line for N
// occurrences) are ordered by the line their occurrences would have
// without combining, "word 1": by line_order of those record keys, ties
// (the same word with other counts) by bytes. Lines of one word are then
// adjacent, and words come in the order the plain records give them.

// The parts of a counted record "word N" of len bytes: the length of its
// word (not empty) in *word_len and N, the decimal digits after its last
// space, in *count (held at UINT64_MAX). False for any other line.
bool counted_record_parts(const char *line, std::size_t len, std::size_t *word_len,
                          std::uint64_t *count);

// The count of a record key, without its newline: " 1".
inline constexpr std::size_t kRecordKeySuffixLen = workfiles::kMapRecordSuffixLen - 1;

// Length of the record key of a word of word_len bytes: the word and " 1",
// cut to the 255 bytes a line holds.
inline constexpr std::size_t record_key_length(std::size_t word_len) {
  return word_len + kRecordKeySuffixLen < static_cast<std::size_t>(workfiles::kMaxLineBytes)
             ? word_len + kRecordKeySuffixLen
             : static_cast<std::size_t>(workfiles::kMaxLineBytes);
}

// Writes the record key of the word_len bytes at word into key (the word
// and as much of " 1" as fits 255 bytes, NUL-terminated) and returns its
// length (record_key_length). Every record key of a word is made here.
// REQUIRES: key has room for workfiles::kLineBytes bytes; word_len <= 255.
std::size_t record_key_of(const char *word, std::size_t word_len, char *key);

// True when the len bytes at line are a record key: a word (not empty)
// followed by " 1".
inline bool is_record_key(const char *line, std::size_t len) {
  return len > kRecordKeySuffixLen &&
         std::memcmp(line + len - kRecordKeySuffixLen, workfiles::kMapRecordSuffix,
                     kRecordKeySuffixLen) == 0;
}

// The record key of line: "word 1" in buf (kLineBytes bytes) when line is
// a counted record whose count (the digits after its last space) is not
// "1"; line itself otherwise.
const char *record_key(const char *line, char *buf);

// The order of two counted-record lines: line_order of their record keys,
// then strcmp. 0 only for identical lines.
int record_order(const char *a, const char *b);

// line_order, or record_order for counted records.
inline int order_of(bool counted, const char *a, const char *b) {
  return counted ? record_order(a, b) : line_order(a, b);
}

// True when the current locale collates by plain byte order (C, POSIX,
// C.UTF-8): strcoll is then strcmp and keys are the lines themselves.
bool collation_is_bytes();

// The first eight bytes of the NUL-terminated string s as one number, its
// first byte the most significant, zeros after its end: strings whose
// prefixes differ compare as their prefixes do under strcmp, so that most
// comparisons of a sort or merge never leave the number.
inline std::uint64_t order_prefix(const char *s) {
  constexpr int kBytes = 8;
  constexpr int kBits = 8;
  std::uint64_t p = 0;
  for (int i = 0; i < kBytes && s[i] != '\0'; ++i) {
    p |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (kBits * (kBytes - 1 - i));
  }
  return p;
}

// The sign of strcmp(a, b), given their order_prefix pa and pb.
inline int prefixed_compare(std::uint64_t pa, const char *a, std::uint64_t pb, const char *b) {
  constexpr std::uint64_t kLastByte = 0xFF;
  constexpr std::size_t kBytes = 8;
  if (pa != pb) return pa < pb ? -1 : 1;
  // Equal prefixes that end before their eighth byte are equal strings.
  if ((pa & kLastByte) == 0) return 0;
  return std::strcmp(a + kBytes, b + kBytes);
}

// A growable arena of strxfrm keys.
struct KeyArena {
  char *data = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
};

// Releases the arena's memory.
void key_arena_free(KeyArena *a);

// Appends the key of line to the arena. Returns its offset, or -1 when the
// arena cannot grow (the arena is then unchanged).
long key_append(KeyArena *a, const char *line);

// Scratch memory of sort_lines, kept from one call to the next.
struct SortScratch {
  KeyArena keys;
  struct Keyed {
    std::uint64_t prefix;  // order_prefix of the line's key
    std::size_t key;       // the key's offset in keys (keyed sorts)
    char *line;
  } *keyed = nullptr;
  int cap = 0;
  bool counted = false;  // the lines are counted records (record_order)
};

// Releases the scratch memory.
void sort_scratch_free(SortScratch *s);

// Sorts n distinct NUL-terminated lines ascending by line_order (or by
// record_order with s->counted): by their keys, confirmed pair by pair
// with strcoll, and by strcoll alone when the keys disagree with it or
// memory for them cannot be had.
void sort_lines(char **lines, int n, SortScratch *s);

#endif  // VERBAMILL_REDUCER_COLLATE_H_
