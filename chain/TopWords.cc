// The --top table of VerbamillChain.

#include "TopWords.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>

#include "Errors.h"

namespace {

// Turns a file of word counts into a ranked text table with bars. read_result_file appends the
// parsed lines to a vector, top_words ranks a copy of such a vector, and render_top lays out the
// ranked rows, measuring columns with display_width. render_top needs its rows sorted by
// descending count, since it scales the bars to the first one.
constexpr int kBarWidth = 40;
constexpr const char *kBlock = "\u2588";  // full block
constexpr const char *kAsciiBlock = "#";

// Columns the word takes on a terminal (its bytes when the locale cannot
// tell).
int display_width(const std::string &word) {
  // One element more than the bytes, so the terminating null fits even when each byte becomes one
  // wide character.
  std::vector<wchar_t> wide(word.size() + 1);
  const std::size_t n = std::mbstowcs(wide.data(), word.c_str(), wide.size());
  if (n == static_cast<std::size_t>(-1)) return static_cast<int>(word.size());
  const int w = ::wcswidth(wide.data(), n);
  // wcswidth gives -1 for a nonprintable character; the number of decoded characters then stands
  // in.
  return w < 0 ? static_cast<int>(n) : w;
}

}  // namespace

int read_result_file(const char *path, std::vector<WordCount> *words) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the last space keeps spaces inside a word: "a b 3" gives "a b" and 3.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0) continue;
    words->push_back({line.substr(0, space),
                      std::strtoll(line.c_str() + space + 1, nullptr, 10)});
  }
  return 0;
}

std::vector<WordCount> top_words(const std::vector<WordCount> &words, int n) {
  std::vector<WordCount> ranked(words);
  // A stable sort keeps ties in input order: a 2, b 5, c 2 becomes b, a, c.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const WordCount &a, const WordCount &b) { return a.count > b.count; });
  if (ranked.size() > static_cast<std::size_t>(n)) ranked.resize(static_cast<std::size_t>(n));
  return ranked;
}

std::string render_top(const std::vector<WordCount> &top, long long total,
                       bool color, bool utf8) {
  const char *const bold = color ? "\033[1m" : "";
  const char *const bar_color = color ? COLOR_GREEN : "";
  const char *const reset = color ? COLOR_RESET : "";
  int word_width = 4;  // "word"
  int count_width = 5;  // "count"
  for (const WordCount &w : top) {
    word_width = std::max(word_width, display_width(w.word));
    // With a null buffer and size 0, snprintf only returns the length needed: 4 for 6246, so the
    // width stays 5.
    count_width = std::max(count_width, std::snprintf(nullptr, 0, "%lld", w.count));
  }
  const long long max_count = top.empty() ? 0 : top.front().count;

  std::string out;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s%4s  %-*s  %*s  %7s%s\n", bold, "rank", word_width,
                "word", count_width, "count", "share", reset);
  out += buf;
  int rank = 0;
  for (const WordCount &w : top) {
    ++rank;
    const double share = total > 0 ? 100.0 * static_cast<double>(w.count) /
                                          static_cast<double>(total)
                                    : 0.0;
    std::snprintf(buf, sizeof buf, "%4d  ", rank);
    out += buf;
    out += w.word;
    // Padded by columns because printf widths count bytes. word_width is the maximum over these
    // same words, so the difference is never negative.
    out.append(static_cast<std::size_t>(word_width - display_width(w.word)), ' ');
    std::snprintf(buf, sizeof buf, "  %*lld  %6.2f%%  ", count_width, w.count, share);
    out += buf;
    // At least one block for every listed word, the top one full width.
    const long long len =
        max_count > 0 ? std::max(1LL, (w.count * kBarWidth + max_count / 2) / max_count) : 0;
    out += bar_color;
    for (long long i = 0; i < len; ++i) out += utf8 ? kBlock : kAsciiBlock;
    out += reset;
    out += "\n";
  }
  return out;
}
