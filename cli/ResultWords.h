// What VerbamillChain and VerbamillMPI do with the words of a result
// besides writing them: the filters that leave words out of the result
// (--min-count, --stop-words), and the tally the listings and the chart are
// made from. Both are applied by the reduce itself, word by word, as it
// writes the result lines (ResultWatch, Reduce.h): a tally for each part of
// the reduce (a stretch of a shuffle file, a rank's words), merged into the
// tally of the whole result, so that nothing is read back from the result.

#ifndef VERBAMILL_CLI_RESULTWORDS_H_
#define VERBAMILL_CLI_RESULTWORDS_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Reduce.h"
#include "TopWords.h"
#include "WordScan.h"
#include "WordTable.h"

// The largest --stop-words file read, in bytes.
inline constexpr std::size_t kMaxStopWordsBytes = std::size_t{64} << 20;

// The words --stop-words leaves out: those of a file, found and lowered by
// the run's word rule (the map stage's scan). Released when it goes.
struct StopWords {
  WordTable table;  // empty until stop_words_scan

  StopWords() = default;
  ~StopWords();
  StopWords(const StopWords &) = delete;
  StopWords &operator=(const StopWords &) = delete;
};

// Reads the whole file at path (at most kMaxStopWordsBytes bytes) into
// *text. Returns 0, or -1 with one line in *why naming the file.
int read_stop_words_file(const char *path, std::string *text, std::string *why);

// The words of text, as the map stage finds and lowers them under rule and
// the current locale, into *stop: "The" stops "the", and a line of several
// words stops each. Returns 0, or -1 with one line in *why (no memory).
int stop_words_scan(const std::string &text, WordRule rule, StopWords *stop, std::string *why);

// Releases the words of stop (it may be scanned again).
void stop_words_free(StopWords *stop);

// What leaves a word out of a result.
struct ResultFilter {
  long long min_count = 0;          // words counted fewer times are left out
  const StopWords *stop = nullptr;  // these words are left out
};

// Whether filter leaves out any word at all.
bool filter_active(const ResultFilter &filter);

// Whether filter keeps the word of len bytes at word, counted count times.
bool filter_keeps(const ResultFilter &filter, const char *word, std::size_t len, long long count);

// Counts below this are counted in CountHistogram::small.
inline constexpr long long kSmallCounts = 256;

// The words of a result by their count: how many words were counted c
// times, for every c.
struct CountHistogram {
  long long small[kSmallCounts] = {};    // by counts below kSmallCounts
  std::map<long long, long long> large;  // by the others
};

// A stretch of a result's ranks: words words counted count times each.
struct CountRun {
  long long count;
  long long words;
};

// The runs of histogram by count descending (counts of 1 and more): every
// rank's count, the first run holding ranks 1 .. words.
std::vector<CountRun> histogram_runs(const CountHistogram &histogram);

// What the reduce of (part of) a result tells of its words.
struct ResultTally {
  ResultFilter filter;
  bool histogram = false;  // whether counts is kept (for the chart)
  long long total = 0;     // occurrences of every word, before the filter (held at LLONG_MAX)
  long long distinct = 0;  // words, before the filter
  long long kept = 0;      // words the filter kept: the result's lines
  TopHeap top;             // the most frequent words kept (top.limit of them)
  CountHistogram counts;   // the words kept, by count
  bool failed = false;     // memory ran out for top or counts: they are incomplete
};

// Makes *tally an empty tally of the kind of like: the same filter, heap
// limit and histogram choice.
void tally_like(const ResultTally &like, ResultTally *tally);

// The watch a reduce feeds tally through: every word summed is counted,
// and written only when the filter keeps it.
ResultWatch tally_watch(ResultTally *tally);

// Adds what from counted to into, emptying from.
void tally_merge(ResultTally *into, ResultTally *from);

// What a listing's title says of tally, and what its shares are of: every
// word counted, before the filter.
ListingCounts tally_counts(const ResultTally &tally);

#endif  // VERBAMILL_CLI_RESULTWORDS_H_
