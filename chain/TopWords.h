// The --top table of VerbamillChain: the most frequent words of a result
// file, ranked by count, with each word's share and a bar.

#ifndef VERBAMILL_CHAIN_TOPWORDS_H_
#define VERBAMILL_CHAIN_TOPWORDS_H_

#include <string>
#include <vector>

struct WordCount {
  std::string word;
  long long count;
};

// Reads the "word count" lines of a result file into words, in file order.
// Returns 0, or -1 with errno set when the file cannot be read.
int read_result_file(const char *path, std::vector<WordCount> *words);

// The n most frequent words, by count descending; equal counts keep the
// order of the result file.
std::vector<WordCount> top_words(const std::vector<WordCount> &words, int n);

// Renders the table of top (as top_words gives it) for a text of total
// words: rank, word, count, share of total and a bar proportional to the
// count, aligned by the words' display width. color adds ANSI colours; utf8
// draws the bars with block characters instead of '#'.
std::string render_top(const std::vector<WordCount> &top, long long total,
                       bool color, bool utf8);

#endif  // VERBAMILL_CHAIN_TOPWORDS_H_
