// The command line of VerbamillChain and VerbamillMPI, and the pieces of
// their shells that do the same for both.

#include "CommandLine.h"

#include <getopt.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Errors.h"
#include "FileIo.h"
#include "OptionTable.h"
#include "Paths.h"
#include "ProgramStatus.h"
#include "Quoting.h"
#include "StdDescriptors.h"
#include "WorkFiles.h"

// Turns an argument vector into a ChainOptions, then builds the texts and verdicts both programs
// draw from it. parse_chain_args loops over getopt_long and offers each option first to
// table_option, then to choice_option; once the loop ends it settles what depends on several
// options together. The later checks take the finished options and give back a message, empty when
// there is nothing to object to, while say writes text out and turns a failed write into an exit
// status. Parsing works through getopt's globals (optarg, optind, optopt, opterr), so two parses
// must not overlap. The locale has to be selected before parsing, because utf8_locale reads it to
// pick the default word rule.
bool no_color_requested() {
  const char *const v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

bool colors_for(ColorWhen when, int fd, bool (*terminal)(int fd)) {
  switch (when) {
    case ColorWhen::kAlways:
      return true;
    case ColorWhen::kNever:
      return false;
    case ColorWhen::kAuto:
      // NO_COLOR is looked at for kAuto alone, so an explicit --color=always still colours when
      // the variable is set. When it is set, terminal is not called at all.
      return !no_color_requested() && terminal(fd);
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so a
  // compiler can still warn when a new enumerator is left out of it.
  return false;
}

namespace {

constexpr int kMinTop = 1;
constexpr int kMaxTop = 1000000;
constexpr int kMaxThreads = 1024;

// Reads a whole decimal number in [lo, hi]; false for anything else.
bool parse_number(const char *text, int lo, int hi, int *out) {
  // strtol reads an empty string as 0 and leaves end on the terminator, which would pass the test
  // for trailing characters. Without this line "" would count as 0 in a range that includes 0.
  if (*text == '\0') return false;
  // strtol reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would make a good number look refused.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // A text without digits leaves end at its start, so "abc" fails the same test as the trailing x
  // of "12x". The range is checked on the long, before the cast, so a value too large for int is
  // refused instead of being cut down. *out keeps its old value on each refusal.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// A value of an option as the command line names it.
template <typename T>
struct Named {
  const char *name;
  T value;
};

constexpr Named<ColorWhen> kColorNames[] = {
    {"auto", ColorWhen::kAuto},     {"tty", ColorWhen::kAuto},   {"if-tty", ColorWhen::kAuto},
    {"always", ColorWhen::kAlways}, {"yes", ColorWhen::kAlways}, {"force", ColorWhen::kAlways},
    {"never", ColorWhen::kNever},   {"no", ColorWhen::kNever},   {"none", ColorWhen::kNever},
};

// BinaryFiles::kDefault has no name here: it stands for the option not being given, and a user
// cannot ask for it by value.
constexpr Named<BinaryFiles> kBinaryNames[] = {
    {"skip", BinaryFiles::kSkip},
    {"without-match", BinaryFiles::kSkip},
    {"text", BinaryFiles::kText},
};

constexpr Named<WordRule> kLetterNames[] = {
    {"latin1", WordRule::kLatin1},
    {"unicode", WordRule::kUnicode},
};

// Sets *out to the value table names text; false when it names none.
template <typename T, std::size_t N>
bool named_value(const Named<T> (&table)[N], const char *text, T *out) {
  for (const Named<T> &n : table) {
    // The whole name must match, case included: "alw" and "Always" both miss "always". A miss
    // leaves *out as it was.
    if (std::strcmp(text, n.name) == 0) {
      *out = n.value;
      return true;
    }
  }
  return false;
}

// The option of a command-line element as written, without a value given
// to it after '=', quoted: "--quiet=yes" is "'--quiet'".
std::string option_written(const char *arg) {
  // For "--quiet=yes" the '=' is at offset 7, so the view covers the seven characters of
  // "--quiet". The element itself is not changed.
  const char *const eq = std::strchr(arg, '=');
  return shell_quoted(eq != nullptr ? std::string_view(arg, static_cast<std::size_t>(eq - arg))
                                    : std::string_view(arg));
}

// True when val is what one of the long options returns.
bool known_option(int val) {
  // Tells a known long option that was given an unwanted value from an unknown short one;
  // getopt_long answers '?' to both and sets optopt to a non-zero value in both.
  for (const OptionSpec &o : kOptionTable) {
    if (o.val == val) return true;
  }
  return false;
}

// The one line for an option getopt_long refused ('?' or ':'), naming it as
// the command line wrote it. arg is the element getopt_long read last: the
// option itself, except inside a cluster of short options ("-qx"), where
// optopt tells the option.
void option_error(int c, const char *arg, char *err, std::size_t err_size) {
  // Used for a missing value only. An option that lacks its value stands at the end of its
  // element, so arg is then the element that holds it, also for a cluster such as "-qo".
  const bool long_form = std::strncmp(arg, "--", 2) == 0;
  const char short_opt[3] = {'-', static_cast<char>(optopt), '\0'};
  if (c == ':') {
    std::snprintf(err, err_size, "option %s needs a value",
                  long_form ? option_written(arg).c_str() : shell_quoted(short_opt).c_str());
  } else if (optopt == 0) {
    // getopt_long sets optopt to 0 for a long name it cannot match, so there is no letter to show.
    // The element is quoted whole, with any "=value" in it.
    std::snprintf(err, err_size, "unknown option %s", shell_quoted(arg).c_str());
  } else if (known_option(optopt)) {
    // Only the long form of a known option can be refused: given a value
    // it takes none ("--quiet=yes").
    std::snprintf(err, err_size, "option %s takes no value", option_written(arg).c_str());
  } else {
    std::snprintf(err, err_size, "unknown option %s", shell_quoted(short_opt).c_str());
  }
}

}  // namespace

namespace {

// Options that take a whole number within a range.
struct NumberOption {
  // What getopt_long returns for the option: its short letter, or a kOpt constant where there is
  // no letter. The three tables are searched by this code, and the first match ends the search, so
  // a code belongs in one table only.
  int c;
  int lo;
  int hi;
  const char *what;
  // A pointer to member, so one loop in table_option can fill whichever field the row names; a new
  // numeric option needs a row here and no new branch there.
  int ChainOptions::*field;
};
// The lower bounds are 1 because 0 in these fields means "not given": parse_chain_args tests top
// against 0, and unavailable_option tests reducers and threads the same way. Admitting 0 as a
// value would make the two cases look alike.
constexpr NumberOption kNumberOptions[] = {
    {'r', 1, workfiles::kMaxReducers, "number of reducers", &ChainOptions::reducers},
    {'t', kMinTop, kMaxTop, "number of top words", &ChainOptions::top},
    {'j', 1, kMaxThreads, "number of threads", &ChainOptions::threads},
    {kOptMinCount, 1, INT_MAX, "minimum count", &ChainOptions::min_count},
};

// Options that take a file name, which must not be empty.
struct NameOption {
  int c;
  const char *what;
  const char *ChainOptions::*field;
};
// The texts start the message "... is empty", so each has to read as the subject of that sentence.
constexpr NameOption kNameOptions[] = {
    {'o', "the result file name", &ChainOptions::output},
    {kOptFiles0From, "the --files0-from file name", &ChainOptions::files0_from},
    {kOptPlot, "the plot file name", &ChainOptions::plot},
    {'T', "the work directory's name", &ChainOptions::work_dir},
    {kOptStopWords, "the stop-word file name", &ChainOptions::stop_words},
};

// Options that set a flag to value (the last one given wins), and, where
// the program must know that one was given at all, a second flag to true.
struct FlagOption {
  int c;
  bool ChainOptions::*field;
  bool value = true;
  bool ChainOptions::*given = nullptr;
};
// -c sets combine to the value it has by default, so the field cannot show that the option was
// used; combine_given records that. After "-c --no-combine" combine is false and combine_given is
// true.
constexpr FlagOption kFlagOptions[] = {
    {'m', &ChainOptions::map_per_input},
    {'R', &ChainOptions::recursive},
    {'L', &ChainOptions::follow_links},
    {'c', &ChainOptions::combine, true, &ChainOptions::combine_given},
    {kOptNoCombine, &ChainOptions::combine, false, &ChainOptions::combine_given},
    {kOptClean, &ChainOptions::clean},
    {'z', &ChainOptions::decompress},
    {'q', &ChainOptions::quiet},
    {'v', &ChainOptions::verbose},
};

// Takes option c with its value (optarg) into opts. Returns false with one
// line in err when the value is refused; true, with *known false, for an
// option of none of the tables.
bool table_option(int c, ChainOptions *opts, bool *known, char *err, std::size_t err_size) {
  *known = true;
  for (const NumberOption &o : kNumberOptions) {
    if (o.c != c) continue;
    // parse_number writes straight into the option's field, and only when the number is accepted.
    // "-t 0" falls outside 1 to 1000000, leaves top unchanged and produces the message with both
    // bounds.
    if (parse_number(optarg, o.lo, o.hi, &(opts->*o.field))) return true;
    std::snprintf(err, err_size, "invalid %s %s (%d to %d)", o.what, shell_quoted(optarg).c_str(),
                  o.lo, o.hi);
    return false;
  }
  for (const NameOption &o : kNameOptions) {
    if (o.c != c) continue;
    if (*optarg != '\0') {
      // The pointer is stored, not the characters. It points into argv, so the argument strings
      // must outlive opts and must not be altered while it is in use.
      opts->*o.field = optarg;
      return true;
    }
    std::snprintf(err, err_size, "%s is empty", o.what);
    return false;
  }
  for (const FlagOption &o : kFlagOptions) {
    if (o.c != c) continue;
    opts->*o.field = o.value;
    if (o.given != nullptr) opts->*o.given = true;
    return true;
  }
  *known = false;
  // True means "nothing refused", not "taken": the caller has to look at *known to learn whether
  // the option still needs choice_option.
  return true;
}

// Takes an option whose value is one of a set of names into opts. Returns
// false with one line in err when the value is none of them.
bool choice_option(int c, ChainOptions *opts, char *err, std::size_t err_size) {
  switch (c) {
    case kOptFormat:
      // The format names are matched by parse_listing_format, not by a Named table in this file,
      // so the list in the message below has to be kept in step with that function by hand.
      if (parse_listing_format(optarg, &opts->format)) return true;
      std::snprintf(err, err_size, "invalid listing format %s (table, tsv, csv or json)",
                    shell_quoted(optarg).c_str());
      return false;
    case kOptBinary:
      if (named_value(kBinaryNames, optarg, &opts->binary)) return true;
      std::snprintf(err, err_size, "invalid binary-file choice %s (skip or text)",
                    shell_quoted(optarg).c_str());
      return false;
    case kOptColor:
      // A null optarg means that --color came without a value, which counts as always. An optional
      // value has to be joined with '=': in "--color never" the word never is taken as an input
      // name. This test must come before named_value, which hands the pointer to strcmp.
      if (optarg == nullptr) {
        opts->color = ColorWhen::kAlways;
        return true;
      }
      if (named_value(kColorNames, optarg, &opts->color)) return true;
      std::snprintf(err, err_size, "invalid colour choice %s (auto, always or never)",
                    shell_quoted(optarg).c_str());
      return false;
    case kOptLetters:
      // Set before the value is checked, which does no harm: a refused value ends the parse with
      // kError.
      opts->letters_given = true;
      if (named_value(kLetterNames, optarg, &opts->letters)) return true;
      std::snprintf(err, err_size, "invalid word rule %s (latin1 or unicode)",
                    shell_quoted(optarg).c_str());
      return false;
    default:
      return true;
  }
}

}  // namespace

// Expects *opts to hold its default values: apart from the output name, nothing is reset here.
// Options are handled in command-line order and the first refusal or request for help ends the
// loop, so "-h --bad" gives kHelp while "--bad -h" gives kError. first_input and ninputs are set
// only after the loop, so they mean nothing when it ends early.
ParseResult parse_chain_args(int argc, char **argv, ChainOptions *opts, char *err,
                             std::size_t err_size) {
  // Set before the loop so that -o can replace it.
  opts->output = workfiles::kDefaultResultFile;
  opterr = 0;  // the messages are ours
  optind = 0;  // 0 makes glibc start afresh, also on a second call
  bool format_given = false;
  int c;
  while ((c = getopt_long(argc, argv, kShortOptions.data(), kLongOptions.data(), nullptr)) != -1) {
    if (c == 'h') return ParseResult::kHelp;
    if (c == kOptVersion) return ParseResult::kVersion;
    if (c == '?' || c == ':') {
      // optind has normally moved past the refused element, so the one before it is wanted. In the
      // middle of a cluster such as "-qxv" it has not moved yet; option_error then names the
      // option from optopt and not from this argument.
      option_error(c, argv[optind - 1], err, err_size);
      return ParseResult::kError;
    }
    bool known = false;
    if (!table_option(c, opts, &known, err, err_size)) return ParseResult::kError;
    if (known) continue;
    // Remembered separately because kTable is also the default of opts->format, so the field alone
    // cannot show that --format=table was typed.
    format_given = format_given || c == kOptFormat;
    if (!choice_option(c, opts, err, err_size)) return ParseResult::kError;
  }
  // getopt_long reorders argv as it goes, so once it has returned -1 the inputs stand together
  // from optind to the end, even if options were written between them.
  opts->first_input = optind;
  opts->ninputs = argc - optind;
  if (opts->follow_links) opts->recursive = true;  // -L is a walk that follows links
  // Settled after the loop, so the locale decides only when no --letters was given anywhere on the
  // line.
  if (!opts->letters_given) opts->letters = default_word_rule();
  if (opts->files0_from != nullptr && opts->ninputs > 0) {
    std::snprintf(err, err_size, "file operands cannot be combined with --files0-from");
    return ParseResult::kError;
  }
  // "--format=csv" alone sets list_all. "--format=csv --top 10" skips this block and lists ten
  // words. "--format=table" alone is refused, since the table belongs to --top.
  if (format_given && opts->top == 0) {
    // Without --top the machine formats list every word of the result.
    if (opts->format == ListingFormat::kTable) {
      std::snprintf(err, err_size,
                    "--format=table is the format of the --top listing: give --top N too (tsv, "
                    "csv and json list every word without it)");
      return ParseResult::kError;
    }
    opts->list_all = true;
  }
  return ParseResult::kRun;
}

int check_input_count(const ChainOptions &opts, std::size_t ninputs, char *err,
                      std::size_t err_size) {
  // Without -m no count is refused, zero included. The count is passed in rather than taken from
  // opts.ninputs, because one directory operand or one name list can stand for many inputs: a
  // single operand that expands to 5 files passes.
  if (opts.map_per_input &&
      (ninputs < 2 || ninputs > static_cast<std::size_t>(workfiles::kMaxMapFiles))) {
    std::snprintf(err, err_size, "--map-per-input needs 2 to %d input files (%zu given)",
                  workfiles::kMaxMapFiles, ninputs);
    return -1;
  }
  return 0;
}

namespace {

// One option of the help text, as the programs that take it show it.
struct HelpEntry {
  // A bit mask tested against program_mask, so one entry can serve one program or both.
  unsigned programs;
  const char *lines;
};

// Entries appear in the help in this order. An option whose wording differs between the programs
// has an entry for each, next to the other, as -z does. The limits in the texts (16 reducers, 32
// inputs) are typed out, so a change to kMaxReducers or kMaxMapFiles has to be repeated here.
constexpr HelpEntry kHelpEntries[] = {
    {kForChain,
     "  -r, --reducers N       use N reducers (1 to 16); default: the fewest that fit\n"},
    {kForBoth,
     "  -o, --output FILE      write the counts to FILE (default ./Result/vm.txt);\n"
     "                         - for standard output\n"},
    {kForChain,
     "  -m, --map-per-input    write one map file per input (2 to 32 inputs)\n"
     "  -c, --combine          (the default) count each piece of input before it\n"
     "                         is written: one record \"word N\" per distinct word\n"
     "                         (work files a fraction of the size; same result)\n"
     "      --no-combine       write one record \"word 1\" per occurrence instead\n"
     "                         (of -c and --no-combine the last one given wins)\n"
     "  -T, --work-dir=DIR     keep the work files in DIR (default ./tmp)\n"
     "      --clean            remove the run's work files once it has succeeded\n"},
    {kForBoth,
     "  -t, --top N            then show the N most frequent words\n"
     "      --format=FMT       listing format for --top: table, tsv, csv or json;\n"
     "                         tsv, csv or json without --top list every word\n"
     "      --min-count N      leave out the words counted fewer than N times\n"
     "      --stop-words FILE  leave out the words of FILE (one or more a line)\n"},
    {kForChain, "  -j, --threads N        use N threads (default: the CPUs the run may use)\n"},
    {kForBoth,
     "  -R, --recursive        count the files in directories, recursively (the\n"
     "                         symbolic links in them are skipped)\n"
     "  -L, --dereference-recursive\n"
     "                         as -R, following symbolic links (each file once)\n"
     "      --files0-from=F    read NUL-separated input names from F\n"
     "                         (- for standard input)\n"},
    {kForChain, "  -z, --decompress       read gzip, bzip2, xz and zstd files decompressed\n"},
    {kForMpi,
     "  -z, --decompress       read gzip, bzip2, xz and zstd files decompressed\n"
     "                         (each read whole by one rank)\n"},
    {kForBoth,
     "      --binary=WHEN      files that look binary: skip or text (default: skip\n"
     "                         those a walk finds, count those named)\n"},
    {kForChain,
     "  -q, --quiet            print nothing but errors: no progress bar, no\n"
     "                         closing line, no notes\n"
     "  -v, --verbose          the stage banners on standard error, with a line\n"
     "                         for every input\n"
     "      --color=WHEN       colour output: auto, always or never\n"
     "      --plot FILE        draw a rank-frequency chart into FILE (.png or .svg)\n"},
    {kForMpi,
     "  -q, --quiet            print nothing but errors: no progress bar, no\n"
     "                         closing line, no notes\n"
     "  -v, --verbose          rank 0's stage banners on standard error, with a\n"
     "                         line for every rank\n"
     "      --color=WHEN       colour output: auto, always or never; auto colours\n"
     "                         when the launcher's output is a terminal\n"},
    {kForBoth,
     "      --letters=RULE     what makes a word: latin1 or unicode (default:\n"
     "                         unicode under a UTF-8 locale, else latin1)\n"
     "  -h, --help             show this help and exit\n"
     "      --version          show the version and exit\n"},
};

// Ends with an empty line and the tail starts with one, so help_text can put the entries between
// them without adding any spacing.
constexpr const char kChainHead[] =
    "Usage: VerbamillChain [options] [FILE...]\n"
    "Count how often each word occurs in the FILEs with the map, shuffle and\n"
    "reduce stages over work files in ./tmp, and write one line \"word count\"\n"
    "per distinct word. With no FILE, or when FILE is -, read standard input.\n"
    "\n";

constexpr const char kChainTail[] =
    "\n"
    "Standard error shows a progress bar while it is a terminal and, at the end,\n"
    "one line saying what was counted and where the result is. Standard output\n"
    "carries one thing: the result (-o -) or the listing (--top, --format).\n"
    "\n"
    "Exit status: 0 on success; 1 when an input cannot be read (named: nothing\n"
    "is written; found by a walk: it is skipped and the rest counted), the run\n"
    "cannot be set up (work directory in use or not writable, clearly too\n"
    "little room there for the work files, result not writable) or a stage\n"
    "fails; 2 for a bad command line or an input or result that is one of the\n"
    "run's own work files (nothing is written then).\n";

// Shows FILE as required, unlike the other program's usage. parse_chain_args makes no such
// difference: with no input and no --files0-from it still returns kRun, with ninputs 0.
constexpr const char kMpiHead[] =
    "Usage: mpirun -n N VerbamillMPI [options] FILE...\n"
    "  or:  mpirun -n N VerbamillMPI [options] --files0-from=F\n"
    "Count how often each word occurs in the FILEs on the N ranks of an MPI job,\n"
    "one reducer per rank, and write one line \"word count\" per distinct word:\n"
    "the same result as VerbamillChain -r N under the same locale.\n"
    "\n";

constexpr const char kMpiTail[] =
    "\n"
    "Every rank reads its own share of each FILE, which must be a regular file\n"
    "at the same path on every host. A FILE whose size says nothing of its bytes\n"
    "(an empty file, a file of /proc or /sys, a character device) is read whole\n"
    "by rank 0. With -z a compressed FILE is read whole, and decompressed, by one\n"
    "rank, the compressed files shared among the ranks by size. The locale is\n"
    "rank 0's (LC_ALL, LANG); every rank must have it installed.\n"
    "\n"
    "On standard error rank 0 shows a progress bar of its own share while that\n"
    "reaches a terminal and, at the end, one line saying what was counted and\n"
    "where the result is. Standard output carries one thing: the result (-o -)\n"
    "or the listing (--top, --format).\n"
    "\n"
    "Environment: VERBAMILL_MPI_EXCHANGE_BYTES, the bytes one rank sends in one\n"
    "round of the exchange of counts (default 33554432); VERBAMILL_MPI_PIECE_BYTES,\n"
    "the pieces in which rank 0 receives the other ranks' results (default\n"
    "4194304); NO_COLOR turns colours off for --color=auto.\n"
    "\n"
    "Exit status: 0 on success; 1 when an input cannot be read (named: nothing\n"
    "is written; met by a walk or a list: it is skipped and the rest counted),\n"
    "a rank sees other inputs, lacks the locale or ends during the count, the\n"
    "result cannot be created or written, or the program's own output cannot be\n"
    "written; 2 for a bad command line or an input no rank can share (standard\n"
    "input, a FIFO); the error code of the failed step when a rank fails during\n"
    "the count.\n";

}  // namespace

const char *program_name(Program p) {
  return p == Program::kChain ? "VerbamillChain" : "VerbamillMPI";
}

unsigned program_mask(Program p) { return p == Program::kChain ? kForChain : kForMpi; }

// Parsing accepts the same options for both programs; this is where those without a use are turned
// down. Only the first one found in the order of the tests is reported, so "-T dir -r 4" yields
// the message about -r. The tests compare fields with their defaults, so a default that changes in
// ChainOptions must change here too.
std::string unavailable_option(Program p, const ChainOptions &o) {
  if (p == Program::kChain) return "";
  const std::string no = std::string(" is not available in ") + program_name(p);
  const std::string ranks = ": each rank is one reducer (choose how many with mpirun -n)";
  if (o.reducers != 0) return "option -r" + no + ranks;
  if (o.threads != 0) return "option -j" + no + ranks;
  if (o.map_per_input) return "option -m" + no;
  if (o.plot != nullptr) return "option --plot" + no;
  if (o.combine_given) {
    // Names the option that won: after "-c --no-combine" combine is false and the message speaks
    // of --no-combine.
    return std::string(o.combine ? "option -c" : "option --no-combine") + no +
           ": every rank counts its words in memory";
  }
  if (o.work_dir != nullptr) return "option -T" + no + ": it writes no work files";
  if (o.clean) return "option --clean" + no + ": it writes no work files";
  return "";
}

std::string standard_output_conflict(const ChainOptions &opts, bool result_to_stdout) {
  // Both listing conditions are needed, since list_all is set only when top is 0. Testing top
  // alone would let "-o - --format=csv" send two things to one stream.
  if (!result_to_stdout || (opts.top == 0 && !opts.list_all)) return "";
  // The name is shown as typed, because standard output can also be reached by a name such as
  // /dev/stdout, and a message about "-o -" would then not match the command line.
  const std::string result = std::strcmp(opts.output, "-") == 0
                                 ? std::string("-o -")
                                 : "-o " + shell_quoted(opts.output, Quoting::kWhenNeeded);
  const std::string listing = opts.top > 0
                                  ? std::string("--top")
                                  : std::string("--format=") + listing_format_name(opts.format);
  return "the result (" + result + ") and the listing (" + listing +
         ") cannot both go to standard output: write the result to a file, or leave out the "
         "listing";
}

bool names_standard_output(const char *output) {
  // Decided by the text alone, before any descriptor is examined.
  if (std::strcmp(output, "-") == 0) return true;
  // If descriptor 1 was closed at the start, a later open may have been given that number, and
  // fstat would then describe an unrelated file.
  if (std_closed_at_start(STDOUT_FILENO)) return false;
  struct stat out;
  struct stat named;
  // stat follows symbolic links, so /dev/stdout leads to the open file behind it. A result file
  // that does not exist yet makes stat fail, and the answer is false.
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(output, &named) == 0 &&
         same_identity(out, named);
}

// nl_langinfo answers for the locale chosen with setlocale. A process that has not called it is in
// the "C" locale, and the answer is false whatever LANG says.
bool utf8_locale() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

WordRule default_word_rule() { return utf8_locale() ? WordRule::kUnicode : WordRule::kLatin1; }

// Reads letters and letters_given as parse_chain_args left them, but asks for the character set
// anew, so the locale must still be the one used for parsing or the stated reason may not fit.
std::string word_rule_note(Program p, const ChainOptions &opts) {
  const bool unicode = opts.letters == WordRule::kUnicode;
  std::string line =
      std::string("word rule: ") +
      (unicode ? "unicode, the letters of every script" : "latin1, the ASCII and Latin-1 letters");
  if (opts.letters_given) {
    line += " (--letters)";
  } else if (unicode) {
    line += " (the default under a UTF-8 locale)";
  } else {
    line += std::string(" (the default under a locale whose character set is ") +
            nl_langinfo(CODESET) + ")";
  }
  return error_message(p, line);
}

std::string word_rule_problem(const ChainOptions &opts) {
  // The default rule is unicode only where utf8_locale() held during parsing, so under an
  // unchanged locale this message can come only from an explicit --letters=unicode.
  if (opts.letters != WordRule::kUnicode || utf8_locale()) return "";
  return std::string("--letters=unicode needs a UTF-8 locale (this one's character set is ") +
         nl_langinfo(CODESET) + ")";
}

std::string help_text(Program p) {
  std::string text = p == Program::kChain ? kChainHead : kMpiHead;
  for (const HelpEntry &e : kHelpEntries) {
    if ((e.programs & program_mask(p)) != 0) text += e.lines;
  }
  text += p == Program::kChain ? kChainTail : kMpiTail;
  return text;
}

std::string version_text(Program p) {
  return std::string(program_name(p)) + " " + VERBAMILL_VERSION + "\n";
}

std::string usage_message(Program p, const std::string &problem) {
  // error_message already ends its line, so the hint starts on a line of its own; problem should
  // carry no newline itself.
  return error_message(p, problem) + "Try '" + program_name(p) + " --help' for more information.\n";
}

std::string error_message(Program p, const std::string &problem) {
  return std::string(program_name(p)) + ": " + problem + "\n";
}

int say(Program p, OutputWriter write, int fd, const std::string &text) {
  if (write(fd, text.data(), text.size()) == 0) return 0;
  // The error text is fetched before anything else is written, as the next write could change
  // errno.
  const std::string msg = error_message(p, std::string("write error: ") + std::strerror(errno));
  // Goes through write_full and not the caller's write, which has just failed. Its result is
  // ignored: there is nowhere left to report a second failure.
  workfiles::write_full(STDERR_FILENO, msg.data(), msg.size());
  return kFailureStatus;
}

ListingStyle listing_style(const ChainOptions &opts, bool color) {
  ListingStyle style;
  style.format = opts.format;
  style.color = color;
  style.utf8 = utf8_locale();
  // -q overrides -v: with both given no empty line is put before the table.
  style.separated = opts.verbose && !opts.quiet;
  return style;
}

// Builds the text from the last digit to the first and reverses it at the end. For 1234567 digits
// grows to "765,432,1" and comes back as "1,234,567".
std::string grouped_digits(long long n) {
  constexpr int kGroup = 3;
  const bool negative = n < 0;
  // The magnitude as unsigned, so that the most negative value is one too.
  unsigned long long v =
      negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string digits;
  int in_group = 0;
  // The body runs once even for 0, which gives "0" and not an empty string.
  do {
    // The comma is added just before a fourth digit, not after the third, so 100000 becomes
    // "100,000" with no comma in front.
    if (in_group == kGroup) {
      digits += ',';
      in_group = 0;
    }
    digits += static_cast<char>('0' + v % 10);
    v /= 10;
    ++in_group;
  } while (v != 0);
  // Appended last so that the reversal puts it first.
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

std::string shown_duration(double seconds) {
  constexpr double kTenths = 10;
  constexpr long long kMinute = 60;
  constexpr long long kHour = 3600;
  char text[64];
  if (seconds < kTenths) {
    // A negative time is shown as "0.00 s".
    std::snprintf(text, sizeof text, "%.2f s", seconds < 0 ? 0.0 : seconds);
  } else if (seconds < kMinute) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    // Rounded once, before minutes or hours are chosen, so the parts agree: 3599.6 becomes 3600
    // and prints "1 h 00 min", never "59 min 60 s". 125 seconds give "2 min 05 s".
    const long long s = std::llround(seconds);
    if (s < kHour) {
      std::snprintf(text, sizeof text, "%lld min %02lld s", s / kMinute, s % kMinute);
    } else {
      // % and / bind alike and run from left to right: for 3725 seconds, 3725 % 3600 is 125 and
      // 125 / 60 is 2, hence "1 h 02 min". The remaining seconds are dropped, not rounded.
      std::snprintf(text, sizeof text, "%lld h %02lld min", s / kHour, s % kHour / kMinute);
    }
  }
  return text;
}

std::string closing_line(const RunSummary &summary, bool color) {
  const ListingCounts &c = summary.counts;
  std::string line = "Counted " + grouped_digits(c.total) +
                     (c.total == 1 ? " word (" : " words (") + grouped_digits(c.distinct) +
                     " distinct";
  // A negative kept means that no filter was applied. 0 is a real count and is shown, for a run
  // whose filters left nothing.
  if (c.kept >= 0) line += ", " + grouped_digits(c.kept) + " after filters";
  line += ") in " + grouped_digits(static_cast<long long>(summary.inputs)) +
          (summary.inputs == 1 ? " file" : " files") + " in " + shown_duration(summary.seconds) +
          ": " + summary.result_label;
  // The newline follows the reset, so the colour ends on the line it began on.
  return color ? COLOR_GREEN + line + COLOR_RESET + "\n" : line + "\n";
}
