// The command line of VerbamillChain and VerbamillMPI, and what both
// programs' shells do with it alike: the options (one table, which also
// says which program takes each), the help and version texts, the colour
// rule, the messages of a refused command line, the checks both make before
// any work, the program's own output with its write errors, and the style
// of the --top listing.

#ifndef VERBAMILL_CLI_COMMANDLINE_H_
#define VERBAMILL_CLI_COMMANDLINE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "Map.h"
#include "Routing.h"
#include "TopWords.h"

// The programs that read this command line.
enum class Program { kChain, kMpi };

// The program's name, as its messages begin.
const char *program_name(Program p);

// The bit that stands for p among the programs of an option
// (OptionSpec::programs, OptionTable.h).
unsigned program_mask(Program p);

// When the program's own output is coloured.
enum class ColorWhen { kAuto, kAlways, kNever };

// True when NO_COLOR is set to a non-empty value.
bool no_color_requested();

// Whether output on descriptor fd is coloured under when: always, never,
// or for kAuto when terminal(fd) holds and NO_COLOR does not ask otherwise.
// terminal is called only for kAuto.
bool colors_for(ColorWhen when, int fd, bool (*terminal)(int fd));

// Which inputs are counted when they look binary (a NUL byte among their
// first 32 KiB, and no compression format's magic number).
enum class BinaryFiles {
  kDefault,  // skipped with a note when a walk finds them; counted when named
  kSkip,     // skipped with a note, also when named
  kText,     // counted as text
};

// With more such files than this, the notes of binary files skipped, and of
// named files counted as text, are summed into one line each, unless -v
// asks for each.
inline constexpr int kEachInputLines = 8;

// Settings of one run.
struct ChainOptions {
  int reducers = 0;                // 1..16, or 0: the fewest that fit
  const char *output = nullptr;    // result file; "-": standard output
  bool map_per_input = false;      // one map file per input
  bool combine = true;             // one counted record per distinct word of a piece
  bool combine_given = false;      // -c or --no-combine was given
  const char *work_dir = nullptr;  // the work directory; nullptr: ./tmp
  bool clean = false;              // remove the work files after a successful run
  int top = 0;                     // words to rank after the run, 0: none
  ListingFormat format = ListingFormat::kTable;
  bool list_all = false;              // --format without --top: every word of the result
  int min_count = 0;                  // words counted fewer times are left out
  const char *stop_words = nullptr;   // a file of words to leave out
  int threads = 0;                    // 0: the online CPUs
  bool recursive = false;             // walk directory inputs
  bool follow_links = false;          // -L: walks follow symbolic links (and recursive is set)
  const char *files0_from = nullptr;  // NUL-separated input names, "-": stdin
  BinaryFiles binary = BinaryFiles::kDefault;
  bool decompress = false;  // read gzip, bzip2, xz and zstd inputs decompressed
  bool quiet = false;       // nothing but errors: no bar, no closing line, no notes
  bool verbose = false;     // the stage banners, a line for every input
  ColorWhen color = ColorWhen::kAuto;
  const char *plot = nullptr;            // chart file, .png or .svg
  WordRule letters = WordRule::kLatin1;  // as given, else default_word_rule()
  bool letters_given = false;            // --letters was given
  bool help = false;
  bool version = false;
  int first_input = 0;  // argv index of the first input
  int ninputs = 0;
};

// Outcome of parse_chain_args.
enum class ParseResult { kRun, kHelp, kVersion, kError };

// Reads argv (GNU style: options may come before, between or after the
// inputs; "--" ends them). On kError, err holds one line describing the
// problem (no newline). Inputs are moved to argv[first_input ..]; there may
// be none (standard input, or --files0-from). Checks that need the inputs
// expanded (the count -m takes) are check_input_count's. Without --letters
// the word rule is default_word_rule() of the current locale.
// REQUIRES: err has room for err_size bytes; the locale of the run is
// selected (its character set decides the default word rule).
ParseResult parse_chain_args(int argc, char **argv, ChainOptions *opts, char *err,
                             std::size_t err_size);

// Checks the number of inputs once directories and name lists are read:
// -m takes 2 to 32. Returns 0, or -1 with one line in err.
int check_input_count(const ChainOptions &opts, std::size_t ninputs, char *err,
                      std::size_t err_size);

// Why an option the command line holds is one the program has no use for
// (VerbamillMPI takes neither -r, -j, -m, --plot, -c, --no-combine, -T nor
// --clean), or "" when there is none.
std::string unavailable_option(Program p, const ChainOptions &opts);

// Why the command line asks for two things on standard output, which
// carries one: the result (result_to_stdout: -o names standard output, as
// given in opts.output) and a listing (--top, or --format without it); ""
// when it does not.
std::string standard_output_conflict(const ChainOptions &opts, bool result_to_stdout);

// True when output names this process's standard output: "-", or another
// name of the open file behind it (/dev/stdout, /proc/self/fd/1, the file
// standard output was redirected to). False when standard output was closed
// when the process started.
bool names_standard_output(const char *output);

// True when the character set of the current locale is UTF-8.
bool utf8_locale();

// The word rule of a run without --letters: unicode (the letters of every
// script) when the current locale's character set is UTF-8, else latin1
// (the map stage's rule: ASCII and Latin-1 letters).
WordRule default_word_rule();

// The line -v prints about the word rule of opts: "<program>: word rule:
// RULE, what it takes (where it comes from)" and a newline.
std::string word_rule_note(Program p, const ChainOptions &opts);

// Why the word rule of opts cannot be used under the current locale
// (--letters=unicode needs a UTF-8 locale), or "".
std::string word_rule_problem(const ChainOptions &opts);

// The help text of the program (--help): its usage, what it does, its
// options, and its exit statuses.
std::string help_text(Program p);

// "<program> <version>" and a newline (--version).
std::string version_text(Program p);

// A refused command line: "<program>: <problem>", then the line that points
// to --help.
std::string usage_message(Program p, const std::string &problem);

// "<program>: <problem>" and a newline.
std::string error_message(Program p, const std::string &problem);

// How a program writes its own output (the listing, a result on standard
// output, the help) to descriptor fd: 0, or -1 with errno set.
using OutputWriter = int (*)(int fd, const void *buf, std::size_t len);

// Writes text with write; when that fails, writes "<program>: write error:
// <error text>" to standard error. Returns 0, or kFailureStatus (the
// status the run ends with, as a write error of any tool ends it).
int say(Program p, OutputWriter write, int fd, const std::string &text);

// The style of the --top listing of opts; color: the listing is coloured.
// The table is set off by an empty line from the banners of -v, which stand
// before it on the terminal.
ListingStyle listing_style(const ChainOptions &opts, bool color);

// n with its digits grouped in threes by commas: "792,655,000".
std::string grouped_digits(long long n);

// A run's time as the closing line shows it: "0.83 s", "12.4 s",
// "2 min 05 s", "1 h 02 min".
std::string shown_duration(double seconds);

// What the closing line of a run tells.
struct RunSummary {
  ListingCounts counts;      // the words counted (and kept, with filters)
  std::size_t inputs = 0;    // the inputs counted
  double seconds = 0;        // the whole run
  std::string result_label;  // the result as given ("standard output" for -o -)
};

// The closing line of a successful run, in plain words, with a newline:
// "Counted 792,655,000 words (12,550 distinct) in 1 file in 0.83 s:
// Result/vm.txt" ("1 word", "3 files"); with filters "(12,550 distinct,
// 12,000 after filters)", as the title of a listing says it. color wraps it
// in the stages' green.
std::string closing_line(const RunSummary &summary, bool color);

#endif  // VERBAMILL_CLI_COMMANDLINE_H_
