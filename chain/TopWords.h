// The --top listing of VerbamillChain: reads a result file, ranks its words
// by count and renders the most frequent ones as a table for the terminal
// (share of all words and a bar) or as TSV, CSV or JSON for other programs.

#ifndef VERBAMILL_CHAIN_TOPWORDS_H_
#define VERBAMILL_CHAIN_TOPWORDS_H_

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

// The n most frequent words, by count descending; equal counts keep the
// order of words. n <= 0 gives none.
std::vector<WordCount> top_words(const std::vector<WordCount> &words, int n);

// Renders the table rows of top (as top_words gives it) for a text of total
// words: a header, then rank, word, count, share of total (a percentage with
// two decimals) and a bar of up to 40 columns, the longest for the largest
// count, at least one for every word. Columns are aligned by the words'
// display width under the current locale (a byte that does not decode takes
// one column). color adds ANSI colours; utf8 draws the bars with block
// characters instead of '#'.
std::string render_top(const std::vector<WordCount> &top, long long total, bool color, bool utf8);

// Everything --top n prints for words (every distinct word of a result, in
// result-file order) of a text of total words, the result being shown as
// result_label:
//  - table: a blank line, "Top n of <total> words (<distinct> distinct) in
//    <result_label>:" and the rows of render_top;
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
std::string render_listing(const std::vector<WordCount> &words, int n, long long total,
                           const std::string &result_label, const ListingStyle &style);

// word as valid UTF-8, for the formats that must hold it (JSON, the plot's
// labels): unchanged when it is valid UTF-8. Otherwise, under a locale whose
// character set is neither UTF-8 nor ASCII, it is decoded with that set (a
// Latin-1 "été" becomes UTF-8 "été"); under a UTF-8 or ASCII locale its
// valid UTF-8 sequences stay. Every byte that does not decode becomes U+FFFD.
std::string word_to_utf8(const std::string &word);

#endif  // VERBAMILL_CHAIN_TOPWORDS_H_
