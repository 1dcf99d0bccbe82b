// Tests of VerbamillChain's command line and of its choice of reducers.

#include "ChainOptions.h"

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Checks the command line parser by running it on literal argument lists and comparing the
// options, the inputs and the exact error text, then checks how input files are vetted and how the
// number of reducers follows from the number of records. The parser tests go through parse, which
// builds an argv, calls parse_chain_args and returns a Parsed. Its strings are copies, since the
// argument storage dies with the call; the char pointers inside opts must not be read afterwards.
// Most tests are tables of cases walked by one loop.
struct Parsed {
  ParseResult result;
  ChainOptions opts;
  std::string err;
  std::string output;  // opts.output points into the arguments, gone after parse
  std::vector<std::string> inputs;
};

Parsed parse(std::vector<std::string> args) {
  // Has to come before the pointers are taken, since inserting moves the strings. getopt starts at
  // index 1, so without a program name the first argument would be skipped.
  args.insert(args.begin(), "VerbamillChain");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // The null ends argv as for main and is not counted in argc, which is args.size().
  argv.push_back(nullptr);
  Parsed p;
  char err[256] = "";
  p.result = parse_chain_args(static_cast<int>(args.size()), argv.data(), &p.opts, err,
                              sizeof err);
  p.err = err;
  if (p.opts.output != nullptr) p.output = p.opts.output;
  // Read through argv and not args: the parser reorders the pointers, while args keeps the order
  // typed.
  for (int i = 0; i < p.opts.ninputs; ++i) p.inputs.push_back(argv[p.opts.first_input + i]);
  return p;
}

TEST(ChainOptions, ReadsOptionsAnywhereAmongTheInputs) {
  static const struct {
    std::vector<std::string> args;
    int reducers;
    std::string output;
    bool per_input;
    int top;
    std::vector<std::string> inputs;
  } cases[] = {
      {{"a"}, 0, "./Result/vm.txt", false, 0, {"a"}},
      {{"-r", "16", "a", "b"}, 16, "./Result/vm.txt", false, 0, {"a", "b"}},
      {{"a", "--reducers=3", "-o", "out.txt", "b"}, 3, "out.txt", false, 0, {"a", "b"}},
      {{"-m", "--top", "5", "a", "b"}, 0, "./Result/vm.txt", true, 5, {"a", "b"}},
      {{"-r1", "-t20", "--output=x/y", "a"}, 1, "x/y", false, 20, {"a"}},
      {{"--", "-r"}, 0, "./Result/vm.txt", false, 0, {"-r"}},
  };
  for (const auto &c : cases) {
    const Parsed p = parse(c.args);
    // Stops here on a failure, as the options of a refused command line say nothing about the
    // rest.
    ASSERT_EQ(p.result, ParseResult::kRun) << p.err;
    EXPECT_EQ(p.opts.reducers, c.reducers);
    EXPECT_EQ(p.output, c.output);
    EXPECT_EQ(p.opts.map_per_input, c.per_input);
    EXPECT_EQ(p.opts.top, c.top);
    EXPECT_EQ(p.inputs, c.inputs);
  }
}

TEST(ChainOptions, RefusesBadCommandLinesWithOneClearLine) {
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back("f" + std::to_string(i));
  many.push_back("-m");
  static const struct {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{}, "no input file"},
      {{"-r", "2"}, "no input file"},
      {{"-x", "a"}, "unknown option '-x'"},
      {{"--frobnicate", "a"}, "unknown option '--frobnicate'"},
      {{"a", "-r"}, "option '-r' needs a value"},
      {{"-r", "0", "a"}, "invalid number of reducers '0' (1 to 16)"},
      {{"-r", "17", "a"}, "invalid number of reducers '17' (1 to 16)"},
      {{"-r", "2x", "a"}, "invalid number of reducers '2x' (1 to 16)"},
      {{"-t", "0", "a"}, "invalid number of top words '0' (1 to 1000000)"},
      {{"-t", "", "a"}, "invalid number of top words '' (1 to 1000000)"},
      {{"-o", "", "a"}, "the result file name is empty"},
      {{"-m", "a"}, "--map-per-input needs 2 to 32 input files (1 given)"},
      {many, "--map-per-input needs 2 to 32 input files (33 given)"},
  };
  for (const auto &c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.result, ParseResult::kError) << c.err;
    EXPECT_EQ(p.err, c.err);
  }
  // Help and version need no input, and -h is still honoured after one.
  EXPECT_EQ(parse({"--help"}).result, ParseResult::kHelp);
  EXPECT_EQ(parse({"a", "-h"}).result, ParseResult::kHelp);
  EXPECT_EQ(parse({"--version"}).result, ParseResult::kVersion);
}

TEST(ChainOptions, ChecksThatEveryInputCanBeRead) {
  vmtest::ScratchDir dir;
  vmtest::write_file(dir.file("ok"), "x");
  const std::string ok = dir.file("ok"), missing = dir.file("missing"), sub = dir.path();
  static const struct {
    std::vector<const char *> inputs;
    std::string err;
  } cases[] = {
      {{ok.c_str(), ok.c_str()}, ""},
      {{ok.c_str(), missing.c_str()}, "cannot read '" + missing + "': No such file or directory"},
      {{sub.c_str()}, "cannot read '" + sub + "': Is a directory"},
  };
  for (const auto &c : cases) {
    // Fresh for each case, so that a message from the case before cannot be mistaken for this
    // one's.
    char err[512] = "";
    const int rc = check_inputs(c.inputs.data(), static_cast<int>(c.inputs.size()), err,
                                sizeof err);
    // An empty expected message stands for success, so one field gives both the return value and
    // the text.
    EXPECT_EQ(rc, c.err.empty() ? 0 : -1) << c.err;
    EXPECT_EQ(std::string(err), c.err);
  }
}

TEST(ChainOptions, ReducersGrowWithTheInputAndStayClearOfTheBatchLimit) {
  const long long cap = reducer_capacity();
  EXPECT_EQ(cap, 128LL * 262144);
  // These follow from the load formula below, whose limit is 0.75 * 33,554,432 = 25,165,824
  // records. One reducer takes 25,000,000 but not 26,000,000. For 160,000,000, 15 reducers would
  // give 25,600,000 and 16 give 25,000,000; 170,000,000 is over the limit even with 16, hence 0.
  static const struct {
    long long records;
    int reducers;
  } cases[] = {
      {0, 1},
      {1000, 1},
      {8'000'000, 1},           // the King James Bible ten times
      {25'000'000, 1},
      {26'000'000, 2},
      {82'000'000, 5},          // a hundred times
      {160'000'000, 16},
      {170'000'000, 0},         // too large even for 16
  };
  for (const auto &c : cases) {
    EXPECT_EQ(choose_reducers(c.records), c.reducers) << c.records;
  }
  // Whatever is chosen leaves the busiest reducer (the top word's tenth of
  // the text plus its share of the rest) inside three quarters of its limit.
  int last = 1;
  // Ends at 160,000,000 because a larger input can yield 0, which is no number of reducers to
  // compare or divide by.
  for (long long n = 0; n <= 160'000'000; n += 1'000'000) {
    const int r = choose_reducers(n);
    // With last starting at 1, this also keeps r from being 0 in the division below.
    ASSERT_GE(r, last) << n;
    last = r;
    EXPECT_LE(static_cast<double>(n) * (0.1 + 0.9 / r), 0.75 * static_cast<double>(cap)) << n;
  }
}

}  // namespace
