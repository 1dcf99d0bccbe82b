// Writes a reproducible text of about N bytes with a Zipf-like vocabulary of
// words holding Latin-1 accented letters (UTF-8), some capitalised, and the
// counts every word should get once lower-cased ("word count" lines).
//
// Usage: gen_text SEED BYTES TEXT_FILE COUNTS_FILE

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kVocabulary = 50000;
constexpr double kZipfExponent = 1.05;
constexpr int kWordsPerLine = 12;
constexpr int kCapitalisePercent = 10;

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

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SEED BYTES TEXT_FILE COUNTS_FILE\n", argv[0]);
    return 2;
  }
  Rng rng{std::strtoull(argv[1], nullptr, 10)};
  const long long bytes = std::strtoll(argv[2], nullptr, 10);
  FILE *text = std::fopen(argv[3], "w");
  FILE *counts_file = std::fopen(argv[4], "w");
  if (text == nullptr || counts_file == nullptr) {
    std::perror("gen_text");
    return 1;
  }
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
    const std::string &form = rng.below(100) < kCapitalisePercent ? w.capitalised : w.lower;
    ++counts[w.lower];
    const char *sep =
        ++in_line == kWordsPerLine ? "\n" : kSeparators[rng.below(std::size(kSeparators))];
    if (in_line == kWordsPerLine) in_line = 0;
    std::fputs(form.c_str(), text);
    std::fputs(sep, text);
    written += static_cast<long long>(form.size() + std::char_traits<char>::length(sep));
  }
  std::fputs("\n", text);
  for (const auto &[word, n] : counts) std::fprintf(counts_file, "%s %lld\n", word.c_str(), n);
  return std::fclose(text) == 0 && std::fclose(counts_file) == 0 ? 0 : 1;
}
