// The listings of VerbamillChain and VerbamillMPI: the --top listing of the
// most frequent words, kept in a bounded heap while the reduce writes the
// result and rendered as a table for the terminal (share of all words and a
// bar) or as TSV, CSV or JSON for other programs; and the listing of every
// word of a result in those machine formats, ranked from the result file.
// Words rank by count, equal counts in the locale's collation order.

#ifndef VERBAMILL_CLI_TOPWORDS_H_
#define VERBAMILL_CLI_TOPWORDS_H_

#include <cstddef>
#include <string>
#include <vector>

// One line of a result file: a distinct word and its count.
struct WordCount {
  std::string word;
  long long count;
};

// How render_listing writes the listing.
enum class ListingFormat { kTable, kTsv, kCsv, kJson };

// Every listing format, in the order the help text names them.
inline constexpr ListingFormat kListingFormats[] = {ListingFormat::kTable, ListingFormat::kTsv,
                                                    ListingFormat::kCsv, ListingFormat::kJson};

// The name of format on the command line ("table", "tsv", "csv", "json").
const char *listing_format_name(ListingFormat format);

// Sets *out to the format named text (exactly one of the names above).
// Returns false, leaving *out alone, for any other text or nullptr.
bool parse_listing_format(const char *text, ListingFormat *out);

// Options of render_listing. color (ANSI colours) and utf8 (bars drawn with
// block characters instead of '#') apply to the table only.
struct ListingStyle {
  ListingFormat format = ListingFormat::kTable;
  bool color = false;
  bool utf8 = false;
  // The table starts with an empty line, setting it off from what stands
  // before it on the same output (banners, the result).
  bool separated = true;
};

// Reads the "word count" lines of the result file at path and appends them
// to words, in file order (see read_result_fd). Returns 0, or -1 with errno
// set when the file cannot be opened or read.
int read_result_file(const char *path, std::vector<WordCount> *words);

// Reads "word count" lines from fd up to its end and appends them to words,
// in order. The count follows the last space of a line; a line without a
// space, or with nothing before it, is skipped; a count is read like strtoll
// (no digits: 0; out of range: the nearest limit). A last line without a
// newline counts too. Reads with read(2), retrying EINTR. Returns 0, or -1
// with errno set by the failed read (words then hold the lines read so far).
// REQUIRES: fd is open for reading.
int read_result_fd(int fd, std::vector<WordCount> *words);

// Sum of the counts of words, held at LLONG_MAX instead of overflowing.
long long total_count(const std::vector<WordCount> &words);

// Whether the word of wlen bytes at word (not NUL-terminated) collates
// before that of olen bytes at other: line_order of the words (Collate.h:
// strcoll, words it finds equal in byte order). Equal counts rank in this
// order in every listing and among the chart's labels, whatever the number
// of reducers, ranks or threads.
bool collates_before(const char *word, std::size_t wlen, const char *other, std::size_t olen);

// Whether a ranks before b: the larger count first, equal counts by
// collates_before.
bool ranks_before(const WordCount &a, const WordCount &b);

// The n most frequent words, in rank order (ranks_before). n <= 0 gives
// none.
std::vector<WordCount> top_words(const std::vector<WordCount> &words, int n);

// The limit most frequent of the words added to it, in memory for limit
// words whatever the number added: a heap whose first word is the one that
// ranks last. Heaps of parts of one result (stretches, reducers, ranks)
// merge into the heap of the whole.
struct TopHeap {
  std::size_t limit = 0;
  std::vector<WordCount> heap;
};

// Offers the word of len bytes at word, counted count times. Returns 0, or
// -1 when memory for it cannot be had (the heap is then unchanged).
int top_heap_add(TopHeap *top, const char *word, std::size_t len, long long count);

// Offers every word of from to into, emptying from. Returns 0, or -1 when
// memory runs out (into then holds some of them).
int top_heap_merge(TopHeap *into, TopHeap *from);

// The words of top in rank order, emptying it.
std::vector<WordCount> top_heap_ranked(TopHeap *top);

// Renders the table rows of top (as top_words gives it) for a text of total
// words: a header, then rank, word, count, share of total (a percentage with
// two decimals) and a bar of up to 40 columns, the longest for the largest
// count, at least one for every word. Columns are aligned by the words'
// display width under the current locale (a byte that does not decode takes
// one column). color adds ANSI colours; utf8 draws the bars with block
// characters instead of '#'.
std::string render_top(const std::vector<WordCount> &top, long long total, bool color, bool utf8);

// What the title of a listing says of the words counted, and what the
// shares are of.
struct ListingCounts {
  long long total = 0;     // every word counted (before any filter): the shares' whole
  long long distinct = 0;  // the distinct words counted (before any filter)
  long long kept = -1;     // the distinct words the filters kept; -1: no filter
};

// Everything --top n prints for top (the n most frequent words of a result,
// or fewer, in rank order) of the words counts tells, the result being shown
// as result_label:
//  - table: a blank line, "Top n of <total> words (<distinct> distinct) in
//    <result_label>:" ("(<distinct> distinct, <kept> after filters)" when
//    filters left words out) and the rows of render_top;
//  - tsv: the header "rank\tword\tcount\tshare" and one line per word; the
//    share is the percentage with two decimals ("8.76"); a backslash, tab,
//    line feed or carriage return in a word is written as \\, \t, \n or \r;
//  - csv (RFC 4180): the header "rank,word,count,share" and one record per
//    word, each ended by CR LF; a word holding a comma, a double quote, CR or
//    LF is quoted, its quotes doubled;
//  - json: one array of objects {"rank":1,"word":"the","count":6246,
//    "share":8.76} (share as in tsv) and a newline; words are written as
//    word_to_utf8 gives them.
// tsv, csv and json write the words' bytes unchanged otherwise, and neither
// the title line nor colours.
std::string render_ranked(const std::vector<WordCount> &top, int n, const ListingCounts &counts,
                          const std::string &result_label, const ListingStyle &style);

// render_ranked of the n most frequent of words (every distinct word of a
// result) of a text of total words, no filter having left any out.
std::string render_listing(const std::vector<WordCount> &words, int n, long long total,
                           const std::string &result_label, const ListingStyle &style);

// Where write_result_listing sends the listing, a piece at a time: returns
// 0, or -1 to stop (the write failed). ctx is the caller's own.
using ListingSink = int (*)(void *ctx, const std::string &piece);

// How write_result_listing ended.
enum class WholeListing {
  kWritten,
  kStopped,   // the sink stopped it
  kNoResult,  // the result could not be read, or memory for its ranking
              //   could not be had: *why says which
};

// Writes every word of the result file open on fd (its "word count" lines
// as read_result_fd reads them) in format (tsv, csv or json, the rows of
// render_ranked) ranked by count descending, equal counts in the
// collation order of collates_before, the shares of counts.total, to sink.
// The ranking takes 16 bytes a word beside the file, which is mapped into
// memory, not copied; a result whose ranking does not fit in memory, or a
// descriptor that is no regular file, is refused (kNoResult) before
// anything is written.
// REQUIRES: format is not kTable; fd is open for reading.
WholeListing write_result_listing(int fd, const ListingCounts &counts, ListingFormat format,
                                  ListingSink sink, void *ctx, std::string *why);

// word as valid UTF-8, for the formats that must hold it (JSON, the plot's
// labels): unchanged when it is valid UTF-8. Otherwise, under a locale whose
// character set is neither UTF-8 nor ASCII, it is decoded with that set (a
// Latin-1 "été" becomes UTF-8 "été"); under a UTF-8 or ASCII locale its
// valid UTF-8 sequences stay. Every byte that does not decode becomes U+FFFD.
std::string word_to_utf8(const std::string &word);

#endif  // VERBAMILL_CLI_TOPWORDS_H_
