// Map stage: finds the words of UTF-8 text (ASCII letters and the Latin-1
// letters U+00C0..U+00FF), lower-cases them and writes one map record
// "<word> 1" per occurrence into the map files under tmp/.

#ifndef VERBAMILL_REDUCER_MAP_H_
#define VERBAMILL_REDUCER_MAP_H_

// Length of the character announced by lead byte c: 1 for 0x00-0x7F, 2 for
// 0xC0-0xDF, 3 for 0xE0-0xEF, 4 for 0xF0-0xF7, and 1 for every other byte
// (stray continuation bytes 0x80-0xBF and 0xF8-0xFF).
int utf8_char_len(unsigned char c);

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

// Writes the *pos bytes of buf to fd_out (continuing short writes) and sets
// *pos to 0; nothing is written when *pos is 0. A failed write ends the
// process through Error.
void flush_out(int fd_out, char *buf, int *pos);

// Maps the input open on fd_in into the map file open on fd_out, from that
// file's current position, and returns the number of records written. Words
// are maximal runs of letters of at most 255 bytes (further letters are
// dropped); the result never depends on where a read happens to end.
int map_process_file(int fd_in, int fd_out);

// Maps input_files[0 .. ninputfiles-1] in order. With multiple_mappers false
// all records go to ./tmp/_map.tmp (created or emptied first); with true the
// records of input i go to tmp/_map_<i>.tmp. Prints the stage banners and one
// line per input; returns the total number of records. A file that cannot be
// opened ends the process through Error. tmp/ must exist.
int verbamill_mapper(int ninputfiles, const char *const *input_files,
                     bool multiple_mappers);

#endif  // VERBAMILL_REDUCER_MAP_H_
