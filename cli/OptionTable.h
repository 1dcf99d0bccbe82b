// The options of VerbamillChain and VerbamillMPI, listed once: the names
// getopt_long reads, which program takes each, and what its value is. The
// command line (CommandLine.cc) reads argv by this table, and the bash
// completion of each program is generated from it at build time
// (completion/completion_gen.cc), so that the two cannot drift apart.

#ifndef VERBAMILL_CLI_OPTIONTABLE_H_
#define VERBAMILL_CLI_OPTIONTABLE_H_

#include <getopt.h>

#include <array>
#include <cstddef>

// The programs an option (or an entry of the help) speaks for.
inline constexpr unsigned kForChain = 1;
inline constexpr unsigned kForMpi = 2;
inline constexpr unsigned kForBoth = kForChain | kForMpi;

// What getopt_long returns for the long options without a short form (those
// with one return their letter).
enum : int {
  kOptVersion = 256,
  kOptFormat,
  kOptFiles0From,
  kOptColor,
  kOptPlot,
  kOptLetters,
  kOptBinary,
  kOptClean,
  kOptNoCombine,
  kOptMinCount,
  kOptStopWords,
};

// What the value of an option is, as a shell completes it.
enum class OptionValue {
  kNone,           // the option takes no value
  kNumber,         // a number of the user's choosing: nothing to offer
  kReducers,       // a number of reducers, 1 to workfiles::kMaxReducers
  kListingFormat,  // the name of a listing format (listing_format_name)
  kChoice,         // one of the names of OptionSpec::choices
  kFile,           // a file name
  kFileOrDash,     // a file name, or - for a standard stream
  kDirectory,      // a directory name
  kChart,          // a file whose extension is one of OptionSpec::choices
};

// One option of the command line.
struct OptionSpec {
  char short_name;        // its letter, or '\0' for a long option alone
  const char *long_name;  // without the leading "--"
  int has_arg;            // no_argument, required_argument or optional_argument
  int val;                // what getopt_long returns for it
  unsigned programs;      // kForChain, kForMpi or kForBoth
  bool joined;            // the help writes its value after '=' ("--format=FMT")
  bool hidden;            // a second spelling that the help and completion leave out
  OptionValue value;
  const char *choices = nullptr;  // kChoice, kChart: the names, separated by blanks
};

// Every option, in the order getopt_long tries them (the first of two long
// names an abbreviation fits is the one it takes) and the completions offer
// them.
inline constexpr OptionSpec kOptionTable[] = {
    {'r', "reducers", required_argument, 'r', kForChain, false, false, OptionValue::kReducers},
    {'o', "output", required_argument, 'o', kForBoth, false, false, OptionValue::kFileOrDash},
    {'m', "map-per-input", no_argument, 'm', kForChain, false, false, OptionValue::kNone},
    {'c', "combine", no_argument, 'c', kForChain, false, false, OptionValue::kNone},
    {'\0', "no-combine", no_argument, kOptNoCombine, kForChain, false, false, OptionValue::kNone},
    {'T', "work-dir", required_argument, 'T', kForChain, true, false, OptionValue::kDirectory},
    {'\0', "clean", no_argument, kOptClean, kForChain, false, false, OptionValue::kNone},
    {'t', "top", required_argument, 't', kForBoth, false, false, OptionValue::kNumber},
    {'\0', "format", required_argument, kOptFormat, kForBoth, true, false,
     OptionValue::kListingFormat},
    {'\0', "min-count", required_argument, kOptMinCount, kForBoth, false, false,
     OptionValue::kNumber},
    {'\0', "stop-words", required_argument, kOptStopWords, kForBoth, false, false,
     OptionValue::kFile},
    {'j', "threads", required_argument, 'j', kForChain, false, false, OptionValue::kNumber},
    {'R', "recursive", no_argument, 'R', kForBoth, false, false, OptionValue::kNone},
    {'L', "dereference-recursive", no_argument, 'L', kForBoth, false, false, OptionValue::kNone},
    {'\0', "files0-from", required_argument, kOptFiles0From, kForBoth, true, false,
     OptionValue::kFileOrDash},
    {'\0', "binary", required_argument, kOptBinary, kForBoth, true, false, OptionValue::kChoice,
     "skip text"},
    {'z', "decompress", no_argument, 'z', kForBoth, false, false, OptionValue::kNone},
    {'q', "quiet", no_argument, 'q', kForBoth, false, false, OptionValue::kNone},
    {'v', "verbose", no_argument, 'v', kForBoth, false, false, OptionValue::kNone},
    {'\0', "color", optional_argument, kOptColor, kForBoth, true, false, OptionValue::kChoice,
     "auto always never"},
    {'\0', "colour", optional_argument, kOptColor, kForBoth, true, true, OptionValue::kChoice,
     "auto always never"},
    {'\0', "plot", required_argument, kOptPlot, kForChain, false, false, OptionValue::kChart,
     "png svg"},
    {'\0', "letters", required_argument, kOptLetters, kForBoth, true, false, OptionValue::kChoice,
     "latin1 unicode"},
    {'h', "help", no_argument, 'h', kForBoth, false, false, OptionValue::kNone},
    {'\0', "version", no_argument, kOptVersion, kForBoth, false, false, OptionValue::kNone},
};

inline constexpr std::size_t kOptionCount = std::size(kOptionTable);

// The long options of the table as getopt_long reads them, ending in the
// entry of zeros it needs.
inline constexpr std::array<option, kOptionCount + 1> kLongOptions = [] {
  std::array<option, kOptionCount + 1> longs{};
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OptionSpec &o = kOptionTable[i];
    longs[i] = option{o.long_name, o.has_arg, nullptr, o.val};
  }
  return longs;
}();

// The short options of the table as getopt_long reads them: a leading ':'
// (a missing value is told apart from an unknown option), then each letter,
// followed by ':' when it takes a value, "::" when the value may be left
// out.
inline constexpr std::size_t kShortOptionsSize = 1 + 3 * kOptionCount + 1;
inline constexpr std::array<char, kShortOptionsSize> kShortOptions = [] {
  std::array<char, kShortOptionsSize> text{};
  std::size_t n = 0;
  text[n++] = ':';
  for (const OptionSpec &o : kOptionTable) {
    if (o.short_name == '\0') continue;
    text[n++] = o.short_name;
    if (o.has_arg != no_argument) text[n++] = ':';
    if (o.has_arg == optional_argument) text[n++] = ':';
  }
  return text;
}();

// True when program (kForChain or kForMpi) takes option o.
constexpr bool option_for(const OptionSpec &o, unsigned program) {
  return (o.programs & program) != 0;
}

#endif  // VERBAMILL_CLI_OPTIONTABLE_H_
