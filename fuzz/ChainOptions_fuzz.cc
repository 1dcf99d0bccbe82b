// Fuzz target of VerbamillChain's command line (parse_chain_args) on
// argument vectors built from the input split at its NUL bytes. For every
// input the parse never crashes and gives one of its four results, again
// the same on a second parse, where a smaller message buffer gets a prefix
// of the first message. Against a plain reading of the GNU command line
// (options and their values as getopt_long takes them, unique prefixes of
// long options, "--" ending the options):
//   - kRun only when every option was well-formed and neither help nor
//     version was asked for; the inputs are then exactly the non-option
//     arguments in their order, none with --files0-from, and the last value
//     of each option is the one in effect;
//   - kHelp or kVersion only when that option comes before any ill-formed
//     one, and kError whenever an ill-formed one comes first;
//   - on kError the message is one line: not empty, no newline;
//     --format=table without --top is an error, and the other formats
//     without --top list every word of the result.
//
// The reference knows the options' names and whether each takes a value;
// which values an option accepts is parse_chain_args's own business (only
// the numbers of accepted values are compared).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "FuzzSupport.h"
#include "WorkFiles.h"

namespace {

constexpr const char *kProgram = "VerbamillChain";
constexpr std::size_t kErrBytes = 256;
constexpr std::size_t kMaxShortErrBytes = 40;
constexpr const char kShortOptions[] = "r:o:mcT:t:j:RLzqvh";

enum class Arg { kNone, kRequired, kOptional };

struct LongOption {
  const char *name;
  Arg arg;
  char key;  // the short option it stands for, or one of kKey*
};
// Keys of the long options without a short form.
constexpr char kKeyFormat = 'F';
constexpr char kKeyFiles0 = '0';
constexpr char kKeyColor = 'C';
constexpr char kKeyPlot = 'P';
constexpr char kKeyLetters = 'W';
constexpr char kKeyVersion = 'V';
constexpr char kKeyBinary = 'B';
constexpr char kKeyClean = 'K';
constexpr char kKeyNoCombine = 'X';
constexpr char kKeyMinCount = 'N';
constexpr char kKeyStopWords = 'S';
constexpr LongOption kLongOptions[] = {
    {"reducers", Arg::kRequired, 'r'},
    {"output", Arg::kRequired, 'o'},
    {"map-per-input", Arg::kNone, 'm'},
    {"combine", Arg::kNone, 'c'},
    {"no-combine", Arg::kNone, kKeyNoCombine},
    {"work-dir", Arg::kRequired, 'T'},
    {"clean", Arg::kNone, kKeyClean},
    {"top", Arg::kRequired, 't'},
    {"format", Arg::kRequired, kKeyFormat},
    {"min-count", Arg::kRequired, kKeyMinCount},
    {"stop-words", Arg::kRequired, kKeyStopWords},
    {"threads", Arg::kRequired, 'j'},
    {"recursive", Arg::kNone, 'R'},
    {"dereference-recursive", Arg::kNone, 'L'},
    {"files0-from", Arg::kRequired, kKeyFiles0},
    {"binary", Arg::kRequired, kKeyBinary},
    {"decompress", Arg::kNone, 'z'},
    {"quiet", Arg::kNone, 'q'},
    {"verbose", Arg::kNone, 'v'},
    {"color", Arg::kOptional, kKeyColor},
    {"colour", Arg::kOptional, kKeyColor},
    {"plot", Arg::kRequired, kKeyPlot},
    {"letters", Arg::kRequired, kKeyLetters},
    {"help", Arg::kNone, 'h'},
    {"version", Arg::kNone, kKeyVersion},
};

// What the first option that decides the result is.
enum class First { kNone, kHelp, kVersion, kIllFormed };

// One option as the reference reads it, and its value when it has one.
struct Taken {
  char key;
  bool has_value;
  std::string value;
};

struct Reading {
  First first = First::kNone;
  std::vector<Taken> options;         // up to the first deciding one
  std::vector<std::string> operands;  // when first is kNone
};

// The long option named by the n bytes at name: an exact name, or a prefix
// of names that all mean the same option. nullptr when none or ambiguous.
const LongOption *find_long(const char *name, std::size_t n) {
  const LongOption *found = nullptr;
  for (const LongOption &o : kLongOptions) {
    if (std::strlen(o.name) == n && std::strncmp(o.name, name, n) == 0) return &o;
  }
  for (const LongOption &o : kLongOptions) {
    if (std::strncmp(o.name, name, n) != 0) continue;
    if (found == nullptr) {
      found = &o;
    } else if (found->arg != o.arg || found->key != o.key) {
      return nullptr;
    }
  }
  return found;
}

// Reads args as getopt_long with kShortOptions and kLongOptions does
// (options permuted before the operands), up to the first option that
// decides the result.
Reading read_command_line(const std::vector<std::string> &args) {
  Reading r;
  const auto decide = [&r](char key) {
    if (key == 'h') r.first = First::kHelp;
    if (key == kKeyVersion) r.first = First::kVersion;
    return r.first != First::kNone;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--") {
      r.operands.insert(r.operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return r;
    }
    if (a.size() < 2 || a[0] != '-') {
      r.operands.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption *const o = find_long(name.c_str(), name.size());
      if (o == nullptr || (eq != std::string::npos && o->arg == Arg::kNone) ||
          (eq == std::string::npos && o->arg == Arg::kRequired && i + 1 == args.size())) {
        r.first = First::kIllFormed;
        return r;
      }
      Taken t{o->key, false, ""};
      if (eq != std::string::npos) {
        t = {o->key, true, a.substr(eq + 1)};
      } else if (o->arg == Arg::kRequired) {
        t = {o->key, true, args[++i]};
      }
      r.options.push_back(t);
      if (decide(o->key)) return r;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      const char *const entry = c == ':' ? nullptr : std::strchr(kShortOptions, c);
      if (entry == nullptr) {
        r.first = First::kIllFormed;
        return r;
      }
      if (entry[1] != ':') {
        r.options.push_back({c, false, ""});
        if (decide(c)) return r;
        continue;
      }
      if (k + 1 < a.size()) {
        r.options.push_back({c, true, a.substr(k + 1)});
      } else if (i + 1 < args.size()) {
        r.options.push_back({c, true, args[++i]});
      } else {
        r.first = First::kIllFormed;
        return r;
      }
      break;
    }
  }
  return r;
}

// The last value given for option key, or nullptr.
const std::string *last_value(const Reading &r, char key) {
  const std::string *v = nullptr;
  for (const Taken &t : r.options) {
    if (t.key == key && t.has_value) v = &t.value;
  }
  return v;
}

bool given(const Reading &r, char key) {
  for (const Taken &t : r.options) {
    if (t.key == key) return true;
  }
  return false;
}

// Whether the run combines: the last of -c and --no-combine says, and
// combining is the default.
bool combines(const Reading &r) {
  bool combine = true;
  for (const Taken &t : r.options) {
    if (t.key == 'c') combine = true;
    if (t.key == kKeyNoCombine) combine = false;
  }
  return combine;
}

// The number an accepted value stands for.
int number_of(const std::string *v) { return v == nullptr ? 0 : std::atoi(v->c_str()); }

std::string text_of(const char *p) { return p == nullptr ? std::string("(none)") : p; }

void expect_text(const char *got, const std::string *value, const char *fallback,
                 const char *what) {
  const std::string want = value != nullptr ? *value : text_of(fallback);
  FUZZ_REQUIRE(text_of(got) == want, "%s is '%s', not '%s'", what,
               fuzz::escaped(text_of(got)).c_str(), fuzz::escaped(want).c_str());
}

// The outcome of one parse of args.
struct Parsed {
  ParseResult result;
  ChainOptions opts;
  std::string err;
  std::vector<std::string> inputs;
};

// Parses a fresh argv of args with a message buffer of exactly err_size
// bytes, so that any write past it is caught.
Parsed parse(std::vector<std::string> args, std::size_t err_size) {
  args.insert(args.begin(), kProgram);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::unique_ptr<char[]> err(new char[err_size]);
  err[0] = '\0';
  Parsed p;
  p.result =
      parse_chain_args(static_cast<int>(args.size()), argv.data(), &p.opts, err.get(), err_size);
  FUZZ_REQUIRE(strnlen(err.get(), err_size) < err_size, "message not terminated in its buffer");
  p.err = err.get();
  const int argc = static_cast<int>(args.size());
  FUZZ_REQUIRE(p.result != ParseResult::kRun || (p.opts.first_input >= 1 && p.opts.ninputs >= 0 &&
                                                 p.opts.first_input + p.opts.ninputs == argc),
               "inputs %d .. +%d of %d arguments", p.opts.first_input, p.opts.ninputs, argc);
  if (p.result == ParseResult::kRun) {
    for (int i = 0; i < p.opts.ninputs; ++i) p.inputs.push_back(argv[p.opts.first_input + i]);
    // The options point into the arguments, which go away with this call.
    p.opts.output = nullptr;
    p.opts.files0_from = nullptr;
    p.opts.plot = nullptr;
    p.opts.work_dir = nullptr;
    p.opts.stop_words = nullptr;
  }
  return p;
}

const char *result_name(ParseResult r) {
  switch (r) {
    case ParseResult::kRun:
      return "kRun";
    case ParseResult::kHelp:
      return "kHelp";
    case ParseResult::kVersion:
      return "kVersion";
    case ParseResult::kError:
      return "kError";
  }
  return "not one of the four";
}

// The options of a kRun parse (on a fresh argv, to read its strings).
void check_run(const std::vector<std::string> &args, const Reading &r) {
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), kProgram);
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChainOptions opts;
  char err[kErrBytes] = "";
  FUZZ_REQUIRE(parse_chain_args(static_cast<int>(copy.size()), argv.data(), &opts, err,
                                sizeof err) == ParseResult::kRun,
               "a third parse did not run: %s", err);
  FUZZ_REQUIRE(opts.reducers == number_of(last_value(r, 'r')), "reducers %d", opts.reducers);
  FUZZ_REQUIRE(opts.top == number_of(last_value(r, 't')), "top %d", opts.top);
  FUZZ_REQUIRE(opts.threads == number_of(last_value(r, 'j')), "threads %d", opts.threads);
  FUZZ_REQUIRE(opts.min_count == number_of(last_value(r, kKeyMinCount)), "min-count %d",
               opts.min_count);
  expect_text(opts.stop_words, last_value(r, kKeyStopWords), nullptr, "stop-words");
  FUZZ_REQUIRE(opts.list_all == (given(r, kKeyFormat) && !given(r, 't')), "list-all %d",
               opts.list_all);
  expect_text(opts.output, last_value(r, 'o'), workfiles::kDefaultResultFile, "output");
  expect_text(opts.files0_from, last_value(r, kKeyFiles0), nullptr, "files0-from");
  expect_text(opts.plot, last_value(r, kKeyPlot), nullptr, "plot");
  FUZZ_REQUIRE(opts.map_per_input == given(r, 'm'), "map-per-input %d", opts.map_per_input);
  // -L is a walk that follows links.
  FUZZ_REQUIRE(opts.follow_links == given(r, 'L'), "dereference-recursive %d", opts.follow_links);
  FUZZ_REQUIRE(opts.recursive == (given(r, 'R') || given(r, 'L')), "recursive %d", opts.recursive);
  FUZZ_REQUIRE(opts.quiet == given(r, 'q'), "quiet %d", opts.quiet);
  FUZZ_REQUIRE(opts.decompress == given(r, 'z'), "decompress %d", opts.decompress);
  FUZZ_REQUIRE(opts.combine == combines(r), "combine %d", opts.combine);
  FUZZ_REQUIRE(opts.combine_given == (given(r, 'c') || given(r, kKeyNoCombine)), "combine given %d",
               opts.combine_given);
  FUZZ_REQUIRE(opts.clean == given(r, kKeyClean), "clean %d", opts.clean);
  expect_text(opts.work_dir, last_value(r, 'T'), nullptr, "work-dir");
  FUZZ_REQUIRE(opts.verbose == given(r, 'v'), "verbose %d", opts.verbose);
  // The last --letters given, else the default of the locale's character set.
  const std::string *const letters = last_value(r, kKeyLetters);
  FUZZ_REQUIRE(opts.letters_given == (letters != nullptr), "letters given %d", opts.letters_given);
  const WordRule rule = letters == nullptr      ? default_word_rule()
                        : *letters == "unicode" ? WordRule::kUnicode
                                                : WordRule::kLatin1;
  FUZZ_REQUIRE(opts.letters == rule, "letters %d", static_cast<int>(opts.letters));
  FUZZ_REQUIRE(opts.files0_from == nullptr || opts.ninputs == 0, "%d inputs with --files0-from",
               opts.ninputs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> args;
  const char *const text = reinterpret_cast<const char *>(data);
  for (std::size_t start = 0; start < size;) {
    const void *const nul = std::memchr(text + start, '\0', size - start);
    const std::size_t end = nul != nullptr ? static_cast<const char *>(nul) - text : size;
    args.emplace_back(text + start, end - start);
    start = end + 1;
  }

  const Parsed p = parse(args, kErrBytes);
  const Reading r = read_command_line(args);
  // --format=table is the format of the --top listing: alone it is refused.
  const std::string *const format = last_value(r, kKeyFormat);
  const bool format_alone =
      r.first == First::kNone && format != nullptr && *format == "table" && !given(r, 't');
  switch (p.result) {
    case ParseResult::kRun:
      FUZZ_REQUIRE(r.first == First::kNone, "kRun where the reading stops at option %zu",
                   r.options.size());
      FUZZ_REQUIRE(!format_alone, "kRun with --format=table and no --top");
      FUZZ_REQUIRE(p.inputs == r.operands, "%zu inputs, %zu operands", p.inputs.size(),
                   r.operands.size());
      check_run(args, r);
      break;
    case ParseResult::kHelp:
    case ParseResult::kVersion: {
      const First want = p.result == ParseResult::kHelp ? First::kHelp : First::kVersion;
      FUZZ_REQUIRE(r.first == want, "%s where the reading finds %d first", result_name(p.result),
                   static_cast<int>(r.first));
      break;
    }
    case ParseResult::kError:
      FUZZ_REQUIRE(!p.err.empty(), "kError without a message");
      FUZZ_REQUIRE(p.err.find('\n') == std::string::npos, "message of more than one line: '%s'",
                   fuzz::escaped(p.err).c_str());
      break;
    default:
      fuzz::fail("result %d is not one of the four", static_cast<int>(p.result));
  }
  if (r.first == First::kIllFormed || format_alone) {
    FUZZ_REQUIRE(p.result == ParseResult::kError, "%s where an ill-formed option comes first",
                 result_name(p.result));
  }

  // Again, with a message buffer of another size: the same result, and a
  // prefix of the same message.
  const std::size_t small = 1 + size % kMaxShortErrBytes;
  const Parsed again = parse(args, small);
  FUZZ_REQUIRE(again.result == p.result, "second parse gave %s, first %s",
               result_name(again.result), result_name(p.result));
  FUZZ_REQUIRE(p.err.compare(0, again.err.size(), again.err) == 0 &&
                   again.err.size() == std::min(p.err.size(), small - 1),
               "message '%s' in %zu bytes, '%s' in %zu", fuzz::escaped(again.err).c_str(), small,
               fuzz::escaped(p.err).c_str(), kErrBytes);
  if (p.result == ParseResult::kRun) {
    FUZZ_REQUIRE(again.inputs == p.inputs, "second parse found other inputs");
  }
  return 0;
}
