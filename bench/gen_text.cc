// gen_text: writes a reproducible text of about BYTES bytes for the
// benchmarks, and the counts every word of it should get once lower-cased
// ("word count" lines in byte order of the words). The same seed gives the
// same bytes. Two kinds of text:
//   (default)   a Zipf-like vocabulary of 50,000 words holding Latin-1
//               accented letters (UTF-8), one word in ten capitalised, with
//               blanks, punctuation and digits between them, twelve a line;
//   --distinct  a distinct-heavy text: random strings of ASCII letters whose
//               lengths follow a Zipf law over 5 to 24 letters, drawn from a
//               vocabulary of one string per 30 bytes of text by a Zipf law
//               over its ranks, one word in ten capitalised, separated by
//               blanks, lines of 24 to 48 words. 400 MB hold about 5.1
//               million distinct words. --vocabulary=N draws from N
//               strings instead, whatever the size: the fewer, the more
//               the words repeat.
// It prints what it made: "TEXT_FILE: B bytes, W words, D distinct words".
//
// Usage: gen_text [--distinct [--vocabulary=N]] SEED BYTES TEXT_FILE COUNTS_FILE
// Exit status: 0 on success, 2 for a bad command line, 1 when a file cannot
// be written or memory runs out.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char kProgram[] = "gen_text";
constexpr int kFailureStatus = 1;
constexpr int kUsageStatus = 2;
constexpr unsigned kFileMode = 0644;
constexpr std::size_t kOutBytes = std::size_t{1} << 16;
constexpr int kCapitalisePercent = 10;
constexpr int kPercent = 100;

// The Latin-1 text.
constexpr int kVocabulary = 50000;
constexpr double kZipfExponent = 1.05;
constexpr int kWordsPerLine = 12;

// The distinct-heavy text. The vocabulary grows with the text, so that the
// share of distinct words stays about the same at every size; 30 bytes of
// text per vocabulary string give about 5.1 million distinct words in 400 MB.
constexpr int kMinLength = 5;
constexpr int kMaxLength = 24;
constexpr double kLengthExponent = 1.0;
constexpr long long kTextBytesPerVocabularyWord = 30;
// Memory a vocabulary string takes at most: its letters, its offset, its
// count and its entry when the counts are sorted.
constexpr double kMaxBytesPerVocabularyWord =
    kMaxLength + sizeof(std::uint64_t) + sizeof(std::uint64_t) + 2 * sizeof(std::uint64_t);
constexpr int kMinWordsPerLine = 24;
constexpr int kMaxWordsPerLine = 48;
constexpr int kAlphabet = 26;
constexpr unsigned char kUpperBit = 0x20;  // cleared, it makes an ASCII letter a capital
constexpr std::size_t kKeyBytes = sizeof(std::uint64_t);
constexpr unsigned kBitsPerByte = 8;

// splitmix64: small, fast and the same everywhere for a given seed.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

// ---------------------------------------------------------------------------
// Output: one file written through a buffer with write(2), interrupted
// writes repeated and short ones continued. The first failure is kept, and
// nothing more is written after it.

struct OutFile {
  const char *name = "";
  int fd = -1;
  char buf[kOutBytes];
  std::size_t pos = 0;
  int error = 0;  // errno of the first failed step, 0 while all went well
  const char *failed_step = "";
};

// Writes the n bytes at data to fd; returns 0, or errno.
int write_full(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Creates (or empties) the file name for writing. Returns 0, or -1 with
// out->error set.
int out_open(OutFile *out, const char *name) {
  out->name = name;
  do {
    out->fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  } while (out->fd < 0 && errno == EINTR);
  if (out->fd >= 0) return 0;
  out->error = errno;
  out->failed_step = "cannot create";
  return -1;
}

void out_flush(OutFile *out) {
  if (out->error == 0 && out->pos > 0) {
    out->error = write_full(out->fd, out->buf, out->pos);
    if (out->error != 0) out->failed_step = "cannot write";
  }
  out->pos = 0;
}

void out_put(OutFile *out, std::string_view s) {
  while (!s.empty()) {
    if (out->pos == kOutBytes) out_flush(out);
    const std::size_t take = std::min(s.size(), kOutBytes - out->pos);
    std::memcpy(out->buf + out->pos, s.data(), take);
    out->pos += take;
    s.remove_prefix(take);
  }
}

// Writes out the rest and closes the file. Returns 0, or -1 with out->error set.
int out_close(OutFile *out) {
  out_flush(out);
  if (out->fd >= 0 && ::close(out->fd) != 0 && out->error == 0) {
    out->error = errno;
    out->failed_step = "cannot close";
  }
  out->fd = -1;
  return out->error == 0 ? 0 : -1;
}

void say_failure(const OutFile &out) {
  std::fprintf(stderr, "%s: %s %s: %s\n", kProgram, out.failed_step, out.name,
               std::strerror(out.error));
}

// What a text holds, as printed at the end.
struct Made {
  long long bytes = 0;
  long long words = 0;
  long long distinct = 0;
};

void put_count(OutFile *out, std::string_view word, unsigned long long n) {
  char number[sizeof " 18446744073709551615\n"];
  const int len = std::snprintf(number, sizeof number, " %llu\n", n);
  out_put(out, word);
  out_put(out, std::string_view(number, static_cast<std::size_t>(len)));
}

// ---------------------------------------------------------------------------
// The Latin-1 text.

// Lower-case letters with the upper-case form a capitalised word starts with.
struct Letter {
  const char *lower;
  const char *upper;
};
constexpr Letter kConsonants[] = {
    {"b", "B"}, {"c", "C"}, {"d", "D"}, {"f", "F"}, {"g", "G"}, {"l", "L"}, {"m", "M"}, {"n", "N"},
    {"p", "P"}, {"r", "R"}, {"s", "S"}, {"t", "T"}, {"v", "V"}, {"ñ", "Ñ"}, {"ç", "Ç"}, {"z", "Z"}};
constexpr Letter kVowels[] = {{"a", "A"}, {"e", "E"}, {"i", "I"}, {"o", "O"},
                              {"u", "U"}, {"é", "É"}, {"à", "À"}, {"ü", "Ü"},
                              {"ö", "Ö"}, {"ø", "Ø"}, {"å", "Å"}, {"í", "Í"}};
constexpr const char *kSeparators[] = {" ", " ", " ", ", ", ". ", "; ", " - ", " (1) "};

struct Word {
  std::string lower;
  std::string capitalised;
};

Word make_word(Rng &rng) {
  Word w;
  const int syllables = 1 + rng.below(4);
  for (int s = 0; s < syllables; ++s) {
    const bool vowel_first = rng.below(3) == 0;
    const Letter &c = kConsonants[rng.below(std::size(kConsonants))];
    const Letter &v = kVowels[rng.below(std::size(kVowels))];
    const Letter &a = vowel_first ? v : c;
    const Letter &b = vowel_first ? c : v;
    w.lower += std::string(a.lower) + b.lower;
    w.capitalised += (s == 0 ? std::string(a.upper) : std::string(a.lower)) + b.lower;
  }
  return w;
}

void write_latin1_text(Rng &rng, long long bytes, OutFile *text, OutFile *counts_file, Made *made) {
  std::vector<Word> vocabulary;
  std::set<std::string> seen;
  while (static_cast<int>(vocabulary.size()) < kVocabulary) {
    Word w = make_word(rng);
    if (seen.insert(w.lower).second) vocabulary.push_back(std::move(w));
  }
  std::vector<double> cdf(kVocabulary);
  double sum = 0;
  for (int i = 0; i < kVocabulary; ++i) {
    sum += 1.0 / std::pow(i + 1, kZipfExponent);
    cdf[i] = sum;
  }
  std::map<std::string, long long> counts;
  long long written = 0;
  int in_line = 0;
  while (written < bytes) {
    const double u = rng.uniform() * sum;
    const int k = static_cast<int>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    const Word &w = vocabulary[std::min(k, kVocabulary - 1)];
    const std::string &form = rng.below(kPercent) < kCapitalisePercent ? w.capitalised : w.lower;
    ++counts[w.lower];
    ++made->words;
    const char *sep =
        ++in_line == kWordsPerLine ? "\n" : kSeparators[rng.below(std::size(kSeparators))];
    if (in_line == kWordsPerLine) in_line = 0;
    out_put(text, form);
    out_put(text, sep);
    written += static_cast<long long>(form.size() + std::char_traits<char>::length(sep));
  }
  out_put(text, "\n");
  made->bytes = written + 1;
  made->distinct = static_cast<long long>(counts.size());
  for (const auto &[word, n] : counts)
    put_count(counts_file, word, static_cast<unsigned long long>(n));
}

// ---------------------------------------------------------------------------
// The distinct-heavy text.

// Strings of lower-case letters, each at letters[offset[i] .. offset[i + 1]).
struct Vocabulary {
  std::vector<char> letters;
  std::vector<std::uint64_t> offset;
  std::size_t size() const { return offset.size() - 1; }
  std::string_view word(std::size_t i) const {
    return {letters.data() + offset[i], static_cast<std::size_t>(offset[i + 1] - offset[i])};
  }
};

// n random strings, their lengths by a Zipf law over kMinLength..kMaxLength
// (the shortest the most frequent). Two of them may be the same string.
Vocabulary make_vocabulary(Rng &rng, std::size_t n) {
  constexpr int kLengths = kMaxLength - kMinLength + 1;
  double cdf[kLengths];
  double sum = 0;
  for (int k = 0; k < kLengths; ++k) {
    sum += 1.0 / std::pow(k + 1, kLengthExponent);
    cdf[k] = sum;
  }
  double mean_length = 0;
  for (int k = 0; k < kLengths; ++k) {
    mean_length += (kMinLength + k) * (cdf[k] - (k > 0 ? cdf[k - 1] : 0)) / sum;
  }
  Vocabulary v;
  v.offset.reserve(n + 1);
  v.offset.push_back(0);
  v.letters.reserve(static_cast<std::size_t>(static_cast<double>(n) * (mean_length + 1)));
  for (std::size_t i = 0; i < n; ++i) {
    const double u = rng.uniform() * sum;
    const int k = static_cast<int>(std::lower_bound(cdf, cdf + kLengths, u) - cdf);
    const int len = kMinLength + std::min(k, kLengths - 1);
    for (int c = 0; c < len; ++c) {
      v.letters.push_back(static_cast<char>('a' + rng.below(kAlphabet)));
    }
    v.offset.push_back(v.letters.size());
  }
  return v;
}

// The first eight bytes of a word, zero-padded, as a number that orders
// words as their bytes do.
std::uint64_t order_key(std::string_view w) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    key = key << kBitsPerByte | (i < w.size() ? static_cast<unsigned char>(w[i]) : 0u);
  }
  return key;
}

// Writes the counts of the vocabulary's strings that occurred (hits, by
// index), in byte order, a string that the vocabulary holds twice once.
// Returns the number of distinct words.
long long write_distinct_counts(const Vocabulary &v, const std::vector<std::uint64_t> &hits,
                                OutFile *counts_file) {
  struct Entry {
    std::uint64_t key;
    std::size_t index;
  };
  std::vector<Entry> order;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (hits[i] != 0) order.push_back({order_key(v.word(i)), i});
  }
  std::sort(order.begin(), order.end(), [&v](const Entry &a, const Entry &b) {
    if (a.key != b.key) return a.key < b.key;
    return v.word(a.index) < v.word(b.index);
  });
  long long distinct = 0;
  for (std::size_t i = 0; i < order.size();) {
    const std::string_view w = v.word(order[i].index);
    std::uint64_t n = 0;
    for (; i < order.size() && v.word(order[i].index) == w; ++i) n += hits[order[i].index];
    put_count(counts_file, w, n);
    ++distinct;
  }
  return distinct;
}

// The number of vocabulary strings for a text of bytes bytes: asked for
// (strings > 0), or one per kTextBytesPerVocabularyWord bytes.
std::size_t vocabulary_size(long long bytes, unsigned long long strings) {
  if (strings > 0) return static_cast<std::size_t>(strings);
  return static_cast<std::size_t>(std::max(1LL, bytes / kTextBytesPerVocabularyWord));
}

// Whether the memory of the machine can hold a vocabulary of n strings,
// with its counts and their order.
bool vocabulary_fits(std::size_t n) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_bytes = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0) return true;  // unknown: let the allocation tell
  return static_cast<double>(n) * kMaxBytesPerVocabularyWord <=
         static_cast<double>(pages) * static_cast<double>(page_bytes);
}

// The distinct-heavy text of bytes bytes over a vocabulary of n strings.
void write_distinct_text(Rng &rng, long long bytes, std::size_t n, OutFile *text,
                         OutFile *counts_file, Made *made) {
  const Vocabulary v = make_vocabulary(rng, n);
  std::vector<std::uint64_t> hits(n);
  // Rank r (from 1) comes with a probability of about 1 / (r ln(n + 1)):
  // floor((n + 1)^u) for a uniform u in [0, 1).
  const double log_ranks = std::log(static_cast<double>(n) + 1);
  char word[kMaxLength];
  long long written = 0;
  int line_left = 0;
  while (written < bytes) {
    if (line_left == 0) {
      line_left = kMinWordsPerLine + rng.below(kMaxWordsPerLine - kMinWordsPerLine + 1);
    }
    const auto rank = static_cast<std::size_t>(std::exp(rng.uniform() * log_ranks));
    const std::size_t i = std::min(std::max<std::size_t>(rank, 1), n) - 1;
    const std::string_view w = v.word(i);
    std::memcpy(word, w.data(), w.size());
    if (rng.below(kPercent) < kCapitalisePercent) {
      word[0] = static_cast<char>(static_cast<unsigned char>(word[0]) & ~kUpperBit);
    }
    ++hits[i];
    ++made->words;
    written += static_cast<long long>(w.size()) + 1;
    // The last word ends its line, however short the line is.
    const bool line_ends = --line_left == 0 || written >= bytes;
    out_put(text, std::string_view(word, w.size()));
    out_put(text, line_ends ? "\n" : " ");
  }
  made->bytes = written;
  made->distinct = write_distinct_counts(v, hits, counts_file);
}

// ---------------------------------------------------------------------------
// The command line.

void usage(const char *problem) {
  std::fprintf(stderr,
               "%s: %s\nUsage: %s [--distinct [--vocabulary=N]] SEED BYTES TEXT_FILE "
               "COUNTS_FILE\n",
               kProgram, problem, kProgram);
}

// A number of decimal digits alone, that fits a long long.
bool parse_number(const char *s, unsigned long long max, unsigned long long *out) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  constexpr std::string_view kVocabularyOption = "--vocabulary=";
  bool distinct = false;
  unsigned long long strings = 0;  // 0: one per kTextBytesPerVocabularyWord bytes
  int first = 1;
  // Options come first; a first argument of one dash is none either.
  if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '-') {
    const std::string problem = std::string("unknown option '") + argv[1] + "'";
    usage(problem.c_str());
    return kUsageStatus;
  }
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--distinct") {
      distinct = true;
    } else if (arg.substr(0, kVocabularyOption.size()) == kVocabularyOption) {
      const char *const value = argv[first] + kVocabularyOption.size();
      if (!parse_number(value, SIZE_MAX, &strings) || strings == 0) {
        const std::string problem =
            std::string("--vocabulary takes a number of strings, not '") + value + "'";
        usage(problem.c_str());
        return kUsageStatus;
      }
    } else {
      const std::string problem = std::string("unknown option '") + argv[first] + "'";
      usage(problem.c_str());
      return kUsageStatus;
    }
  }
  if (strings > 0 && !distinct) {
    usage("--vocabulary is the vocabulary of the distinct-heavy text: give --distinct too");
    return kUsageStatus;
  }
  if (argc - first != 4) {
    usage("expected SEED, BYTES, TEXT_FILE and COUNTS_FILE");
    return kUsageStatus;
  }
  unsigned long long seed = 0;
  unsigned long long bytes = 0;
  if (!parse_number(argv[first], UINT64_MAX, &seed)) {
    const std::string problem = std::string("SEED must be a number, not '") + argv[first] + "'";
    usage(problem.c_str());
    return kUsageStatus;
  }
  if (!parse_number(argv[first + 1], LLONG_MAX, &bytes)) {
    const std::string problem =
        std::string("BYTES must be a number of bytes, not '") + argv[first + 1] + "'";
    usage(problem.c_str());
    return kUsageStatus;
  }
  const std::size_t vocabulary = vocabulary_size(static_cast<long long>(bytes), strings);
  if (distinct && !vocabulary_fits(vocabulary)) {
    std::fprintf(stderr,
                 "%s: a distinct-heavy text of %llu bytes needs more memory than there is\n",
                 kProgram, bytes);
    return kFailureStatus;
  }
  static OutFile text;
  static OutFile counts_file;
  if (out_open(&text, argv[first + 2]) != 0 || out_open(&counts_file, argv[first + 3]) != 0) {
    say_failure(text.error != 0 ? text : counts_file);
    return kFailureStatus;
  }
  Rng rng{seed};
  Made made;
  try {
    if (distinct) {
      write_distinct_text(rng, static_cast<long long>(bytes), vocabulary, &text, &counts_file,
                          &made);
    } else {
      write_latin1_text(rng, static_cast<long long>(bytes), &text, &counts_file, &made);
    }
  } catch (const std::exception &) {  // std::bad_alloc, or a vocabulary past a vector's size
    std::fprintf(stderr, "%s: out of memory making the text: %s\n", kProgram,
                 std::strerror(ENOMEM));
    return kFailureStatus;
  }
  const int text_rc = out_close(&text);
  const int counts_rc = out_close(&counts_file);
  if (text_rc != 0 || counts_rc != 0) {
    say_failure(text_rc != 0 ? text : counts_file);
    return kFailureStatus;
  }
  if (std::printf("%s: %lld bytes, %lld words, %lld distinct words\n", argv[first + 2], made.bytes,
                  made.words, made.distinct) < 0 ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgram, std::strerror(errno));
    return kFailureStatus;
  }
  return 0;
}
