// Map stage: the UTF-8 letter test, the word normaliser, and the stage that
// turns input texts into map records.

#include "Map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "Errors.h"
#include "StageTimer.h"
#include "WorkFiles.h"

namespace {

using workfiles::kIoChunk;
using workfiles::kMapRecordSuffix;
using workfiles::kMapRecordSuffixLen;
using workfiles::kMaxWordBytes;

constexpr unsigned char kLatin1Lead = 0xC3;  // lead byte of U+00C0..U+00FF
constexpr int kMaxCharBytes = 4;
// The output buffer is never filled past 65535 bytes.
constexpr int kOutFill = kIoChunk - 1;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What one input's scan reads from the locale, looked up once per input
// instead of once per byte or word: the alphabetic class of every single
// byte, and the lower case normalize_utf8 gives every character a word can
// hold. Since normalize_utf8 lower-cases character by character, a word whose
// characters all decode on their own is lowered exactly by these tables.
struct ScanTables {
  bool alpha[256];
  char lower_byte[256];    // normalize_utf8 of the one-byte word b
  char lower_pair[64][2];  // normalize_utf8 of the word 0xC3 (0x80 + i)
  bool ascii_whole;        // each ASCII byte is one character on its own
  bool bytes_whole;        // each byte is one character (one-byte encoding)
  bool pairs_whole;        // each 0xC3 xx is one character (UTF-8)
};

// Number of bytes the locale decodes from s (n bytes) as its first character.
std::size_t first_char_len(const char *s, std::size_t n) {
  wchar_t wc;
  std::mbstate_t state{};
  return std::mbrtowc(&wc, s, n, &state);
}

void build_tables(ScanTables *t) {
  for (int b = 0; b < 256; ++b) t->alpha[b] = std::isalpha(b) != 0;
  bool bytes_whole = MB_CUR_MAX == 1;  // a one-byte encoding
  bool ascii_whole = true;
  t->lower_byte[0] = '\0';
  for (int b = 1; b < 256; ++b) {
    char one[kMaxWordBytes + 1] = {static_cast<char>(b), '\0'};
    if (first_char_len(one, 1) != 1) {
      bytes_whole = false;
      if (b < 0x80) ascii_whole = false;
    }
    normalize_utf8(one);
    t->lower_byte[b] = one[0];
  }
  bool pairs_whole = true;
  for (int i = 0; i < 64; ++i) {
    char two[kMaxWordBytes + 1] = {static_cast<char>(kLatin1Lead),
                                   static_cast<char>(0x80 + i), '\0'};
    if (first_char_len(two, 2) != 2) pairs_whole = false;
    normalize_utf8(two);
    t->lower_pair[i][0] = two[0];
    t->lower_pair[i][1] = two[1];
  }
  t->ascii_whole = ascii_whole;
  t->bytes_whole = bytes_whole;
  t->pairs_whole = pairs_whole;
}

// is_utf8_letter for the character at p of length len (utf8_char_len of
// p[0]), with the alphabetic class taken from the tables.
bool classify(const unsigned char *p, int len, const ScanTables &t) {
  if (len == 1) return t.alpha[p[0]];
  return len == 2 && p[0] == kLatin1Lead && is_continuation(p[1]);
}

// Output of one call of map_process_file.
struct MapOut {
  int fd;
  char buf[kIoChunk];
  int pos;
  int words;
};

// Lower-cases the wlen bytes of word into dst with the tables. Returns false
// (dst unspecified) when the word holds a character they do not cover; the
// word then takes normalize_utf8 itself.
bool lower_by_tables(const char *word, int wlen, const ScanTables &t, char *dst) {
  for (int i = 0; i < wlen; ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (t.bytes_whole || (c < 0x80 && t.ascii_whole)) {
      dst[i] = t.lower_byte[c];
    } else if (c == kLatin1Lead && t.pairs_whole && i + 1 < wlen &&
               is_continuation(static_cast<unsigned char>(word[i + 1]))) {
      const char *const pair = t.lower_pair[static_cast<unsigned char>(word[i + 1]) - 0x80];
      dst[i] = pair[0];
      dst[++i] = pair[1];
    } else {
      return false;
    }
  }
  return true;
}

// Appends the record of the wlen bytes in word (word[wlen] free for the NUL).
void emit_word(char *word, int wlen, const ScanTables &t, MapOut *out) {
  if (out->pos + wlen > kOutFill - kMapRecordSuffixLen) {
    flush_out(out->fd, out->buf, &out->pos);
  }
  char *const dst = out->buf + out->pos;
  if (!lower_by_tables(word, wlen, t, dst)) {
    word[wlen] = '\0';
    normalize_utf8(word);
    // The normaliser keeps the byte length, so exactly wlen bytes are copied.
    std::memcpy(dst, word, static_cast<std::size_t>(wlen));
  }
  std::memcpy(dst + wlen, kMapRecordSuffix, kMapRecordSuffixLen);
  out->pos += wlen + kMapRecordSuffixLen;
  ++out->words;
}

}  // namespace

int utf8_char_len(unsigned char c) {
  if ((c & 0x80) == 0) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

int is_utf8_letter(const unsigned char *s, int *len) {
  const unsigned char c1 = s[0];
  *len = utf8_char_len(c1);
  switch (*len) {
    case 1:
      return std::isalpha(c1) != 0;
    case 2:
      // 0xC3 + continuation is U+00C0..U+00FF. The 0xC2 row (U+0080..U+00BF)
      // holds no letter, and neither does an ill-formed 0xC2 pair.
      return c1 == kLatin1Lead && is_continuation(s[1]);
    default:
      return 0;
  }
}

void normalize_utf8(char *word) {
  // Character by character: each one is replaced by its lower case when that
  // has the same encoded length; anything else is left as scanned. For the
  // letters of the map stage under a UTF-8 locale this is exactly converting
  // the word to wide characters, applying towlower, and converting back.
  const std::size_t n = std::strlen(word);
  std::size_t i = 0;
  std::mbstate_t state{};
  while (i < n) {
    wchar_t wc;
    const std::size_t k = std::mbrtowc(&wc, word + i, n - i, &state);
    if (k == static_cast<std::size_t>(-1) || k == static_cast<std::size_t>(-2) ||
        k == 0) {
      state = std::mbstate_t{};  // a byte the encoding rejects: kept
      ++i;
      continue;
    }
    char lower[MB_LEN_MAX];
    std::mbstate_t out_state{};
    const std::size_t m = std::wcrtomb(lower, static_cast<wchar_t>(std::towlower(
                                                  static_cast<wint_t>(wc))),
                                       &out_state);
    if (m == k) std::memcpy(word + i, lower, k);
    i += k;
  }
}

void flush_out(int fd_out, char *buf, int *pos) {
  if (*pos <= 0) return;
  if (workfiles::write_full(fd_out, buf, static_cast<std::size_t>(*pos)) != 0) {
    Error("[Map:flush_out] Error writting map result (final).\n");
  }
  *pos = 0;
}

int map_process_file(int fd_in, int fd_out) {
  // Room for the bytes of a character cut by the end of the previous read,
  // which is classified whole once the next read brings the rest.
  unsigned char inbuf[kIoChunk + kMaxCharBytes];
  char word[kMaxWordBytes + 1];
  int wlen = 0;
  int carry = 0;
  ScanTables tables;
  build_tables(&tables);
  MapOut out;
  out.fd = fd_out;
  out.pos = 0;
  out.words = 0;
  for (;;) {
    const ssize_t n = workfiles::read_some(fd_in, inbuf + carry, kIoChunk);
    // A failed read ends the input as end of file does.
    const bool eof = n <= 0;
    const int avail = carry + (eof ? 0 : static_cast<int>(n));
    int i = 0;
    while (i < avail) {
      const unsigned char *const p = inbuf + i;
      if (*p < 0x80) {
        // An ASCII byte is a whole character: the same steps as below,
        // without the length and boundary tests.
        if (tables.alpha[*p]) {
          if (wlen < kMaxWordBytes) word[wlen++] = static_cast<char>(*p);
        } else if (wlen > 0) {
          emit_word(word, wlen, tables, &out);
          wlen = 0;
        }
        ++i;
        continue;
      }
      int len = utf8_char_len(*p);
      bool letter = false;
      if (i + len > avail) {
        if (!eof) break;  // the rest of this character comes with the next read
        len = avail - i;  // cut by the end of the input: a non-letter
      } else {
        letter = classify(p, len, tables);
      }
      if (letter) {
        if (wlen + len <= kMaxWordBytes) {
          std::memcpy(word + wlen, p, static_cast<std::size_t>(len));
          wlen += len;
        }
      } else if (wlen > 0) {
        emit_word(word, wlen, tables, &out);
        wlen = 0;
      }
      i += len;
    }
    if (eof) break;
    carry = avail - i;
    std::memmove(inbuf, inbuf + i, static_cast<std::size_t>(carry));
  }
  if (wlen > 0) emit_word(word, wlen, tables, &out);
  flush_out(fd_out, out.buf, &out.pos);
  return out.words;
}

namespace {

int open_map_file(const char *name) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, workfiles::kFileMode);
  if (fd < 0) {
    formatMessage(MsgError, sizeof MsgError,
                  "[Map:verbamill_map] Error opening mapper output file %s\n",
                  name);
    Error(MsgError);
  }
  return fd;
}

}  // namespace

int verbamill_mapper(int ninputfiles, const char *const *input_files,
                     bool multiple_mappers) {
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tStart Mapper to process %d input files.\n",
                ninputfiles);
  print(Msg);
  const timespec start = stage_clock();

  int fd_out = -1;
  if (!multiple_mappers) fd_out = open_map_file(workfiles::kSingleMapFile);
  int totalwords = 0;
  for (int i = 0; i < ninputfiles; ++i) {
    const int fd_in = ::open(input_files[i], O_RDONLY);
    if (fd_in < 0) {
      formatMessage(MsgError, sizeof MsgError,
                    "[Map:verbamill_map] Error opening mapper input file %s\n",
                    input_files[i]);
      Error(MsgError);
    }
    if (multiple_mappers) {
      char map_file[workfiles::kMapStageNameBytes];
      workfiles::map_file_name(map_file, sizeof map_file, i);
      fd_out = open_map_file(map_file);
    }
    const int words = map_process_file(fd_in, fd_out);
    totalwords += words;
    formatMessage(Msg, sizeof Msg,
                  "\t\tMapper_%d processed %d words from %s file.\n",
                  static_cast<int>(getpid()), words, input_files[i]);
    printMessage(Msg, COLOR_GREEN_L);
    if (multiple_mappers) ::close(fd_out);
    ::close(fd_in);
  }
  if (!multiple_mappers) ::close(fd_out);

  const float time = stage_seconds(start, stage_clock());
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tMapper Done. Processed %d words from %d input "
                "files in %.3f secs.\n",
                totalwords, ninputfiles, static_cast<double>(time));
  print(Msg);
  return totalwords;
}
