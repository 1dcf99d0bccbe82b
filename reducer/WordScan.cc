// Words of UTF-8 text: the letter test, the normaliser, the word rules'
// tables, the scan over explicit state with the two ways a word leaves it
// (a map record, a count handed to a sink) and the split points.

#include "WordScan.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cctype>
#include <cerrno>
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

#include "Map.h"
#include "WordScanImpl.h"
#include "WorkFiles.h"

namespace wordscan {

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

// The failure of a map that cannot have the unicode rule's classes, in the
// words of the map stage.
constexpr char kNoTablesMemory[] = "[Map:verbamill_map] Out of memory for the letter tables.\n";

// The unicode rule's classes of the BMP under the current locale, computed
// once per locale name; nullptr when there is no memory for them.
const BmpClasses *bmp_classes() {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<BmpClasses>> cache;
  const char *const name = std::setlocale(LC_CTYPE, nullptr);
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<BmpClasses> *found = nullptr;
  try {
    found = &cache[name != nullptr ? name : ""];
  } catch (const std::bad_alloc &) {
    return nullptr;  // no room for the locale's entry: as no room for its classes
  }
  std::unique_ptr<BmpClasses> &slot = *found;
  if (!slot) {
    slot.reset(new (std::nothrow) BmpClasses());
    if (!slot) return nullptr;
    for (long cp = 0; cp < kBmpEnd; ++cp) {
      const long lower = static_cast<long>(std::towlower(static_cast<wint_t>(cp)));
      slot->lower[cp] = lower > 0 && lower < kBmpEnd ? static_cast<std::uint16_t>(lower) : 0;
      if (std::iswalpha(static_cast<wint_t>(cp)) != 0) {
        slot->alpha[cp >> 3] |= static_cast<unsigned char>(1 << (cp & 7));
      } else if (is_mark(cp)) {
        slot->mark[cp >> 3] |= static_cast<unsigned char>(1 << (cp & 7));
      }
    }
  }
  return slot.get();
}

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
// character (for the plane of bmp through its table), cut before the first
// character that would take the word past 255 bytes. Returns the length
// written.
int lower_unicode(const char *word, int wlen, const BmpClasses &bmp, char *dst) {
  int out = 0;
  for (int i = 0; i < wlen;) {
    const unsigned char *const p = reinterpret_cast<const unsigned char *>(word + i);
    const int len = utf8_char_len(p[0]);
    if (len == 2 && out + 2 <= kMaxWordBytes) {
      // A letter of two bytes (the word's are well formed) whose lower case
      // has two bytes too: straight through the table.
      const unsigned two = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      const unsigned lower = bmp.lower[two];
      if (lower >= 0x80 && lower < 0x800) {
        dst[out++] = static_cast<char>(0xC0 | (lower >> 6));
        dst[out++] = static_cast<char>(0x80 | (lower & 0x3F));
        i += 2;
        continue;
      }
    }
    const long cp = len == 1 ? p[0] : decode_utf8(p, len);
    char enc[kMaxCharBytes];
    const long known = cp >= 0 && cp < kBmpEnd ? bmp.lower[cp] : 0;
    const long lower =
        known != 0 ? known : static_cast<long>(std::towlower(static_cast<wint_t>(cp)));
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

bool is_az(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

int lower_word(char *word, int wlen, const ScanTables &t, char *dst) {
  if (t.rule == WordRule::kUnicode) return lower_unicode(word, wlen, *t.bmp, dst);
  if (!lower_by_tables(word, wlen, t, dst)) {
    word[wlen] = '\0';
    normalize_utf8(word);
    // The normaliser keeps the byte length, so exactly wlen bytes are copied.
    std::memcpy(dst, word, static_cast<std::size_t>(wlen));
  }
  return wlen;
}

namespace {

// What the fast path reads of a 64-byte window before it looks at pairs, a
// bit per byte: ASCII letters, bytes of 0x80 and above, and, where the
// window has those and the fast path takes pairs, the bytes 0xC3 and the
// continuation bytes.
struct RawMasks {
  std::uint64_t ascii = 0;
  std::uint64_t high = 0;
  std::uint64_t lead = 0;
  std::uint64_t cont = 0;
  std::uint64_t other = 0;  // second bytes of the pairs that are no letter (ScanTables::pair_other)
};

// Whether the pairs that are no letter are found with vectors.
bool others_by_vector(const ScanTables &t) {
  return t.pair_others > 0 && t.pair_others <= kMaxPairOthers;
}

constexpr int kLetterSpan = 25;  // 'z' - 'a'

std::uint64_t bits_of(__m128i m) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
}

// The ASCII letters of the window by the tables, a byte at a time (a
// locale whose ASCII letters are not A-Z and a-z).
std::uint64_t ascii_by_tables(const ScanTables &t, const unsigned char *p) {
  std::uint64_t ascii = 0;
  for (std::size_t k = 0; k < kWindow; ++k) {
    ascii |= static_cast<std::uint64_t>(p[k] < 0x80 && t.alpha[p[k]]) << k;
  }
  return ascii;
}

// The raw masks, 16 bytes to a vector.
struct Sse2Masks {
  static RawMasks of(const ScanTables &t, const unsigned char *p) {
    constexpr std::size_t kStep = sizeof(__m128i);
    RawMasks r;
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8('a');
    const __m128i span = _mm_set1_epi8(kLetterSpan);
    for (std::size_t k = 0; k < kWindow; k += kStep) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
      const __m128i x = _mm_sub_epi8(_mm_or_si128(v, case_bit), first);
      r.ascii |= bits_of(_mm_cmpeq_epi8(_mm_min_epu8(x, span), x)) << k;
      r.high |= bits_of(v) << k;
    }
    if (!t.ascii_letters_az) r.ascii = ascii_by_tables(t, p);
    if (t.fast_pairs && r.high != 0) {
      const __m128i lead = _mm_set1_epi8(static_cast<char>(kPairLead));
      const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
      const __m128i cont = _mm_set1_epi8(static_cast<char>(0x80));
      const bool others = others_by_vector(t);
      for (std::size_t k = 0; k < kWindow; k += kStep) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
        r.lead |= bits_of(_mm_cmpeq_epi8(v, lead)) << k;
        r.cont |= bits_of(_mm_cmpeq_epi8(_mm_and_si128(v, top2), cont)) << k;
        if (!others) continue;
        __m128i other = _mm_setzero_si128();
        for (int o = 0; o < t.pair_others; ++o) {
          other = _mm_or_si128(
              other, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(t.pair_other[o]))));
        }
        r.other |= bits_of(other) << k;
      }
    }
    return r;
  }
};

// The raw masks, 32 bytes to a vector.
struct Avx2Masks {
  __attribute__((target("avx2"))) static std::uint64_t bits_of(__m256i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m)));
  }

  __attribute__((target("avx2"))) static RawMasks of(const ScanTables &t, const unsigned char *p) {
    constexpr std::size_t kStep = sizeof(__m256i);
    RawMasks r;
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i first = _mm256_set1_epi8('a');
    const __m256i span = _mm256_set1_epi8(kLetterSpan);
    for (std::size_t k = 0; k < kWindow; k += kStep) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
      const __m256i x = _mm256_sub_epi8(_mm256_or_si256(v, case_bit), first);
      r.ascii |= bits_of(_mm256_cmpeq_epi8(_mm256_min_epu8(x, span), x)) << k;
      r.high |= bits_of(v) << k;
    }
    if (!t.ascii_letters_az) r.ascii = ascii_by_tables(t, p);
    if (t.fast_pairs && r.high != 0) {
      const __m256i lead = _mm256_set1_epi8(static_cast<char>(kPairLead));
      const __m256i top2 = _mm256_set1_epi8(static_cast<char>(0xC0));
      const __m256i cont = _mm256_set1_epi8(static_cast<char>(0x80));
      const bool others = others_by_vector(t);
      for (std::size_t k = 0; k < kWindow; k += kStep) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
        r.lead |= bits_of(_mm256_cmpeq_epi8(v, lead)) << k;
        r.cont |= bits_of(_mm256_cmpeq_epi8(_mm256_and_si256(v, top2), cont)) << k;
        if (!others) continue;
        __m256i other = _mm256_setzero_si256();
        for (int o = 0; o < t.pair_others; ++o) {
          other = _mm256_or_si256(
              other, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(t.pair_other[o]))));
        }
        r.other |= bits_of(other) << k;
      }
    }
    return r;
  }
};

// The masks of the window at p from its raw masks: a pair is a lead 0xC3
// with a continuation byte after it (next: the byte after the window, or
// -1 when there is none), a letter pair where pair_letters says so; *tail
// tells of a pair the window before ended with, and receives whether this
// one ends with one.
WindowMasks window_masks(const ScanTables &t, const RawMasks &r, const unsigned char *p, int next,
                         PairTail *tail) {
  std::uint64_t pairs = *tail != kNoTail ? 1 : 0;      // both bytes of every pair
  std::uint64_t others = *tail == kOtherTail ? 1 : 0;  // both bytes of every other pair
  *tail = kNoTail;
  if (r.lead != 0) {
    const bool next_cont = next >= 0 && is_continuation(static_cast<unsigned char>(next));
    const std::uint64_t cont_after = (r.cont >> 1) | (static_cast<std::uint64_t>(next_cont) << 63);
    const std::uint64_t leads = r.lead & cont_after;
    pairs |= leads | (leads << 1);
    if (others_by_vector(t)) {
      const bool next_other =
          next >= 0 && ((t.pair_letters >> (next & 0x3F)) & 1) == 0 && next_cont;
      const std::uint64_t other_leads =
          leads & ((r.other >> 1) | (static_cast<std::uint64_t>(next_other) << 63));
      others |= other_leads | (other_leads << 1);
    } else if (t.pair_letters != ~0ULL) {
      for (std::uint64_t l = leads; l != 0; l &= l - 1) {
        const int bit = __builtin_ctzll(l);
        const int second = bit + 1 < static_cast<int>(kWindow) ? p[bit + 1] : next;
        if (((t.pair_letters >> (second & 0x3F)) & 1) == 0) others |= 3ULL << bit;
      }
    }
    if ((leads >> 63) != 0) *tail = (others >> 63) != 0 ? kOtherTail : kLetterTail;
  }
  const std::uint64_t letter_pairs = pairs & ~others;
  return WindowMasks{r.ascii | letter_pairs, r.high & ~pairs, letter_pairs};
}

// classify_stretch with the raw masks of Raw.
template <class Raw>
inline std::size_t stretch_masks(const ScanTables &t, const unsigned char *data, std::size_t base,
                                 std::size_t n, PairTail *tail, WindowMasks *m) {
  unsigned char padded[kWindow];
  std::size_t k = 0;
  while (k < kStretchWindows && base < n) {
    const std::size_t avail = n - base;
    const unsigned char *p = data + base;
    if (avail < kWindow) {
      // The last bytes of the block, zero-padded: a zero is no letter.
      std::memcpy(padded, p, avail);
      std::memset(padded + avail, 0, kWindow - avail);
      p = padded;
    }
    const int next = avail > kWindow ? data[base + kWindow] : -1;
    m[k] = window_masks(t, Raw::of(t, p), p, next, tail);
    if (m[k++].stops != 0) break;
    base += kWindow;
  }
  return k;
}

__attribute__((flatten)) std::size_t stretch_sse2(const ScanTables &t, const unsigned char *data,
                                                  std::size_t base, std::size_t n, PairTail *tail,
                                                  WindowMasks *m) {
  return stretch_masks<Sse2Masks>(t, data, base, n, tail, m);
}

__attribute__((target("avx2"), flatten)) std::size_t stretch_avx2(const ScanTables &t,
                                                                  const unsigned char *data,
                                                                  std::size_t base, std::size_t n,
                                                                  PairTail *tail, WindowMasks *m) {
  return stretch_masks<Avx2Masks>(t, data, base, n, tail, m);
}

}  // namespace

std::size_t classify_stretch(const ScanTables &t, const unsigned char *data, std::size_t base,
                             std::size_t n, PairTail *tail, WindowMasks *m) {
  if (t.path == ScanPath::kAvx2) return stretch_avx2(t, data, base, n, tail, m);
  return stretch_sse2(t, data, base, n, tail, m);
}

namespace {

// The map records of the words, into a MapOut: "<word> 1\n" each, the
// word's routing hash counted when the MapOut counts loads.
struct RecordSink {
  MapOut *out;
  const ScanTables *t;

  // Makes room for a record of wlen bytes (of the longest word, under the
  // unicode rule, whose lower case may be longer): a buffer bound to a file
  // is written out when the record would fill it past 65535 bytes.
  char *room(int wlen) {
    if (out->fd >= 0) {  // otherwise sized by the caller for the whole chunk
      const std::size_t need = static_cast<std::size_t>(wlen) + kMapRecordSuffixLen;
      if (out->pos + need > kOutFill) {
        int pos = static_cast<int>(out->pos);
        flush_out(out->fd, out->buf, &pos);
        out->pos = 0;
      }
    }
    return out->buf + out->pos;
  }

  void finish(char *dst, int wlen, unsigned int hash) {
    if (out->load != nullptr) routing::load_count(out->load, hash);
    std::memcpy(dst + wlen, kMapRecordSuffix, kMapRecordSuffixLen);
    out->pos += static_cast<std::size_t>(wlen) + kMapRecordSuffixLen;
    ++out->words;
  }

  // The wlen ASCII letters at p, lowered and hashed: 16 bytes at once
  // where the letters lower by their 0x20 bit and the block and the buffer
  // have room for a whole vector, otherwise in one pass byte by byte.
  void ascii(const unsigned char *p, int wlen, std::size_t readable) {
    char *const dst = room(wlen);
    const auto len = static_cast<std::size_t>(wlen);
    if (t->ascii_case_bit && len <= kVectorBytes && readable >= kVectorBytes &&
        out->cap - out->pos >= kVectorBytes + kMapRecordSuffixLen) {
      const __m128i lower = lowered_ascii(p, len);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), lower);
      finish(dst, wlen, routing::djb2_16(lower, len));
      return;
    }
    unsigned int h = routing::kHashSeed;
    for (int i = 0; i < wlen; ++i) {
      const char lower = t->lower_byte[p[i]];
      dst[i] = lower;
      h = routing::djb2_step(h, lower);
    }
    finish(dst, wlen, h);
  }

  // Records need nothing fetched ahead.
  static bool prefetching() { return false; }
  static void prefetch(const unsigned char *, std::size_t, std::size_t) {}

  // The wlen bytes at p of ASCII letters and letter pairs, lowered through
  // the tables.
  void latin(const unsigned char *p, int wlen, std::size_t readable) {
    char *const dst = room(wlen);
    const auto len = static_cast<std::size_t>(wlen);
    if (t->pairs_case_bit && len <= kVectorBytes && readable >= kVectorBytes &&
        out->cap - out->pos >= kVectorBytes + kMapRecordSuffixLen) {
      const __m128i lower = lowered_latin(p, len);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), lower);
      finish(dst, wlen, routing::djb2_16(lower, len));
      return;
    }
    lower_latin(*t, p, static_cast<std::size_t>(wlen), dst);
    finish(dst, wlen, routing::djb2(dst, static_cast<std::size_t>(wlen)));
  }

  // A gathered word: an ASCII start is lowered and hashed in one pass;
  // anything else takes the rule's lowering first and is hashed after.
  void word(char *word, int wlen) {
    if (t->rule == WordRule::kUnicode) {
      char *const dst = room(kMaxWordBytes);
      wlen = lower_unicode(word, wlen, *t->bmp, dst);
      finish(dst, wlen, routing::djb2(dst, static_cast<std::size_t>(wlen)));
      return;
    }
    char *const dst = room(wlen);
    unsigned int h = routing::kHashSeed;
    int i = 0;
    if (t->ascii_whole) {
      for (; i < wlen; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c >= 0x80) break;
        const char lower = t->lower_byte[c];
        dst[i] = lower;
        h = routing::djb2_step(h, lower);
      }
    }
    if (i < wlen) {
      lower_word(word, wlen, *t, dst);
      h = routing::djb2(dst, static_cast<std::size_t>(wlen));
    }
    finish(dst, wlen, h);
  }
};

}  // namespace

}  // namespace wordscan

using namespace wordscan;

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

Status build_scan_tables(ScanTables *t, WordRule rule) {
  t->rule = rule;
  t->bmp = rule == WordRule::kUnicode ? bmp_classes() : nullptr;
  if (rule == WordRule::kUnicode && t->bmp == nullptr) {
    return Status::Failure(ENOMEM, "%s", kNoTablesMemory);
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
  bool case_bit = az && direct;
  for (int c = 'A'; c <= 'Z' && case_bit; ++c) {
    case_bit = t->lower_byte[c] == static_cast<char>(c | 0x20) &&
               t->lower_byte[c | 0x20] == static_cast<char>(c | 0x20);
  }
  t->ascii_case_bit = case_bit;
  t->ascii_whole = ascii_whole;
  t->bytes_whole = bytes_whole;
  t->pairs_whole = pairs_whole;
  // The pairs under the rule: every one a letter under latin1; under
  // unicode by the locale's classes, lowered by towlower, which must give
  // what lower_pair gives for the fast path to lower them through it.
  std::uint64_t pair_letters = 0;
  bool pair_marks = false;
  bool pairs_lower = true;
  bool pairs_case = case_bit;
  t->pair_others = 0;
  for (int i = 0; i < 64 && pairs_whole; ++i) {
    const unsigned char two[2] = {kLatin1Lead, static_cast<unsigned char>(0x80 + i)};
    const CharClass c = classify(two, 2, *t);
    if (c == CharClass::kMark) pair_marks = true;
    if (c != CharClass::kLetter) {
      if (t->pair_others < kMaxPairOthers) t->pair_other[t->pair_others] = two[1];
      ++t->pair_others;
      continue;
    }
    pair_letters |= 1ULL << i;
    const bool upper = two[1] <= kLastUpperPair && two[1] != kTimesPair;
    pairs_case = pairs_case && t->lower_pair[i][0] == static_cast<char>(kLatin1Lead) &&
                 t->lower_pair[i][1] == static_cast<char>(two[1] | (upper ? 0x20 : 0));
    if (rule == WordRule::kUnicode) {
      char lower[kMaxCharBytes];
      const long cp = decode_utf8(two, 2);
      const long lc = static_cast<long>(std::towlower(static_cast<wint_t>(cp)));
      const int n = lc > 0 && lc <= kMaxCodePoint ? encode_utf8(lc, lower) : encode_utf8(cp, lower);
      pairs_lower = pairs_lower && n == 2 && lower[0] == t->lower_pair[i][0] &&
                    lower[1] == t->lower_pair[i][1];
    }
  }
  t->pair_letters = pair_letters;
  t->fast = ascii_whole;
  t->fast_pairs = ascii_whole && pairs_whole && !pair_marks;
  t->pairs_direct = t->fast_pairs && direct && pairs_lower;
  t->pairs_case_bit = t->pairs_direct && pairs_case;
  t->path = widest_scan_path();
  return Status::OK();
}

ScanPath widest_scan_path() {
  return scan_path_runs(ScanPath::kAvx2) ? ScanPath::kAvx2 : ScanPath::kSse2;
}

bool scan_path_runs(ScanPath p) {
  if (p != ScanPath::kAvx2) return true;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

void map_scan_begin(MapScanner *s, const ScanTables *t) {
  s->tables = t;
  s->wlen = 0;
  s->cut_len = 0;
}

bool map_scan_at_boundary(const MapScanner &s) { return s.wlen == 0 && s.cut_len == 0; }

void map_scan(MapScanner *s, const unsigned char *data, std::size_t n, bool last, MapOut *out) {
  RecordSink sink{out, s->tables};
  scan(s, data, n, last, &sink);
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
