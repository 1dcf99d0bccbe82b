// Tests of VerbamillChain's command line and of its choice of reducers.

#include "CommandLine.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OptionTable.h"
#include "test_support.h"

namespace {

// Runs argument lists through the chain's parser and compares the options, inputs and messages
// that come out with tables of expected values. parse() turns strings into an argv, calls
// parse_chain_args() and returns a Parsed, which owns copies of the text that the options merely
// point at. The argument strings die when parse() returns, so tests compare those copies and leave
// the pointers inside opts alone. The limit on the number of inputs is tested apart from this, by
// calling check_input_count() with bare counts.
struct Parsed {
  ParseResult result;
  // Numbers, flags and enums in here stay valid after parse(); pointers into the arguments dangle
  // by then and must not be followed.
  ChainOptions opts;
  std::string err;
  std::string output;  // opts.output points into the arguments, gone after parse
  std::string plot;
  std::string files0;
  std::string work_dir;
  std::string stop_words;
  std::vector<std::string> inputs;
};

// Takes the list by value because the parser gets writable char pointers, which must point into
// strings this function owns.
Parsed parse(std::vector<std::string> args) {
  // The program name has to go in before any pointer is collected: inserting moves the strings,
  // and short ones keep their characters inside the object, so earlier pointers would go stale.
  args.insert(args.begin(), "VerbamillChain");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // Ends the array with a null pointer as main()'s argv does. The count passed below comes from
  // args, so it leaves this entry out.
  argv.push_back(nullptr);
  Parsed p;
  // Starts empty so that p.err is a valid, empty string when the parser writes no message.
  char err[256] = "";
  p.result = parse_chain_args(static_cast<int>(args.size()), argv.data(), &p.opts, err, sizeof err);
  p.err = err;
  // A null pointer leaves the copy empty, so a test cannot tell an option that was not given from
  // one set to an empty string.
  if (p.opts.output != nullptr) p.output = p.opts.output;
  if (p.opts.plot != nullptr) p.plot = p.opts.plot;
  if (p.opts.files0_from != nullptr) p.files0 = p.opts.files0_from;
  if (p.opts.work_dir != nullptr) p.work_dir = p.opts.work_dir;
  if (p.opts.stop_words != nullptr) p.stop_words = p.opts.stop_words;
  // Inputs are read from argv after the call, not from args, because the parser may reorder the
  // pointers. For "a --reducers=3 -o out.txt b" the inputs expected are a and b, which are
  // adjacent only once the options have been moved ahead of them.
  for (int i = 0; i < p.opts.ninputs; ++i) p.inputs.push_back(argv[p.opts.first_input + i]);
  return p;
}

TEST(ChainOptions, ReadsOptionsAnywhereAmongTheInputs) {
  // The rows cover values that are separate (-r 16), attached (-r1) and joined by an equals sign
  // (--reducers=3). A lone "-" counts as a value or an input, and after "--" even "-r" is an
  // input.
  const struct {
    std::vector<std::string> args;
    int reducers;
    std::string output;
    bool per_input;
    int top;
    std::vector<std::string> inputs;
  } cases[] = {
      {{"a"}, 0, "./Result/vm.txt", false, 0, {"a"}},
      {{}, 0, "./Result/vm.txt", false, 0, {}},
      {{"-r", "16", "a", "b"}, 16, "./Result/vm.txt", false, 0, {"a", "b"}},
      {{"a", "--reducers=3", "-o", "out.txt", "b"}, 3, "out.txt", false, 0, {"a", "b"}},
      {{"-m", "--top", "5", "a", "b"}, 0, "./Result/vm.txt", true, 5, {"a", "b"}},
      {{"-r1", "-t20", "--output=x/y", "a"}, 1, "x/y", false, 20, {"a"}},
      {{"-o", "-", "-"}, 0, "-", false, 0, {"-"}},
      {{"--", "-r"}, 0, "./Result/vm.txt", false, 0, {"-r"}},
  };
  for (const auto &c : cases) {
    const Parsed p = parse(c.args);
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the parser's message
    // is printed to show why.
    ASSERT_EQ(p.result, ParseResult::kRun) << p.err;
    EXPECT_EQ(p.opts.reducers, c.reducers);
    EXPECT_EQ(p.output, c.output);
    EXPECT_EQ(p.opts.map_per_input, c.per_input);
    EXPECT_EQ(p.opts.top, c.top);
    EXPECT_EQ(p.inputs, c.inputs);
  }
}

TEST(ChainOptions, ReadsTheOutputAndRunOptions) {
  const Parsed p =
      parse({"-j", "4", "-R", "-q", "-t", "5", "--format=json", "--color=never", "--plot", "p.svg",
             "--letters=unicode", "-z", "-v", "--binary=text", "d"});
  ASSERT_EQ(p.result, ParseResult::kRun) << p.err;
  EXPECT_EQ(p.opts.threads, 4);
  EXPECT_TRUE(p.opts.recursive);
  EXPECT_TRUE(p.opts.quiet);
  EXPECT_EQ(p.opts.format, ListingFormat::kJson);
  EXPECT_EQ(p.opts.color, ColorWhen::kNever);
  EXPECT_EQ(p.plot, "p.svg");
  EXPECT_EQ(p.opts.letters, WordRule::kUnicode);
  EXPECT_TRUE(p.opts.decompress);
  EXPECT_TRUE(p.opts.verbose);
  EXPECT_EQ(p.opts.binary, BinaryFiles::kText);
  const Parsed w = parse({"-c", "-T", "/scratch/w", "--clean", "a"});
  ASSERT_EQ(w.result, ParseResult::kRun) << w.err;
  EXPECT_TRUE(w.opts.combine);
  EXPECT_TRUE(w.opts.clean);
  EXPECT_EQ(w.work_dir, "/scratch/w");
  EXPECT_EQ(parse({"--work-dir=w", "a"}).work_dir, "w");
  EXPECT_EQ(parse({"a"}).opts.binary, BinaryFiles::kDefault);
  EXPECT_EQ(parse({"--binary", "skip", "a"}).opts.binary, BinaryFiles::kSkip);
  EXPECT_EQ(parse({"--decompress", "--verbose", "a"}).opts.decompress, true);
  const struct {
    const char *arg;
    ColorWhen when;
  } colors[] = {{"--color", ColorWhen::kAlways},
                {"--color=always", ColorWhen::kAlways},
                {"--color=auto", ColorWhen::kAuto},
                {"--colour=never", ColorWhen::kNever}};
  // The bare --color row expects kAlways although "a" follows it, so its value is optional and has
  // to be attached with an equals sign.
  for (const auto &c : colors) EXPECT_EQ(parse({c.arg, "a"}).opts.color, c.when) << c.arg;
  // No operand is given here, since naming files beside --files0-from is refused.
  const Parsed f = parse({"--files0-from=-"});
  ASSERT_EQ(f.result, ParseResult::kRun) << f.err;
  EXPECT_EQ(f.files0, "-");
  EXPECT_EQ(parse({"--threads=1", "a"}).opts.threads, 1);
}

TEST(ChainOptions, CombiningIsTheDefaultAndTheLastOfItsOptionsWins) {
  const struct {
    std::vector<std::string> args;
    bool combine;
  } cases[] = {
      {{"a"}, true},
      {{"-c", "a"}, true},
      {{"--combine", "a"}, true},
      {{"--no-combine", "a"}, false},
      {{"-c", "--no-combine", "a"}, false},
      {{"--no-combine", "a", "-c"}, true},
      {{"--no-combine", "--combine", "--no-combine", "a"}, false},
  };
  for (const auto &c : cases) {
    std::string label;
    // Joins the arguments into a label that tells the rows apart, as several of them start with
    // the same option.
    for (const std::string &a : c.args) label += a + " ";
    const Parsed p = parse(c.args);
    ASSERT_EQ(p.result, ParseResult::kRun) << label << p.err;
    EXPECT_EQ(p.opts.combine, c.combine) << label;
    // The size stands in for "an option was given": the plain row holds only "a", and the others
    // add nothing but combine options. A row with some unrelated option would break this shortcut.
    EXPECT_EQ(p.opts.combine_given, c.args.size() > 1) << label;
    EXPECT_EQ(p.inputs, std::vector<std::string>{"a"}) << label;
  }
  EXPECT_EQ(parse({"--no-combine=yes", "a"}).err, "option '--no-combine' takes no value");
}

TEST(ChainOptions, MachineFormatsWithoutTopListEveryWordAndFiltersAreRead) {
  // list_all is expected for json and tsv without --top, while csv with --top 3 turns it off. The
  // count 2147483647 is the largest accepted; one more is refused in the test of bad command
  // lines.
  const struct {
    std::vector<std::string> args;
    bool list_all;
    int min_count;
    std::string stop_words;
  } cases[] = {
      {{"a"}, false, 0, ""},
      {{"--format=json", "a"}, true, 0, ""},
      {{"--format", "tsv", "a"}, true, 0, ""},
      {{"--format=csv", "--top", "3", "a"}, false, 0, ""},
      {{"--format=table", "-t", "3", "a"}, false, 0, ""},
      {{"--min-count=2", "a"}, false, 2, ""},
      {{"a", "--min-count", "2147483647", "--stop-words", "stop.txt"},
       false,
       2147483647,
       "stop.txt"},
      {{"--stop-words=-", "--format=json", "a"}, true, 0, "-"},
  };
  for (const auto &c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_EQ(p.result, ParseResult::kRun) << p.err;
    // front() needs a non-empty list, so a row added here must hold at least one argument.
    EXPECT_EQ(p.opts.list_all, c.list_all) << c.args.front();
    EXPECT_EQ(p.opts.min_count, c.min_count) << c.args.front();
    EXPECT_EQ(p.stop_words, c.stop_words) << c.args.front();
    EXPECT_EQ(p.inputs, std::vector<std::string>{"a"});
  }
}

TEST(ChainOptions, RefusesBadCommandLinesWithOneClearLine) {
  const struct {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{"-x", "a"}, "unknown option '-x'"},
      {{"--frobnicate", "a"}, "unknown option '--frobnicate'"},
      {{"a", "-r"}, "option '-r' needs a value"},
      {{"-r", "0", "a"}, "invalid number of reducers '0' (1 to 16)"},
      {{"-r", "17", "a"}, "invalid number of reducers '17' (1 to 16)"},
      {{"-r", "2x", "a"}, "invalid number of reducers '2x' (1 to 16)"},
      {{"-t", "0", "a"}, "invalid number of top words '0' (1 to 1000000)"},
      {{"-t", "", "a"}, "invalid number of top words '' (1 to 1000000)"},
      {{"-o", "", "a"}, "the result file name is empty"},
      {{"-j", "0", "a"}, "invalid number of threads '0' (1 to 1024)"},
      {{"--format=xml", "a"}, "invalid listing format 'xml' (table, tsv, csv or json)"},
      {{"--color=sometimes", "a"}, "invalid colour choice 'sometimes' (auto, always or never)"},
      {{"--letters=greek", "a"}, "invalid word rule 'greek' (latin1 or unicode)"},
      {{"--plot=", "a"}, "the plot file name is empty"},
      {{"--files0-from=list", "a"}, "file operands cannot be combined with --files0-from"},
      // A message is one line whatever the argument holds: it is quoted
      // as a shell reads it back.
      {{"-r", "1\n", "a"}, "invalid number of reducers '1'$'\\n' (1 to 16)"},
      {{"--x\ny", "a"}, "unknown option '--x'$'\\n''y'"},
      {{"--format=\x01", "a"}, "invalid listing format ''$'\\001' (table, tsv, csv or json)"},
      {{"--format=it's", "a"}, "invalid listing format \"it's\" (table, tsv, csv or json)"},
      {{"--binary=maybe", "a"}, "invalid binary-file choice 'maybe' (skip or text)"},
      {{"-T", "", "a"}, "the work directory's name is empty"},
      {{"--clean=1", "a"}, "option '--clean' takes no value"},
      {{"--format=table", "a"},
       "--format=table is the format of the --top listing: give --top N too (tsv, csv and json "
       "list every word without it)"},
      {{"--min-count=0", "a"}, "invalid minimum count '0' (1 to 2147483647)"},
      {{"--min-count", "2147483648", "a"}, "invalid minimum count '2147483648' (1 to 2147483647)"},
      {{"--stop-words=", "a"}, "the stop-word file name is empty"},
      {{"a", "--stop-words"}, "option '--stop-words' needs a value"},
      // The option as the command line wrote it: long or short, in a
      // cluster, abbreviated.
      {{"--quiet=yes", "a"}, "option '--quiet' takes no value"},
      {{"--qui=yes", "a"}, "option '--qui' takes no value"},
      {{"--recursive=1", "a"}, "option '--recursive' takes no value"},
      {{"--help=x"}, "option '--help' takes no value"},
      {{"--version=1"}, "option '--version' takes no value"},
      {{"-qx", "a"}, "unknown option '-x'"},
      {{"--quiet", "-xq", "a"}, "unknown option '-x'"},
      {{"--frob=1", "a"}, "unknown option '--frob=1'"},
      {{"a", "--output"}, "option '--output' needs a value"},
      {{"a", "-qo"}, "option '-o' needs a value"},
      {{"a", "--top"}, "option '--top' needs a value"},
  };
  for (const auto &c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.result, ParseResult::kError) << c.err;
    // Compares the whole message, so any change of wording in the parser has to be made in this
    // table too.
    EXPECT_EQ(p.err, c.err);
  }
  EXPECT_EQ(parse({"--help"}).result, ParseResult::kHelp);
  // Help is expected even when an operand comes before the option.
  EXPECT_EQ(parse({"a", "-h"}).result, ParseResult::kHelp);
  EXPECT_EQ(parse({"--version"}).result, ParseResult::kVersion);
}

// The names of the option table's choices, which the completions offer,
// are values the command line takes.
TEST(ChainOptions, TakesEveryChoiceTheOptionTableOffers) {
  // Counts the names tried, so that the check after the loops can tell a real pass from one where
  // nothing ran.
  int choices = 0;
  for (const OptionSpec &o : kOptionTable) {
    if (o.value != OptionValue::kChoice) continue;
    // The choices are one string of names separated by white space, which the stream splits.
    std::istringstream names(o.choices);
    for (std::string name; names >> name; ++choices) {
      // Uses the attached form because an option with an optional value, such as --color, would
      // not take the next argument as its value.
      const std::string arg = std::string("--") + o.long_name + "=" + name;
      const Parsed p = parse({arg, "a"});
      EXPECT_EQ(p.result, ParseResult::kRun) << arg << ": " << p.err;
    }
  }
  // Without this lower bound the test would pass on a table that offers no choices at all.
  EXPECT_GE(choices, 4);
}

TEST(ChainOptions, MapPerInputTakesTwoTo32Inputs) {
  ChainOptions opts;
  opts.map_per_input = true;
  // Tries both limits and their outer neighbours: 2 and 32 pass, 1 and 33 fail. An empty err marks
  // a row that must succeed, and the expected return value, 0 or -1, is derived from it.
  const struct {
    std::size_t n;
    std::string err;
  } cases[] = {
      {1, "--map-per-input needs 2 to 32 input files (1 given)"},
      {2, ""},
      {32, ""},
      {33, "--map-per-input needs 2 to 32 input files (33 given)"},
  };
  for (const auto &c : cases) {
    // A fresh buffer for each row keeps the message for 1 input from showing up in the row for 2,
    // which expects none.
    char err[256] = "";
    EXPECT_EQ(check_input_count(opts, c.n, err, sizeof err), c.err.empty() ? 0 : -1) << c.n;
    EXPECT_EQ(std::string(err), c.err);
  }
  // With the flag off the limit of 32 no longer applies, so 1000 inputs are accepted.
  opts.map_per_input = false;
  char err[256] = "";
  EXPECT_EQ(check_input_count(opts, 1000, err, sizeof err), 0);
}

// A load table for tests, with records[i] records of hash residue i.
}  // namespace
