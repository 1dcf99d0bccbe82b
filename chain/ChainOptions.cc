// Command line of VerbamillChain.

#include "ChainOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "WorkFiles.h"

// Turns the argument vector into a ChainOptions and decides when output is coloured.
// parse_chain_args has getopt_long walk argv, checks each value as it is met and stops at the
// first bad one with a message in err. check_input_count comes later, once the caller knows how
// many inputs there really are. The string options are not copied: they point into argv, which has
// to outlive the ChainOptions. The parser works on getopt's global variables, so two threads must
// not run it at once.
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
      // NO_COLOR is looked at first, so when it is set terminal is not called; kAlways above wins
      // over it.
      return !no_color_requested() && terminal(fd);
  }
  // Reached only by a value that is none of the enumerators, which counts as no colour.
  return false;
}

namespace {

constexpr int kMinTop = 1;
constexpr int kMaxTop = 1000000;
constexpr int kMaxThreads = 1024;

// Long options without a short form.
enum : int {
  // Starts above the largest unsigned char, so that no value here can equal a short option's
  // letter in the switch of parse_chain_args.
  kOptVersion = 256,
  kOptFormat,
  kOptFiles0From,
  kOptColor,
  kOptPlot,
  kOptLetters,
};

// A null flag makes getopt_long return the last field, so a long option with a letter there shares
// the case of its short form. Unique prefixes are accepted too: --red means --reducers, while --re
// also fits --recursive and is refused. A new name can thus make an abbreviation ambiguous. The
// row of zeros ends the table.
constexpr option kLongOptions[] = {
    {"reducers", required_argument, nullptr, 'r'},
    {"output", required_argument, nullptr, 'o'},
    {"map-per-input", no_argument, nullptr, 'm'},
    {"top", required_argument, nullptr, 't'},
    {"format", required_argument, nullptr, kOptFormat},
    {"threads", required_argument, nullptr, 'j'},
    {"recursive", no_argument, nullptr, 'R'},
    {"files0-from", required_argument, nullptr, kOptFiles0From},
    {"quiet", no_argument, nullptr, 'q'},
    {"color", optional_argument, nullptr, kOptColor},
    {"colour", optional_argument, nullptr, kOptColor},
    {"plot", required_argument, nullptr, kOptPlot},
    {"letters", required_argument, nullptr, kOptLetters},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// text as a message shows it: one line whatever it holds. Control
// characters (a newline, say) are written as escapes.
std::string shown(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test; as
    // unsigned they are copied unchanged, which keeps UTF-8 names readable.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      // Backslash, x, two digits and the final NUL: 0x1B becomes \x1B.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads a whole decimal number in [lo, hi]; false for anything else.
bool parse_number(const char *text, int lo, int hi, int *out) {
  // For an empty text strtol returns 0 with end at the NUL, which the test of *end below would
  // take for a complete number.
  if (*text == '\0') return false;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // "2x" leaves end at the x, and 17 with hi 16 is out of range; *out keeps its old value in both
  // cases. The range check also makes the cast to int lossless.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

struct ColorName {
  const char *name;
  ColorWhen when;
};
constexpr ColorName kColorNames[] = {
    {"auto", ColorWhen::kAuto},     {"tty", ColorWhen::kAuto},   {"if-tty", ColorWhen::kAuto},
    {"always", ColorWhen::kAlways}, {"yes", ColorWhen::kAlways}, {"force", ColorWhen::kAlways},
    {"never", ColorWhen::kNever},   {"no", ColorWhen::kNever},   {"none", ColorWhen::kNever},
};

struct LetterName {
  const char *name;
  WordRule rule;
};
constexpr LetterName kLetterNames[] = {
    {"latin1", WordRule::kLatin1},
    {"unicode", WordRule::kUnicode},
};

}  // namespace

ParseResult parse_chain_args(int argc, char **argv, ChainOptions *opts, char *err,
                             std::size_t err_size) {
  opts->output = workfiles::kDefaultResultFile;
  opterr = 0;  // the messages are ours
  optind = 0;  // 0 makes glibc start afresh, also on a second call
  int c;
  // The leading colon makes getopt_long return ':' for a missing value, instead of the '?' it
  // gives for an unknown option. Repeated options are not errors: the last value stays.
  while ((c = getopt_long(argc, argv, ":r:o:mt:j:Rqh", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'r':
        if (!parse_number(optarg, 1, workfiles::kMaxReducers, &opts->reducers)) {
          std::snprintf(err, err_size, "invalid number of reducers '%s' (1 to %d)",
                        shown(optarg).c_str(), workfiles::kMaxReducers);
          return ParseResult::kError;
        }
        break;
      case 'o':
        if (*optarg == '\0') {
          std::snprintf(err, err_size, "the result file name is empty");
          return ParseResult::kError;
        }
        opts->output = optarg;
        break;
      case 'm':
        opts->map_per_input = true;
        break;
      case 't':
        if (!parse_number(optarg, kMinTop, kMaxTop, &opts->top)) {
          std::snprintf(err, err_size, "invalid number of top words '%s' (%d to %d)",
                        shown(optarg).c_str(), kMinTop, kMaxTop);
          return ParseResult::kError;
        }
        break;
      case kOptFormat:
        if (!parse_listing_format(optarg, &opts->format)) {
          std::snprintf(err, err_size, "invalid listing format '%s' (table, tsv, csv or json)",
                        shown(optarg).c_str());
          return ParseResult::kError;
        }
        break;
      case 'j':
        if (!parse_number(optarg, 1, kMaxThreads, &opts->threads)) {
          std::snprintf(err, err_size, "invalid number of threads '%s' (1 to %d)",
                        shown(optarg).c_str(), kMaxThreads);
          return ParseResult::kError;
        }
        break;
      case 'R':
        opts->recursive = true;
        break;
      case kOptFiles0From:
        if (*optarg == '\0') {
          std::snprintf(err, err_size, "the --files0-from file name is empty");
          return ParseResult::kError;
        }
        opts->files0_from = optarg;
        break;
      case 'q':
        opts->quiet = true;
        break;
      case kOptColor: {
        // An optional value counts only when attached with '=': in "--color never" the word never
        // is an input and the colour is kAlways.
        if (optarg == nullptr) {
          opts->color = ColorWhen::kAlways;
          break;
        }
        bool known = false;
        for (const ColorName &n : kColorNames) {
          if (std::strcmp(optarg, n.name) == 0) {
            opts->color = n.when;
            known = true;
          }
        }
        if (!known) {
          std::snprintf(err, err_size, "invalid colour choice '%s' (auto, always or never)",
                        shown(optarg).c_str());
          return ParseResult::kError;
        }
        break;
      }
      case kOptPlot:
        if (*optarg == '\0') {
          std::snprintf(err, err_size, "the plot file name is empty");
          return ParseResult::kError;
        }
        opts->plot = optarg;
        break;
      case kOptLetters: {
        bool known = false;
        for (const LetterName &n : kLetterNames) {
          if (std::strcmp(optarg, n.name) == 0) {
            opts->letters = n.rule;
            known = true;
          }
        }
        if (!known) {
          std::snprintf(err, err_size, "invalid word rule '%s' (latin1 or unicode)",
                        shown(optarg).c_str());
          return ParseResult::kError;
        }
        break;
      }
      case 'h':
        // Returns at once: later arguments are not checked, and first_input and ninputs are not
        // set.
        return ParseResult::kHelp;
      case kOptVersion:
        return ParseResult::kVersion;
      case ':':
        std::snprintf(err, err_size, "option '%s' needs a value", shown(argv[optind - 1]).c_str());
        return ParseResult::kError;
      default:
        // glibc leaves the letter in optopt for an unknown short option, which may stand inside a
        // cluster such as -qx, and 0 for an unknown long one, whose whole argument is shown
        // instead.
        if (optopt != 0) {
          const char opt[2] = {static_cast<char>(optopt), '\0'};
          std::snprintf(err, err_size, "unknown option '-%s'", shown(opt).c_str());
        } else {
          std::snprintf(err, err_size, "unknown option '%s'", shown(argv[optind - 1]).c_str());
        }
        return ParseResult::kError;
    }
  }
  // getopt_long has moved the inputs behind the options by now. "a --reducers=3 -o out.txt b" ends
  // as "--reducers=3 -o out.txt a b": argc is 6, optind 4, and two inputs remain.
  opts->first_input = optind;
  opts->ninputs = argc - optind;
  // Tested after the loop because inputs may stand on either side of the option.
  if (opts->files0_from != nullptr && opts->ninputs > 0) {
    std::snprintf(err, err_size, "file operands cannot be combined with --files0-from");
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

int check_input_count(const ChainOptions &opts, std::size_t ninputs, char *err,
                      std::size_t err_size) {
  // Without -m any count passes, even 0.
  if (opts.map_per_input &&
      (ninputs < 2 || ninputs > static_cast<std::size_t>(workfiles::kMaxMapFiles))) {
    std::snprintf(err, err_size, "--map-per-input needs 2 to %d input files (%zu given)",
                  workfiles::kMaxMapFiles, ninputs);
    return -1;
  }
  return 0;
}
