// The map side of VerbamillMPI: nominal pieces, split points found with
// pread, and the scan of a share, or of a whole input read in sequence,
// into a word table.

#include "MpiMap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Routing.h"
#include "WorkFiles.h"

namespace {

// Bytes before a position that map_split_point may look at: the most any
// word rule needs.
constexpr std::size_t kLookBehind = kMaxCharBytes;
// A map record is the word and workfiles::kMapRecordSuffix (" 1\n").
constexpr std::size_t kRecordTail = workfiles::kMapRecordSuffixLen;
constexpr int kAsciiEnd = 0x80;
constexpr int kByteValues = 256;
// A letter and a blank: the text whose record tells a letter's lower case.
constexpr std::size_t kLetterProbeBytes = 2;
// The bit that makes an ASCII capital a small letter.
constexpr unsigned char kLowerBit = 0x20;
constexpr std::size_t kWindow = 64;  // bytes classified at once
constexpr unsigned kBitsPerByte = 8;
using wordtable::kChunkBytes;
using wordtable::kMaxWordBytes;

// Reads n bytes at off into buf, continuing short reads. Returns the bytes
// read (fewer than n only at the end of the file), or -1 with errno.
long long read_at(int fd, unsigned char *buf, std::size_t n, std::uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = workfiles::pread_some(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (k < 0) return -1;
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<long long>(got);
}

// Sets *failure to the read of name at byte off that failed with errno,
// the run ending with that code. Returns -1.
int read_failure(const char *name, std::uint64_t off, StageFailure *failure) {
  const int code = errno;
  setFailure(failure, "cannot read '%s' at byte %llu: %s", name,
             static_cast<unsigned long long>(off), std::strerror(code));
  failure->code = code != 0 ? code : 1;
  return -1;
}

// Reads exactly n bytes at off, the input being size bytes long: a read
// that ends early means the input shrank since it was checked.
int read_exact(int fd, const char *name, unsigned char *buf, std::size_t n, std::uint64_t off,
               std::uint64_t size, StageFailure *failure) {
  const long long got = read_at(fd, buf, n, off);
  if (got < 0) return read_failure(name, off, failure);
  if (static_cast<std::size_t>(got) < n) {
    errno = 0;  // status 1
    return setFailure(failure, "'%s' ended at byte %llu, before the %llu bytes it had when checked",
                      name, static_cast<unsigned long long>(off + static_cast<std::uint64_t>(got)),
                      static_cast<unsigned long long>(size));
  }
  return 0;
}

// Adds the word of every map record in records[0 .. n) to table.
int count_records(const char *records, std::size_t n, WordTable *table, StageFailure *failure) {
  const char *p = records;
  const char *const end = records + n;
  while (p < end) {
    const char *const nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const std::size_t len = static_cast<std::size_t>(nl + 1 - p) - kRecordTail;
    if (word_table_add(table, p, len, 1) != 0) {
      return setFailure(failure, "out of memory for the words' counts: %s", std::strerror(ENOMEM));
    }
    p = nl + 1;
  }
  return 0;
}

}  // namespace

std::uint64_t nominal_start(std::uint64_t total, int rank, int nranks) {
  const auto r = static_cast<std::uint64_t>(rank);
  const auto n = static_cast<std::uint64_t>(nranks);
  // total * rank / nranks, split so that no product exceeds 64 bits:
  // (q * n + m) * r / n = q * r + m * r / n, with m < n.
  return total / n * r + total % n * r / n;
}

ByteRange nominal_piece(std::uint64_t base, std::uint64_t size, std::uint64_t total, int rank,
                        int nranks) {
  const auto clamp = [&](std::uint64_t at) {
    if (at <= base) return std::uint64_t{0};
    return at - base >= size ? size : at - base;
  };
  return {clamp(nominal_start(total, rank, nranks)), clamp(nominal_start(total, rank + 1, nranks))};
}

int find_split_point(int fd, const char *name, std::uint64_t size, std::uint64_t at,
                     const ScanTables &tables, unsigned char *buf, std::size_t cap,
                     std::uint64_t *out, StageFailure *failure) {
  if (at == 0 || at >= size) {
    *out = at;
    return 0;
  }
  // buf holds the input's bytes from window on; position p of the input is
  // position p - window of buf. The window starts early enough for every
  // byte map_split_point looks at (map_split_point counts from the start
  // of buf, which is the input's start when the window is there).
  std::uint64_t window = at > kLookBehind ? at - kLookBehind : 0;
  std::uint64_t p = at;
  for (;;) {
    const std::uint64_t want = size - window < cap ? size - window : cap;
    if (read_exact(fd, name, buf, static_cast<std::size_t>(want), window, size, failure) != 0) {
      return -1;
    }
    const std::uint64_t window_end = window + want;
    for (; p <= window_end && p < size; ++p) {
      if (map_split_point(buf, static_cast<std::size_t>(p - window), tables)) {
        *out = p;
        return 0;
      }
    }
    if (p >= size) {
      *out = size;
      return 0;
    }
    window = window_end - kLookBehind;
  }
}

int share_of_piece(int fd, const char *name, std::uint64_t size, ByteRange piece,
                   const ScanTables &tables, unsigned char *buf, std::size_t cap, ByteRange *share,
                   StageFailure *failure) {
  if (piece.from == piece.to) {
    share->from = share->to = 0;  // no nominal bytes here: nothing to read
    return 0;
  }
  if (find_split_point(fd, name, size, piece.from, tables, buf, cap, &share->from, failure) != 0 ||
      find_split_point(fd, name, size, piece.to, tables, buf, cap, &share->to, failure) != 0) {
    return -1;
  }
  return 0;
}

void share_scan_init(ShareScan *scan, WordRule rule) {
  ScanTables &t = scan->tables;
  build_scan_tables(&t, rule);
  bool usable = rule == WordRule::kUnicode || t.ascii_whole;
  std::vector<char> records(map_chunk_output_bytes(kLetterProbeBytes));
  for (int c = 0; c < kByteValues; ++c) {
    if (c >= kAsciiEnd) {
      scan->ascii_class[c] = kNotAscii;
      continue;
    }
    scan->ascii_lower[c] = 0;
    scan->ascii_class[c] = t.alpha[c] ? kAsciiLetter : kAsciiOther;
    if (!t.alpha[c]) continue;
    // The word of the one letter c, as map_scan writes its record.
    const unsigned char probe[kLetterProbeBytes] = {static_cast<unsigned char>(c), ' '};
    MapScanner s;
    map_scan_begin(&s, &t);
    MapOut out;
    out.buf = records.data();
    out.cap = records.size();
    map_scan(&s, probe, sizeof probe, true, &out);
    if (out.words != 1 || out.pos != 1 + kRecordTail) {
      usable = false;
    } else {
      scan->ascii_lower[c] = static_cast<unsigned char>(records.front());
    }
  }
  scan->ascii_fast = usable;
  // The letters and lower case of the C locale: found 64 bytes at a time.
  bool standard = usable;
  for (int c = 0; c < kAsciiEnd && standard; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    standard = (scan->ascii_class[c] == kAsciiLetter) == letter &&
               (!letter || scan->ascii_lower[c] == (c | kLowerBit));
  }
  scan->ascii_standard = standard;
}

int map_buffers_init(MapBuffers *b, std::size_t block) {
  *b = MapBuffers{};
  b->block = block;
  b->out_cap = map_chunk_output_bytes(block);
  // Zeros after a block's bytes end every window there (a zero is no letter).
  b->in = static_cast<unsigned char *>(std::malloc(block + kMapWindowPad));
  b->out = static_cast<char *>(std::malloc(b->out_cap));
  if (b->in == nullptr || b->out == nullptr) {
    map_buffers_free(b);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

void map_buffers_free(MapBuffers *b) {
  std::free(b->in);
  std::free(b->out);
  *b = MapBuffers{};
}

namespace {

// The scan of one share: the word in progress of the fast path, or, while
// the scanner has the text, the scanner.
struct ShareState {
  const ShareScan *scan;
  bool scanner_has_text = false;
  MapScanner scanner;
  // The word in progress from an earlier block: its raw bytes, the first
  // 255 of the run as the scanner keeps them.
  unsigned char carry[wordtable::kPaddedWordBytes] = {};  // read in whole chunks
  std::size_t carry_len = 0;
  std::uint64_t words = 0;
};

// Counts the word of the len raw letters at raw (the first 255 are kept),
// lowered as map_scan lowers them. The padded word is built and handed
// over in whole chunks (so that the table reads what was just written
// without stalling).
// REQUIRES: padded_length(len) bytes are readable at raw.
int count_word(ShareState *st, const unsigned char *raw, std::size_t len, WordTable *table,
               StageFailure *failure) {
  if (len > kMaxWordBytes) len = kMaxWordBytes;
  std::uint64_t word[wordtable::kPaddedWordBytes / kChunkBytes];
  const ShareScan &scan = *st->scan;
  const std::size_t chunks = wordtable::padded_length(len) / kChunkBytes;
  if (scan.ascii_standard) {
    std::uint64_t spread;
    std::memset(&spread, kLowerBit, sizeof spread);
    for (std::size_t k = 0; k < chunks; ++k) {
      std::uint64_t c;
      std::memcpy(&c, raw + k * kChunkBytes, sizeof c);
      word[k] = c | spread;
    }
  } else {
    for (std::size_t k = 0; k < chunks; ++k) {
      std::uint64_t c = 0;
      for (std::size_t b = 0; b < kChunkBytes && k * kChunkBytes + b < len; ++b) {
        c |= static_cast<std::uint64_t>(scan.ascii_lower[raw[k * kChunkBytes + b]])
             << (kBitsPerByte * b);
      }
      word[k] = c;
    }
  }
  const std::size_t tail = len % kChunkBytes;
  if (tail != 0) word[chunks - 1] &= (std::uint64_t{1} << (kBitsPerByte * tail)) - 1;
  ++st->words;
  const auto *const padded = reinterpret_cast<const unsigned char *>(word);
  if (!word_table_bump(table, padded, len) && word_table_add_padded(table, padded, len, 1) != 0) {
    return setFailure(failure, "out of memory for the words' counts: %s", std::strerror(ENOMEM));
  }
  return 0;
}

// Appends raw letters to the carried word, as far as 255 bytes go.
void carry_add(ShareState *st, const unsigned char *raw, std::size_t len) {
  const std::size_t room = kMaxWordBytes - st->carry_len;
  const std::size_t take = len < room ? len : room;
  std::memcpy(st->carry + st->carry_len, raw, take);
  st->carry_len += take;
}

// Bit i set when byte i of the window at p is an ASCII letter, and in
// *high, when it is 0x80 or above.
std::uint64_t letter_mask(const ShareScan &scan, const unsigned char *p, std::uint64_t *high) {
  std::uint64_t m = 0;
  std::uint64_t h = 0;
#if defined(__SSE2__)
  if (scan.ascii_standard) {
    constexpr unsigned char kLetters = 26;
    const __m128i lower = _mm_set1_epi8(static_cast<char>(kLowerBit));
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
#endif
  for (std::size_t i = 0; i < kWindow; ++i) {
    const unsigned char kind = scan.ascii_class[p[i]];
    m |= static_cast<std::uint64_t>(kind == kAsciiLetter) << i;
    h |= static_cast<std::uint64_t>(kind == kNotAscii) << i;
  }
  *high = h;
  return m;
}

// The fast path over data[*i .. n): counts every word that ends before the
// first byte of 0x80 or above (or n), and leaves the word in progress
// there in the carry. Sets *i to where it stopped.
// REQUIRES: kMapWindowPad zeros follow data[n - 1].
int fast_scan(ShareState *st, const unsigned char *data, std::size_t *i, std::size_t n,
              WordTable *table, StageFailure *failure) {
  const ShareScan &scan = *st->scan;
  std::size_t start = *i;                // of the word in progress in this block
  bool carried = st->carry_len > 0;      // it began before *i
  std::uint64_t prev = carried ? 1 : 0;  // whether the byte before the window is a letter
  for (std::size_t base = *i; base < n; base += kWindow) {
    std::uint64_t high = 0;
    std::uint64_t m = letter_mask(scan, data + base, &high);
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
        if (count_word(st, st->carry, st->carry_len, table, failure) != 0) return -1;
        st->carry_len = 0;
        carried = false;
      } else if (count_word(st, data + start, pos - start, table, failure) != 0) {
        return -1;
      }
    }
    if (limit < kWindow) {
      const std::size_t stop = base + limit;
      const bool in_word = limit > 0 ? ((m >> (limit - 1)) & 1) != 0 : prev != 0;
      if (in_word) carry_add(st, data + (carried ? *i : start), stop - (carried ? *i : start));
      *i = stop;
      return 0;
    }
    prev = m >> (kWindow - 1);
  }
  // The window loop ends only at n on a window boundary.
  const bool in_word = n > *i && prev != 0;
  if (in_word) carry_add(st, data + (carried ? *i : start), n - (carried ? *i : start));
  *i = n;
  return 0;
}

// Where the scanner may hand the text back to the fast path: the first
// position q in (from, n) between an ASCII byte that is no letter and an
// ASCII byte, or n. (Text without ASCII letters stays with the scanner.)
std::size_t next_hand_back(const ShareState &st, const unsigned char *data, std::size_t from,
                           std::size_t n) {
  const unsigned char *const cls = st.scan->ascii_class;
  for (std::size_t q = from + 1; q < n; ++q) {
    if (cls[data[q - 1]] == kAsciiOther && cls[data[q]] != kNotAscii) return q;
  }
  return n;
}

// The scanner over data[from, to), its records counted.
int slow_scan(ShareState *st, const unsigned char *data, std::size_t from, std::size_t to,
              bool last, MapOut *out, WordTable *table, StageFailure *failure) {
  out->pos = 0;
  const long long before = out->words;
  map_scan(&st->scanner, data + from, to - from, last, out);
  st->words += static_cast<std::uint64_t>(out->words - before);
  return count_records(out->buf, out->pos, table, failure);
}

// One block of a share: last says it ends the input.
// REQUIRES: kMapWindowPad zeros follow data[n - 1].
int scan_block(ShareState *st, const unsigned char *data, std::size_t n, bool last, MapOut *out,
               WordTable *table, StageFailure *failure) {
  const ShareScan &scan = *st->scan;
  std::size_t i = 0;
  while (i < n) {
    if (!st->scanner_has_text) {
      if (fast_scan(st, data, &i, n, table, failure) != 0) return -1;
      if (i == n) break;
      // A byte the fast path does not read: the scanner takes over, with
      // the word in progress as it would hold it.
      map_scan_begin(&st->scanner, &scan.tables);
      std::memcpy(st->scanner.word, st->carry, st->carry_len);
      st->scanner.wlen = static_cast<int>(st->carry_len);
      st->carry_len = 0;
      st->scanner_has_text = true;
    }
    const std::size_t q = next_hand_back(*st, data, i, n);
    if (slow_scan(st, data, i, q, last && q == n, out, table, failure) != 0) return -1;
    i = q;
    // Back to the fast path where the scanner is at a boundary.
    if (scan.ascii_fast && map_scan_at_boundary(st->scanner)) st->scanner_has_text = false;
  }
  if (last && !st->scanner_has_text && st->carry_len > 0) {
    if (count_word(st, st->carry, st->carry_len, table, failure) != 0) return -1;
    st->carry_len = 0;
  }
  return 0;
}

// The end of an input whose blocks were scanned without knowing it: the
// word and the cut character the scanner holds, or the word the fast path
// carries.
int end_of_input(ShareState *st, MapOut *out, WordTable *table, StageFailure *failure) {
  if (st->scanner_has_text) {
    static const unsigned char kNoBytes[1] = {};
    return slow_scan(st, kNoBytes, 0, 0, true, out, table, failure);
  }
  if (st->carry_len > 0) {
    if (count_word(st, st->carry, st->carry_len, table, failure) != 0) return -1;
    st->carry_len = 0;
  }
  return 0;
}

// A fresh scan of one share or input: the scanner has the text from the
// start when the fast path cannot take it.
void share_state_begin(ShareState *st, const ShareScan &scan) {
  st->scan = &scan;
  st->scanner_has_text = !scan.ascii_fast;
  map_scan_begin(&st->scanner, &scan.tables);
}

}  // namespace

int map_share(int fd, const char *name, std::uint64_t size, ByteRange share, const ShareScan &scan,
              MapBuffers *buffers, WordTable *table, MapTally *tally, StageFailure *failure) {
  if (share.from >= share.to) return 0;
  ShareState st;
  share_state_begin(&st, scan);
  MapOut out;
  out.buf = buffers->out;
  out.cap = buffers->out_cap;
  for (std::uint64_t at = share.from; at < share.to;) {
    const std::uint64_t left = share.to - at;
    const std::size_t n = left < buffers->block ? static_cast<std::size_t>(left) : buffers->block;
    if (read_exact(fd, name, buffers->in, n, at, size, failure) != 0) return -1;
    std::memset(buffers->in + n, 0, kMapWindowPad);
    at += n;
    if (scan_block(&st, buffers->in, n, at == size, &out, table, failure) != 0) return -1;
  }
  tally->words += st.words;
  tally->bytes += share.to - share.from;
  return 0;
}

int map_whole_input(int fd, const char *name, const ShareScan &scan, MapBuffers *buffers,
                    WordTable *table, MapTally *tally, StageFailure *failure) {
  ShareState st;
  share_state_begin(&st, scan);
  MapOut out;
  out.buf = buffers->out;
  out.cap = buffers->out_cap;
  std::uint64_t at = 0;
  for (;;) {
    const ssize_t n = workfiles::read_some(fd, buffers->in, buffers->block);
    if (n < 0) return read_failure(name, at, failure);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    std::memset(buffers->in + got, 0, kMapWindowPad);
    at += got;
    if (scan_block(&st, buffers->in, got, false, &out, table, failure) != 0) return -1;
  }
  if (end_of_input(&st, &out, table, failure) != 0) return -1;
  tally->words += st.words;
  tally->bytes += at;
  return 0;
}
