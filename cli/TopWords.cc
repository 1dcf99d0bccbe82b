// The listings of VerbamillChain and VerbamillMPI: result-file reading, the
// rank order and its bounded heap, the table, TSV, CSV and JSON renderings,
// and the ranking of a whole result file.

#include "TopWords.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "Collate.h"
#include "Errors.h"
#include "FileIo.h"
#include "WordTable.h"
#include "WorkFiles.h"

namespace {

constexpr int kBarWidth = 40;
constexpr const char *kBlock = "\u2588";  // full block
constexpr const char *kAsciiBlock = "#";
constexpr const char *kBold = "\033[1m";
constexpr int kRankWidth = 4;      // "rank"
constexpr int kMinWordWidth = 4;   // "word"
constexpr int kMinCountWidth = 5;  // "count"
constexpr double kPercent = 100.0;
constexpr int kShareDecimals = 2;
constexpr std::size_t kReadBytes = 64 * 1024;
// A whole-result listing goes to its sink in pieces of about this size.
constexpr std::size_t kListingPieceBytes = 64 * 1024;

constexpr const char *kFormatNames[] = {"table", "tsv", "csv", "json"};
static_assert(std::size(kFormatNames) == std::size(kListingFormats));

constexpr const char *kCsvEnd = "\r\n";
constexpr const char *kCsvSpecials = ",\"\r\n";
constexpr const char *kReplacement = "\xEF\xBF\xBD";     // U+FFFD in UTF-8
constexpr const char *kAsciiCodeset = "ANSI_X3.4-1968";  // glibc's C locale

// UTF-8 lead bytes and the code point limits of each sequence length.
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationBits = 0x80;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

// Appends printf-style text to *out, however long it is.
__attribute__((format(printf, 2, 3))) void append_format(std::string *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const std::size_t old = out->size();
    out->resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out->data() + old, static_cast<std::size_t>(n) + 1, fmt, again);
    out->resize(old + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// Columns the word takes on a terminal under the current locale: each
// character its wcwidth, each byte the locale cannot decode (and each
// character wcwidth calls unprintable) one column.
int display_width(const std::string &word) {
  std::mbstate_t state{};
  int width = 0;
  std::size_t i = 0;
  while (i < word.size()) {
    wchar_t wc = 0;
    std::size_t len = std::mbrtowc(&wc, word.data() + i, word.size() - i, &state);
    if (len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2)) {
      ++width;
      ++i;
      state = std::mbstate_t{};
      continue;
    }
    if (len == 0) len = 1;  // an embedded NUL byte
    const int w = ::wcwidth(wc);
    width += w < 0 ? 1 : w;
    i += len;
  }
  return width;
}

// Blocks of the bar of a word counted count when the largest count is max:
// count * kBarWidth / max rounded half up, at least 1 for a listed word, 0
// when max is not positive. The quotient is found by long division, one
// column at a time, so that no product overflows whatever the counts.
long long bar_length(long long count, long long max) {
  if (max <= 0) return 0;
  if (count <= 0) return 1;
  const unsigned long long m = static_cast<unsigned long long>(max);
  const unsigned long long c = static_cast<unsigned long long>(std::min(count, max));
  unsigned long long rest = m / 2;  // rounds half up
  long long len = 0;
  for (int column = 0; column < kBarWidth; ++column) {
    rest += c;  // rest < m and c <= m: no overflow
    if (rest >= m) {
      rest -= m;
      ++len;
    }
  }
  return std::max(1LL, len);
}

// Share of total that count is, as a percentage (0 when total is not
// positive).
double share_of(long long count, long long total) {
  return total > 0 ? kPercent * static_cast<double>(count) / static_cast<double>(total) : 0.0;
}

// The share as the machine formats write it: two decimals and a '.',
// whatever the locale ("8.76").
std::string share_text(long long count, long long total) {
  char buf[64];  // a double's fixed notation with two decimals fits 320 chars
  const auto r = std::to_chars(buf, buf + sizeof buf, share_of(count, total),
                               std::chars_format::fixed, kShareDecimals);
  if (r.ec != std::errc()) return "0.00";
  return std::string(buf, r.ptr);
}

// Length of the valid UTF-8 sequence at s[0 .. left), or 0 when the bytes
// there are not one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short).
std::size_t utf8_sequence(const unsigned char *s, std::size_t left) {
  static constexpr struct {
    unsigned char mask, lead;
    std::size_t len;
    char32_t min;
  } kForms[] = {
      {0x80, 0x00, 1, 0x0},
      {0xE0, 0xC0, 2, 0x80},
      {0xF0, 0xE0, 3, 0x800},
      {0xF8, 0xF0, 4, 0x10000},
  };
  for (const auto &f : kForms) {
    if ((s[0] & f.mask) != f.lead) continue;
    if (left < f.len) return 0;
    char32_t cp = s[0] & static_cast<unsigned char>(~f.mask);
    for (std::size_t k = 1; k < f.len; ++k) {
      if ((s[k] & kContinuationMask) != kContinuationBits) return 0;
      cp = (cp << 6) | (s[k] & static_cast<unsigned char>(~kContinuationMask));
    }
    if (cp < f.min || cp > kMaxCodePoint || (cp >= kSurrogateFirst && cp <= kSurrogateLast)) {
      return 0;
    }
    return f.len;
  }
  return 0;
}

bool valid_utf8(const std::string &text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence(s + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends code point cp in UTF-8 (U+FFFD for a value that is none).
void append_utf8(std::string *out, char32_t cp) {
  if (cp > kMaxCodePoint || (cp >= kSurrogateFirst && cp <= kSurrogateLast)) {
    *out += kReplacement;
  } else if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True when the current locale's character set is neither UTF-8 nor ASCII,
// so that its own decoding says what a word's bytes are.
bool locale_has_own_charset() {
  const char *const codeset = nl_langinfo(CODESET);
  return std::strcmp(codeset, "UTF-8") != 0 && std::strcmp(codeset, kAsciiCodeset) != 0;
}

// word decoded with the locale's character set into UTF-8 (wchar_t holds
// ISO 10646 code points with glibc).
std::string decode_with_locale(const std::string &word) {
  std::string out;
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < word.size()) {
    wchar_t wc = 0;
    std::size_t len = std::mbrtowc(&wc, word.data() + i, word.size() - i, &state);
    if (len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2)) {
      out += kReplacement;
      ++i;
      state = std::mbstate_t{};
      continue;
    }
    if (len == 0) len = 1;  // an embedded NUL byte
    append_utf8(&out, static_cast<char32_t>(wc));
    i += len;
  }
  return out;
}

// word with its valid UTF-8 sequences kept and every other byte as U+FFFD.
std::string repair_utf8(const std::string &word) {
  std::string out;
  const auto *s = reinterpret_cast<const unsigned char *>(word.data());
  std::size_t i = 0;
  while (i < word.size()) {
    const std::size_t n = utf8_sequence(s + i, word.size() - i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(word, i, n);
      i += n;
    }
  }
  return out;
}

// A TSV field: backslash, tab, LF and CR escaped.
std::string tsv_field(const std::string &word) {
  std::string out;
  for (const char ch : word) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// A CSV field (RFC 4180): quoted, with doubled quotes, when it holds a
// comma, a double quote, CR or LF.
std::string csv_field(const std::string &word) {
  if (word.find_first_of(kCsvSpecials) == std::string::npos) return word;
  std::string out = "\"";
  for (const char ch : word) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// The first line of a machine format's listing, and its last bytes.
std::string listing_head(ListingFormat format) {
  switch (format) {
    case ListingFormat::kTsv:
      return "rank\tword\tcount\tshare\n";
    case ListingFormat::kCsv:
      return std::string("rank,word,count,share") + kCsvEnd;
    case ListingFormat::kJson:
      return "[";
    case ListingFormat::kTable:
      break;
  }
  return "";
}

std::string listing_tail(ListingFormat format) {
  return format == ListingFormat::kJson ? "]\n" : "";
}

// Appends the row of the word of len bytes at word, of rank rank and counted
// count times in a text of total words, in a machine format.
void append_row(std::string *out, ListingFormat format, long long rank, const char *word,
                std::size_t len, long long count, long long total) {
  const std::string w(word, len);
  switch (format) {
    case ListingFormat::kTsv:
      append_format(out, "%lld\t", rank);
      *out += tsv_field(w);
      append_format(out, "\t%lld\t", count);
      *out += share_text(count, total);
      *out += '\n';
      return;
    case ListingFormat::kCsv:
      append_format(out, "%lld,", rank);
      *out += csv_field(w);
      append_format(out, ",%lld,", count);
      *out += share_text(count, total);
      *out += kCsvEnd;
      return;
    case ListingFormat::kJson: {
      // The number written is the one the other formats show, read back
      // without the locale.
      const std::string text = share_text(count, total);
      double share = 0.0;
      if (std::from_chars(text.data(), text.data() + text.size(), share).ec != std::errc()) {
        share = 0.0;
      }
      // ordered_json keeps the keys in the order they are set.
      const nlohmann::ordered_json row = {
          {"rank", rank}, {"word", word_to_utf8(w)}, {"count", count}, {"share", share}};
      if (rank > 1) *out += ',';
      // word_to_utf8 already gives valid UTF-8; replace is the safety net.
      *out += row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return;
    }
    case ListingFormat::kTable:
      return;
  }
}

// The rows of top in a machine format, between its head and its tail.
std::string render_rows(const std::vector<WordCount> &top, ListingFormat format, long long total) {
  std::string out = listing_head(format);
  long long rank = 0;
  for (const WordCount &w : top) {
    append_row(&out, format, ++rank, w.word.data(), w.word.size(), w.count, total);
  }
  return out + listing_tail(format);
}

// A line of a result file being ranked: its count, and where its word
// stands in the mapped file (kLineShift bits of its length under its
// offset).
struct RankedLine {
  long long count;
  std::uint64_t place;
};
constexpr unsigned kLineShift = 16;
constexpr std::uint64_t kMaxRankedWord = (std::uint64_t{1} << kLineShift) - 1;
constexpr std::uint64_t kMaxRankedOffset = std::uint64_t{1} << (64 - kLineShift);
constexpr std::size_t kCountTextBytes = 64;

// The count of a result line, read like strtoll from the len bytes at p
// (the text after the line's last space).
long long count_of(const char *p, std::size_t len) {
  char text[kCountTextBytes];
  const std::size_t n = std::min(len, sizeof text - 1);
  std::memcpy(text, p, n);
  text[n] = '\0';
  return std::strtoll(text, nullptr, 10);
}

// A result file mapped into memory for reading, unmapped at the end.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char *>(data_), size_);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  // Maps the regular file open on fd. Returns 0, or -1 with errno set
  // (EINVAL for anything but a regular file).
  int map(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    if (st.st_size <= 0) return 0;
    size_ = static_cast<std::size_t>(st.st_size);
    void *const p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return -1;
    }
    data_ = static_cast<const char *>(p);
    return 0;
  }
  const char *data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char *data_ = nullptr;
  std::size_t size_ = 0;
};

// The lines of the mapped result in file order, as read_result_fd takes
// them (a line without a space, or with nothing before it, is none).
// Returns their number, or -1 with *why set.
long long index_lines(const MappedFile &file, std::unique_ptr<RankedLine[]> *lines,
                      std::string *why) {
  const char *const begin = file.data();
  const char *const end = begin + file.size();
  std::size_t most = 0;
  for (const char *p = begin; p < end; ++most) {
    const void *const nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    p = nl != nullptr ? static_cast<const char *>(nl) + 1 : end;
  }
  lines->reset(new (std::nothrow) RankedLine[most > 0 ? most : 1]);
  if (!*lines) {
    *why = "out of memory for ranking the " + std::to_string(most) + " words of the result";
    return -1;
  }
  long long n = 0;
  for (const char *p = begin; p < end;) {
    const void *const found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char *const nl = found != nullptr ? static_cast<const char *>(found) : end;
    const void *const space = ::memrchr(p, ' ', static_cast<std::size_t>(nl - p));
    if (space != nullptr && space != p) {
      const char *const sp = static_cast<const char *>(space);
      const auto offset = static_cast<std::uint64_t>(p - begin);
      const auto len = static_cast<std::uint64_t>(sp - p);
      if (len > kMaxRankedWord || offset >= kMaxRankedOffset) {
        *why = "a word of the result is too long to be ranked (" + std::to_string(len) + " bytes)";
        return -1;
      }
      (*lines)[n++] = {count_of(sp + 1, static_cast<std::size_t>(nl - sp - 1)),
                       offset << kLineShift | len};
    }
    p = nl < end ? nl + 1 : end;
  }
  return n;
}

// Orders the lines by count descending, equal counts by collates_before.
// A result holds the words of each reducer in collation order, one
// reducer after another: sorted by count, stably, each stretch of equal
// counts is a few ascending runs, merged pairwise. Returns 0, or -1 with
// *why set (no memory for the runs' bounds).
int rank_lines(const char *base, RankedLine *lines, std::size_t n, std::string *why) {
  std::stable_sort(lines, lines + n,
                   [](const RankedLine &a, const RankedLine &b) { return a.count > b.count; });
  const auto before = [base](const RankedLine &a, const RankedLine &b) {
    return collates_before(base + (a.place >> kLineShift), a.place & kMaxRankedWord,
                           base + (b.place >> kLineShift), b.place & kMaxRankedWord);
  };
  std::vector<std::size_t> bounds;
  try {
    for (std::size_t from = 0; from < n;) {
      std::size_t to = from + 1;
      while (to < n && lines[to].count == lines[from].count) ++to;
      // The ascending runs of [from, to), then merges of neighbours.
      bounds.clear();
      bounds.push_back(from);
      for (std::size_t i = from + 1; i < to; ++i) {
        if (before(lines[i], lines[i - 1])) bounds.push_back(i);
      }
      bounds.push_back(to);
      while (bounds.size() > 2) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k + 2 < bounds.size(); k += 2) {
          std::inplace_merge(lines + bounds[k], lines + bounds[k + 1], lines + bounds[k + 2],
                             before);
          bounds[kept++] = bounds[k];
        }
        if (bounds.size() % 2 == 0) bounds[kept++] = bounds[bounds.size() - 2];
        bounds[kept++] = bounds.back();
        bounds.resize(kept);
      }
      from = to;
    }
  } catch (const std::bad_alloc &) {
    *why = "out of memory for ranking the " + std::to_string(n) + " words of the result";
    return -1;
  }
  return 0;
}

}  // namespace

const char *listing_format_name(ListingFormat format) {
  return kFormatNames[static_cast<int>(format)];
}

bool parse_listing_format(const char *text, ListingFormat *out) {
  if (text == nullptr) return false;
  for (const ListingFormat f : kListingFormats) {
    if (std::strcmp(text, listing_format_name(f)) == 0) {
      *out = f;
      return true;
    }
  }
  return false;
}

int read_result_fd(int fd, std::vector<WordCount> *words) {
  std::vector<char> block(kReadBytes);
  std::string line;
  const auto take_line = [&] {
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos && space != 0) {
      words->push_back(
          {line.substr(0, space), std::strtoll(line.c_str() + space + 1, nullptr, 10)});
    }
    line.clear();
  };
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    const char *p = block.data();
    const char *const end = p + n;
    while (p < end) {
      const char *const nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) {
        line.append(p, end);
        break;
      }
      line.append(p, nl);
      take_line();
      p = nl + 1;
    }
  }
  if (!line.empty()) take_line();
  return 0;
}

int read_result_file(const char *path, std::vector<WordCount> *words) {
  int fd;
  do {
    fd = workfiles::open_path(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int rc = read_result_fd(fd, words);
  const int saved = errno;
  workfiles::close_fd(fd);
  errno = saved;
  return rc;
}

bool collates_before(const char *word, std::size_t wlen, const char *other, std::size_t olen) {
  constexpr std::size_t kBytes = wordtable::kMaxWordBytes + 1;
  if (wlen < kBytes && olen < kBytes) {
    char a[kBytes];
    char b[kBytes];
    std::memcpy(a, word, wlen);
    a[wlen] = '\0';
    std::memcpy(b, other, olen);
    b[olen] = '\0';
    return line_order(a, b) < 0;
  }
  return line_order(std::string(word, wlen).c_str(), std::string(other, olen).c_str()) < 0;
}

bool ranks_before(const WordCount &a, const WordCount &b) {
  if (a.count != b.count) return a.count > b.count;
  return collates_before(a.word.data(), a.word.size(), b.word.data(), b.word.size());
}

long long total_count(const std::vector<WordCount> &words) {
  long long total = 0;
  for (const WordCount &w : words) {
    if (__builtin_add_overflow(total, w.count, &total)) return LLONG_MAX;
  }
  return total;
}

std::vector<WordCount> top_words(const std::vector<WordCount> &words, int n) {
  if (n <= 0) return {};
  std::vector<WordCount> ranked(words);
  std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
  if (ranked.size() > static_cast<std::size_t>(n)) ranked.resize(static_cast<std::size_t>(n));
  return ranked;
}

int top_heap_add(TopHeap *top, const char *word, std::size_t len, long long count) {
  std::vector<WordCount> &heap = top->heap;
  if (top->limit == 0) return 0;
  const bool full = heap.size() >= top->limit;
  if (full) {
    // Most words rank after the last one kept: told by their count alone.
    const WordCount &last = heap.front();
    if (count < last.count) return 0;
    if (count == last.count && !collates_before(word, len, last.word.data(), last.word.size())) {
      return 0;
    }
  }
  try {
    WordCount w{std::string(word, len), count};
    if (full) {
      std::pop_heap(heap.begin(), heap.end(), ranks_before);
      heap.back() = std::move(w);
    } else {
      heap.push_back(std::move(w));
    }
    std::push_heap(heap.begin(), heap.end(), ranks_before);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

int top_heap_merge(TopHeap *into, TopHeap *from) {
  int rc = 0;
  for (const WordCount &w : from->heap) {
    if (top_heap_add(into, w.word.data(), w.word.size(), w.count) != 0) rc = -1;
  }
  from->heap.clear();
  from->heap.shrink_to_fit();
  return rc;
}

std::vector<WordCount> top_heap_ranked(TopHeap *top) {
  std::sort_heap(top->heap.begin(), top->heap.end(), ranks_before);
  return std::move(top->heap);
}

std::string render_top(const std::vector<WordCount> &top, long long total, bool color, bool utf8) {
  const char *const bold = color ? kBold : "";
  const char *const bar_color = color ? COLOR_GREEN : "";
  const char *const reset = color ? COLOR_RESET : "";
  int word_width = kMinWordWidth;
  int count_width = kMinCountWidth;
  long long max_count = 0;
  for (const WordCount &w : top) {
    word_width = std::max(word_width, display_width(w.word));
    count_width = std::max(count_width, std::snprintf(nullptr, 0, "%lld", w.count));
    max_count = std::max(max_count, w.count);
  }

  std::string out;
  append_format(&out, "%s%*s  %-*s  %*s  %7s%s\n", bold, kRankWidth, "rank", word_width, "word",
                count_width, "count", "share", reset);
  int rank = 0;
  for (const WordCount &w : top) {
    append_format(&out, "%*d  ", kRankWidth, ++rank);
    out += w.word;
    out.append(static_cast<std::size_t>(word_width - display_width(w.word)), ' ');
    append_format(&out, "  %*lld  %6.2f%%  ", count_width, w.count, share_of(w.count, total));
    out += bar_color;
    const long long len = bar_length(w.count, max_count);
    for (long long i = 0; i < len; ++i) out += utf8 ? kBlock : kAsciiBlock;
    out += reset;
    out += '\n';
  }
  return out;
}

std::string render_ranked(const std::vector<WordCount> &top, int n, const ListingCounts &counts,
                          const std::string &result_label, const ListingStyle &style) {
  if (style.format != ListingFormat::kTable) return render_rows(top, style.format, counts.total);
  std::string out = style.separated ? "\n" : "";
  append_format(&out, "Top %d of %lld words (%lld distinct", n, counts.total, counts.distinct);
  if (counts.kept >= 0) append_format(&out, ", %lld after filters", counts.kept);
  out += ") in ";
  out += result_label;
  out += ":\n";
  return out + render_top(top, counts.total, style.color, style.utf8);
}

std::string render_listing(const std::vector<WordCount> &words, int n, long long total,
                           const std::string &result_label, const ListingStyle &style) {
  ListingCounts counts;
  counts.total = total;
  counts.distinct = static_cast<long long>(words.size());
  return render_ranked(top_words(words, n), n, counts, result_label, style);
}

WholeListing write_result_listing(int fd, const ListingCounts &counts, ListingFormat format,
                                  ListingSink sink, void *ctx, std::string *why) {
  MappedFile file;
  if (file.map(fd) != 0) {
    *why = std::string("cannot read the result for the listing: ") + std::strerror(errno);
    return WholeListing::kNoResult;
  }
  std::unique_ptr<RankedLine[]> lines;
  const long long n = index_lines(file, &lines, why);
  if (n < 0 || rank_lines(file.data(), lines.get(), static_cast<std::size_t>(n), why) != 0) {
    return WholeListing::kNoResult;
  }
  try {
    std::string piece = listing_head(format);
    for (long long i = 0; i < n; ++i) {
      const RankedLine &l = lines[i];
      append_row(&piece, format, i + 1, file.data() + (l.place >> kLineShift),
                 static_cast<std::size_t>(l.place & kMaxRankedWord), l.count, counts.total);
      if (piece.size() >= kListingPieceBytes) {
        if (sink(ctx, piece) != 0) return WholeListing::kStopped;
        piece.clear();
      }
    }
    piece += listing_tail(format);
    if (sink(ctx, piece) != 0) return WholeListing::kStopped;
  } catch (const std::bad_alloc &) {
    *why = "out of memory for the listing";
    return WholeListing::kNoResult;
  }
  return WholeListing::kWritten;
}

std::string word_to_utf8(const std::string &word) {
  if (valid_utf8(word)) return word;
  return locale_has_own_charset() ? decode_with_locale(word) : repair_utf8(word);
}
