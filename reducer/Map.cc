// Map stage: the UTF-8 letter test, the word normaliser, the scan over
// explicit state and the stage that turns input texts into map records.

#include "Map.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "StageProgress.h"
#include "StageTimer.h"
#include "WorkFiles.h"

namespace {

using workfiles::kIoChunk;
using workfiles::kMapRecordSuffix;
using workfiles::kMapRecordSuffixLen;
using workfiles::kMaxWordBytes;

constexpr unsigned char kLatin1Lead = 0xC3;  // lead byte of U+00C0..U+00FF
// A buffer written to a file is never filled past 65535 bytes.
constexpr std::size_t kOutFill = kIoChunk - 1;
// Bytes before a split point that must each be a character of their own:
// enough that no character of another length can reach the split point,
// under the latin1 rule (where no four-byte character is a letter) and the
// unicode rule.
constexpr std::size_t kLatin1LookBehind = kMaxCharBytes - 1;
constexpr std::size_t kUnicodeLookBehind = kMaxCharBytes;
constexpr long kBmpEnd = 0x10000;
constexpr long kMaxCodePoint = 0x10FFFF;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Number of bytes the locale decodes from s (n bytes) as its first character.
std::size_t first_char_len(const char *s, std::size_t n) {
  wchar_t wc;
  std::mbstate_t state{};
  return std::mbrtowc(&wc, s, n, &state);
}

// What a character is to the scan.
enum class CharClass { kOther, kLetter, kMark };

// The code point of the well-formed UTF-8 sequence of len bytes (2 to 4) at
// p, or -1 when it is ill-formed: a byte that is no continuation, an
// overlong form, a surrogate, or a value past U+10FFFF.
long decode_utf8(const unsigned char *p, int len) {
  long cp = p[0] & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    if (!is_continuation(p[i])) return -1;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  constexpr long kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinOf[len] || cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

// Encodes cp as UTF-8 into out; returns the length.
int encode_utf8(long cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < kBmpEnd) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool bit(const unsigned char *bits, long cp) { return (bits[cp >> 3] >> (cp & 7)) & 1; }

// A zero-width mark: a combining accent, a virama, a joiner.
bool is_mark(long cp) {
  const wint_t wc = static_cast<wint_t>(cp);
  return std::iswalpha(wc) == 0 && std::iswgraph(wc) != 0 &&
         ::wcwidth(static_cast<wchar_t>(wc)) == 0;
}

// The unicode rule's classes of the BMP under the current locale, computed
// once per locale name.
const BmpClasses *bmp_classes() {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<BmpClasses>> cache;
  const char *const name = std::setlocale(LC_CTYPE, nullptr);
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<BmpClasses> &slot = cache[name != nullptr ? name : ""];
  if (!slot) {
    slot.reset(new (std::nothrow) BmpClasses());
    if (!slot) return nullptr;
    for (long cp = 0; cp < kBmpEnd; ++cp) {
      if (std::iswalpha(static_cast<wint_t>(cp)) != 0) {
        slot->alpha[cp >> 3] |= static_cast<unsigned char>(1 << (cp & 7));
      } else if (is_mark(cp)) {
        slot->mark[cp >> 3] |= static_cast<unsigned char>(1 << (cp & 7));
      }
    }
  }
  return slot.get();
}

// The class of the character at p of length len (utf8_char_len of p[0]).
CharClass classify(const unsigned char *p, int len, const ScanTables &t) {
  if (len == 1) return t.alpha[p[0]] ? CharClass::kLetter : CharClass::kOther;
  if (t.rule == WordRule::kLatin1) {
    return len == 2 && p[0] == kLatin1Lead && is_continuation(p[1]) ? CharClass::kLetter
                                                                    : CharClass::kOther;
  }
  const long cp = decode_utf8(p, len);
  if (cp < 0) return CharClass::kOther;
  if (cp < kBmpEnd) {
    if (bit(t.bmp->alpha, cp)) return CharClass::kLetter;
    return bit(t.bmp->mark, cp) ? CharClass::kMark : CharClass::kOther;
  }
  if (std::iswalpha(static_cast<wint_t>(cp)) != 0) return CharClass::kLetter;
  return is_mark(cp) ? CharClass::kMark : CharClass::kOther;
}

// The unicode rule's lower case of the wlen bytes of word (each character a
// letter, a mark or an ASCII letter) into dst: towlower character by
// character, cut before the first character that would take the word past
// 255 bytes. Returns the length written.
int lower_unicode(const char *word, int wlen, char *dst) {
  int out = 0;
  for (int i = 0; i < wlen;) {
    const unsigned char *const p = reinterpret_cast<const unsigned char *>(word + i);
    const int len = utf8_char_len(p[0]);
    const long cp = len == 1 ? p[0] : decode_utf8(p, len);
    char enc[kMaxCharBytes];
    const long lower = static_cast<long>(std::towlower(static_cast<wint_t>(cp)));
    const int n =
        lower > 0 && lower <= kMaxCodePoint ? encode_utf8(lower, enc) : encode_utf8(cp, enc);
    if (out + n > kMaxWordBytes) break;
    std::memcpy(dst + out, enc, static_cast<std::size_t>(n));
    out += n;
    i += len;
  }
  return out;
}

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

constexpr const char kWriteError[] = "[Map:flush_out] Error writting map result (final).\n";

// Makes room for a record of wlen bytes (of the longest word, under the
// unicode rule, whose lower case may be longer): a buffer bound to a file is
// written out when the record would fill it past 65535 bytes.
void make_room(MapOut *out, int wlen) {
  if (out->fd < 0) return;  // sized by the caller for the whole chunk
  const std::size_t need = static_cast<std::size_t>(wlen) + kMapRecordSuffixLen;
  if (out->pos + need > kOutFill) {
    int pos = static_cast<int>(out->pos);
    flush_out(out->fd, out->buf, &pos);
    out->pos = 0;
  }
}

// Appends the record of the wlen bytes in word (word[wlen] free for the NUL).
void emit_word(char *word, int wlen, const ScanTables &t, MapOut *out) {
  if (t.rule == WordRule::kUnicode) {
    make_room(out, kMaxWordBytes);
    char *const dst = out->buf + out->pos;
    wlen = lower_unicode(word, wlen, dst);
    if (out->load != nullptr) {
      routing::load_count(out->load, routing::djb2(dst, static_cast<std::size_t>(wlen)));
    }
    std::memcpy(dst + wlen, kMapRecordSuffix, kMapRecordSuffixLen);
    out->pos += static_cast<std::size_t>(wlen) + kMapRecordSuffixLen;
    ++out->words;
    return;
  }
  make_room(out, wlen);
  char *const dst = out->buf + out->pos;
  // An ASCII word is lowered and hashed in one pass; anything else takes
  // the tables (or the normaliser) first and is hashed after.
  unsigned int h = routing::kHashSeed;
  int i = 0;
  if (t.ascii_whole) {
    for (; i < wlen; ++i) {
      const unsigned char c = static_cast<unsigned char>(word[i]);
      if (c >= 0x80) break;
      const char lower = t.lower_byte[c];
      dst[i] = lower;
      h = routing::djb2_step(h, lower);
    }
  }
  if (i < wlen) {
    if (!lower_by_tables(word, wlen, t, dst)) {
      word[wlen] = '\0';
      normalize_utf8(word);
      // The normaliser keeps the byte length, so exactly wlen bytes are copied.
      std::memcpy(dst, word, static_cast<std::size_t>(wlen));
    }
    h = routing::djb2(dst, static_cast<std::size_t>(wlen));
  }
  if (out->load != nullptr) routing::load_count(out->load, h);
  std::memcpy(dst + wlen, kMapRecordSuffix, kMapRecordSuffixLen);
  out->pos += static_cast<std::size_t>(wlen) + kMapRecordSuffixLen;
  ++out->words;
}

bool is_az(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// Length of the run of ASCII letters (A-Z, a-z) at p, at most n bytes:
// sixteen bytes at a time.
std::size_t az_run(const unsigned char *p, std::size_t n) {
  std::size_t i = 0;
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8('a');
  const __m128i last = _mm_set1_epi8(25);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i x = _mm_sub_epi8(_mm_or_si128(v, case_bit), first);
    const __m128i letters = _mm_cmpeq_epi8(_mm_min_epu8(x, last), x);
    const unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(letters));
    if (mask != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
    i += 16;
  }
  while (i < n && is_az(p[i])) ++i;
  return i;
}

// Appends the record of the wlen ASCII letters at p (they decode one byte
// each: ScanTables::ascii_whole), lowered and hashed in one pass.
void emit_ascii(const unsigned char *p, int wlen, const ScanTables &t, MapOut *out) {
  make_room(out, wlen);
  char *const dst = out->buf + out->pos;
  unsigned int h = routing::kHashSeed;
  for (int i = 0; i < wlen; ++i) {
    const char lower = t.lower_byte[p[i]];
    dst[i] = lower;
    h = routing::djb2_step(h, lower);
  }
  if (out->load != nullptr) routing::load_count(out->load, h);
  std::memcpy(dst + wlen, kMapRecordSuffix, kMapRecordSuffixLen);
  out->pos += static_cast<std::size_t>(wlen) + kMapRecordSuffixLen;
  ++out->words;
}

// One character of the scan: a letter, or a mark after a letter, extends
// the word (characters past 255 bytes are dropped), anything else ends it.
inline void scan_char(MapScanner *s, const unsigned char *p, int len, CharClass c, MapOut *out) {
  if (c == CharClass::kLetter || (c == CharClass::kMark && s->wlen > 0)) {
    if (s->wlen + len <= kMaxWordBytes) {
      std::memcpy(s->word + s->wlen, p, static_cast<std::size_t>(len));
      s->wlen += len;
    }
  } else if (s->wlen > 0) {
    emit_word(s->word, s->wlen, *s->tables, out);
    s->wlen = 0;
  }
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
    if (k == static_cast<std::size_t>(-1) || k == static_cast<std::size_t>(-2) || k == 0) {
      state = std::mbstate_t{};  // a byte the encoding rejects: kept
      ++i;
      continue;
    }
    char lower[MB_LEN_MAX];
    std::mbstate_t out_state{};
    const std::size_t m = std::wcrtomb(
        lower, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))), &out_state);
    if (m == k) std::memcpy(word + i, lower, k);
    i += k;
  }
}

void flush_out(int fd_out, char *buf, int *pos) {
  if (*pos <= 0) return;
  if (workfiles::write_full(fd_out, buf, static_cast<std::size_t>(*pos)) != 0) {
    Error(kWriteError);
  }
  *pos = 0;
}

void build_scan_tables(ScanTables *t, WordRule rule) {
  t->rule = rule;
  t->bmp = rule == WordRule::kUnicode ? bmp_classes() : nullptr;
  if (rule == WordRule::kUnicode && t->bmp == nullptr) {
    errno = ENOMEM;
    Error("[Map:verbamill_map] Out of memory for the letter tables.\n");
  }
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
    char two[kMaxWordBytes + 1] = {static_cast<char>(kLatin1Lead), static_cast<char>(0x80 + i),
                                   '\0'};
    if (first_char_len(two, 2) != 2) pairs_whole = false;
    normalize_utf8(two);
    t->lower_pair[i][0] = two[0];
    t->lower_pair[i][1] = two[1];
  }
  bool az = true;
  for (int b = 0; b < 0x80; ++b) az = az && t->alpha[b] == is_az(static_cast<unsigned char>(b));
  t->ascii_letters_az = az;
  // The unicode rule lowers through towlower, which for an ASCII letter may
  // give another length (Turkish I): ASCII words take the direct path only
  // where it gives what the tables give.
  bool direct = ascii_whole;
  if (rule == WordRule::kUnicode) {
    for (int b = 0; b < 0x80 && direct; ++b) {
      if (!t->alpha[b]) continue;
      const wint_t lower = std::towlower(static_cast<wint_t>(b));
      direct = lower < 0x80 && static_cast<char>(lower) == t->lower_byte[b];
    }
  }
  t->ascii_words_direct = direct;
  t->ascii_whole = ascii_whole;
  t->bytes_whole = bytes_whole;
  t->pairs_whole = pairs_whole;
}

void map_scan_begin(MapScanner *s, const ScanTables *t) {
  s->tables = t;
  s->wlen = 0;
  s->cut_len = 0;
}

bool map_scan_at_boundary(const MapScanner &s) { return s.wlen == 0 && s.cut_len == 0; }

void map_scan(MapScanner *s, const unsigned char *data, std::size_t n, bool last, MapOut *out) {
  const ScanTables &t = *s->tables;
  std::size_t i = 0;
  if (s->cut_len > 0) {
    // The rest of a character cut by the end of the previous block.
    const int need = utf8_char_len(s->cut[0]);
    while (s->cut_len < need && i < n) s->cut[s->cut_len++] = data[i++];
    if (s->cut_len == need) {
      scan_char(s, s->cut, need, classify(s->cut, need, t), out);
      s->cut_len = 0;
    } else if (last) {
      scan_char(s, s->cut, s->cut_len, CharClass::kOther, out);  // cut by the end of the input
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
        // with an ASCII byte in this block, it is written straight from the
        // block, without gathering it first.
        std::size_t j = i + 1;
        if (t.ascii_letters_az) {
          j = i + az_run(data + i, n - i);
        } else {
          while (j < n && data[j] < 0x80 && t.alpha[data[j]]) ++j;
        }
        if (j < n && data[j] < 0x80) {
          emit_ascii(data + i, static_cast<int>(std::min<std::size_t>(j - i, kMaxWordBytes)), t,
                     out);
          i = j;
          continue;
        }
      }
      if (t.alpha[c]) {
        if (s->wlen < kMaxWordBytes) s->word[s->wlen++] = static_cast<char>(c);
      } else if (s->wlen > 0) {
        emit_word(s->word, s->wlen, t, out);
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
    scan_char(s, data + i, len, cls, out);
    i += static_cast<std::size_t>(len);
  }
  if (last && s->wlen > 0) {
    emit_word(s->word, s->wlen, t, out);
    s->wlen = 0;
  }
}

std::size_t map_chunk_output_bytes(std::size_t n) {
  return 4 * n + kMaxWordBytes + kMapRecordSuffixLen + kMaxCharBytes;
}

bool map_split_point(const unsigned char *data, std::size_t i, const ScanTables &t) {
  const std::size_t behind = t.rule == WordRule::kUnicode ? kUnicodeLookBehind : kLatin1LookBehind;
  if (i < behind) return false;
  for (std::size_t k = i - behind; k < i; ++k) {
    if (utf8_char_len(data[k]) != 1) return false;
  }
  return !t.alpha[data[i - 1]];
}

std::size_t map_last_split(const unsigned char *data, std::size_t n, const ScanTables &t) {
  for (std::size_t i = n; i >= kLatin1LookBehind; --i) {
    if (map_split_point(data, i, t)) return i;
  }
  return 0;
}

long map_read_input(int fd, const char *name, unsigned char *buf, std::size_t n,
                    StageFailure *failure) {
  const ssize_t got = workfiles::read_some(fd, buf, n);
  if (got < 0) {
    if (name != nullptr) {
      return setFailure(failure, "[Map:map_process_file] Error reading mapper input file %s\n",
                        name);
    }
    return setFailure(failure, "[Map:map_process_file] Error reading mapper input file.\n");
  }
  stage_progress::advance(static_cast<std::uint64_t>(got));
  return static_cast<long>(got);
}

int map_write_records(int fd, const char *buf, std::size_t n, StageFailure *failure) {
  if (n == 0 || workfiles::write_full(fd, buf, n) == 0) return 0;
  return setFailure(failure, "%s", kWriteError);
}

int map_open_output(const char *name, StageFailure *failure) {
  const int fd = workfiles::create_work_file(name);
  if (fd < 0) {
    return setFailure(failure, "[Map:verbamill_map] Error opening mapper output file %s\n", name);
  }
  return fd;
}

void map_output_name(char *out, std::size_t size, bool multiple_mappers, int i) {
  if (multiple_mappers) {
    workfiles::map_file_name(out, size, i);
  } else {
    std::snprintf(out, size, "%s", workfiles::kSingleMapFile);
  }
}

void map_banner_start(int n) {
  formatMessage(Msg, sizeof Msg, "[Map Stage]\tStart Mapper to process %d input files.\n", n);
  print(Msg);
}

void map_banner_input(long long words, const char *name) {
  formatMessage(Msg, sizeof Msg, "\t\tMapper_%d processed %lld words from %s file.\n",
                static_cast<int>(getpid()), words, name);
  printMessage(Msg, COLOR_GREEN_L);
}

void map_banner_end(long long total, int n, float seconds) {
  formatMessage(Msg, sizeof Msg,
                "[Map Stage]\tMapper Done. Processed %lld words from %d input "
                "files in %.3f secs.\n",
                total, n, static_cast<double>(seconds));
  print(Msg);
}

namespace {

// Scans the input on fd_in (named name in messages, or nullptr) into fd_out
// on this thread; a failed read or write ends the process through Error.
long long map_one(int fd_in, const char *name, int fd_out, routing::LocalLoad *load,
                  WordRule rule) {
  unsigned char inbuf[kIoChunk];
  char outbuf[kIoChunk];
  ScanTables tables;
  build_scan_tables(&tables, rule);
  MapScanner scanner;
  map_scan_begin(&scanner, &tables);
  MapOut out;
  out.fd = fd_out;
  out.buf = outbuf;
  out.cap = sizeof outbuf;
  out.load = load;
  StageFailure failure;
  for (;;) {
    // A block of 64 KiB holds at most 32768 words: the 32-bit counts are
    // flushed before any of them could overflow.
    if (load != nullptr && routing::load_local_full(*load, kIoChunk)) routing::load_flush(load);
    const long n = map_read_input(fd_in, name, inbuf, sizeof inbuf, &failure);
    if (n < 0) raiseFailure(failure);
    map_scan(&scanner, inbuf, static_cast<std::size_t>(n), n == 0, &out);
    if (n == 0) break;
  }
  int pos = static_cast<int>(out.pos);
  flush_out(fd_out, outbuf, &pos);
  return out.words;
}

void close_output(int fd, const char *name) {
  if (workfiles::close_fd(fd) != 0) {
    formatMessage(MsgError, sizeof MsgError,
                  "[Map:verbamill_map] Error closing mapper output file %s\n", name);
    Error(MsgError);
  }
}

}  // namespace

long long map_process_file(int fd_in, int fd_out) {
  return map_one(fd_in, nullptr, fd_out, nullptr, WordRule::kLatin1);
}

long long map_inputs(const MapInput *inputs, int n, bool multiple_mappers, routing::LoadTable *load,
                     WordRule rule) {
  map_banner_start(n);
  const timespec start = stage_clock();

  // Counting by hash residue: a 32-bit table flushed into load.
  routing::ZeroedArray<std::uint32_t> counts;
  routing::LocalLoad local;
  if (load != nullptr) {
    counts = routing::zeroed_counts<std::uint32_t>();
    if (!counts) {
      errno = ENOMEM;
      Error("[Map:verbamill_map] Out of memory for the reducer plan.\n");
    }
    local.counts = counts.get();
    local.total = load;
  }
  StageFailure failure;
  char map_file[workfiles::kMapStageNameBytes];
  int fd_out = -1;
  if (!multiple_mappers) {
    map_output_name(map_file, sizeof map_file, false, 0);
    fd_out = map_open_output(map_file, &failure);
    if (fd_out < 0) raiseFailure(failure);
  }
  long long totalwords = 0;
  for (int i = 0; i < n; ++i) {
    int fd_in = inputs[i].fd;
    if (fd_in < 0) fd_in = workfiles::open_path(inputs[i].name, O_RDONLY | O_CLOEXEC);
    if (fd_in < 0) {
      formatMessage(MsgError, sizeof MsgError,
                    "[Map:verbamill_map] Error opening mapper input file %s\n", inputs[i].name);
      Error(MsgError);
    }
    if (multiple_mappers) {
      map_output_name(map_file, sizeof map_file, true, i);
      fd_out = map_open_output(map_file, &failure);
      if (fd_out < 0) raiseFailure(failure);
    }
    const long long words =
        map_one(fd_in, inputs[i].name, fd_out, load != nullptr ? &local : nullptr, rule);
    totalwords += words;
    map_banner_input(words, inputs[i].name);
    if (multiple_mappers) close_output(fd_out, map_file);
    workfiles::close_fd(fd_in);
  }
  if (!multiple_mappers) close_output(fd_out, map_file);
  if (load != nullptr) routing::load_flush(&local);

  map_banner_end(totalwords, n, stage_seconds(start, stage_clock()));
  return totalwords;
}

long long verbamill_mapper(int ninputfiles, const char *const *input_files, bool multiple_mappers) {
  std::unique_ptr<MapInput[]> inputs(new (std::nothrow)
                                         MapInput[ninputfiles > 0 ? ninputfiles : 1]);
  if (!inputs) {
    errno = ENOMEM;
    Error("[Map:verbamill_map] Out of memory for the input list.\n");
  }
  for (int i = 0; i < ninputfiles; ++i) inputs[i] = {input_files[i], -1};
  return map_inputs(inputs.get(), ninputfiles, multiple_mappers, nullptr);
}
