// End-to-end tests of VerbamillChain with the real stages, in scratch
// directories: counts against the tool pipeline, the reducers' stretches of
// the result file, accented text, the reducer choice, command-line errors
// and the --top table.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Suffle.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

// Each test builds a fresh scratch directory, writes its inputs there and runs the built programs
// with that directory as their working directory, so relative names such as Result/vm.txt and tmp/
// land inside it. It then checks the exit status before anything else, and after that the two
// streams and the files left behind. Results are mostly compared as maps from word to count,
// because the order of lines depends on the number of reducers. Where order itself matters, the
// test reads the lines or the printed table directly.
const std::string kChain = vmtest::bin_path("VerbamillChain");
const std::string kPipeline = vmtest::bin_path("Verbamill");
const std::string kSample = vmtest::source_path("samples/kjv-genesis-exodus.txt");

using vmtest::Counts;

// Counts of the pipeline's result.txt ("  count word" lines).
Counts pipeline_counts(const std::string &text) {
  Counts counts;
  for (const auto &line : lines_of(text)) {
    // For "  12 the", start is 2 and space is 4, so the count is "12" and the word is what follows
    // index 4. A line without a count would make substr or stoll throw.
    const auto start = line.find_first_not_of(' ');
    const auto space = line.find(' ', start);
    counts[line.substr(space + 1)] += std::stoll(line.substr(start, space - start));
  }
  return counts;
}

// The sample text cut into three inputs at line boundaries.
std::vector<std::string> split_sample(const ScratchDir &dir) {
  const auto lines = lines_of(read_file(kSample));
  std::vector<std::string> names;
  for (int part = 0; part < 3; ++part) {
    std::string text;
    for (std::size_t i = part; i < lines.size(); i += 3) text += lines[i] + "\n";
    names.push_back("part" + std::to_string(part));
    write_file(dir.file(names.back()), text);
  }
  return names;
}

TEST(VerbamillChain, CountsEqualThoseOfTheToolPipelineOnAsciiText) {
  ScratchDir dir;
  const std::vector<std::string> inputs = split_sample(dir);
  const auto expected = vmtest::run(kPipeline, inputs, dir.path(), {"LC_ALL=C"});
  ASSERT_EQ(expected.status, 0) << expected.err;
  const Counts want = pipeline_counts(read_file(dir.file("result.txt")));
  // Two empty maps would compare equal, so the reference must first prove to be of real size.
  ASSERT_GT(want.size(), 1000u);
  for (const char *reducers : {"1", "2", "16"}) {
    for (bool per_input : {false, true}) {
      std::vector<std::string> args = {"-r", reducers};
      if (per_input) args.push_back("-m");
      args.insert(args.end(), inputs.begin(), inputs.end());
      const auto r = vmtest::run(kChain, args, dir.path(), {"LC_ALL=C"});
      // The six runs share one directory. After a failed run the result of the run before would
      // still be there and match, so the test has to stop here.
      ASSERT_EQ(r.status, 0) << reducers << " " << per_input << r.err;
      EXPECT_EQ(vmtest::result_counts(read_file(dir.file("Result/vm.txt"))), want)
          << "-r " << reducers << (per_input ? " -m" : "");
    }
  }
}

TEST(VerbamillChain, EachReducerStretchIsSortedAndHoldsItsOwnWords) {
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [&](const char *locale) {
    ScratchDir dir;
    write_file(dir.file("in"), read_file(kSample) + "École été Ève zèbre eagle Zoe\n");
    const auto r =
        vmtest::run(kChain, {"-r", "3", "in"}, dir.path(), {std::string("LC_ALL=") + locale});
    ASSERT_EQ(r.status, 0) << r.err;
    // The result file is the stretch of reducer 0, then 1, then 2: each as
    // long as its shuffle file has distinct words.
    const auto result = lines_of(read_file(dir.file("Result/vm.txt")));
    std::vector<std::string> seen;
    std::size_t at = 0;
    for (int reducer = 0; reducer < 3; ++reducer) {
      std::vector<std::string> stretch;
      // The position at moves forward once over the whole file. A reducer without words gives an
      // empty stretch, which is accepted.
      while (at < result.size()) {
        const std::string word = result[at].substr(0, result[at].rfind(' '));
        // The 3 must equal the -r given above. With remainders 0 1 0 2, reducers 0 and 1 take one
        // word each, reducer 2 stops at once, and at stays at 2 of 4, which the size check after
        // the loop reports.
        if (hash_word(word.c_str()) % 3 != static_cast<unsigned>(reducer)) break;
        stretch.push_back(word);
        ++at;
      }
      EXPECT_TRUE(std::is_sorted(stretch.begin(), stretch.end(),
                                 [](const std::string &a, const std::string &b) {
                                   // strcoll follows the locale of the test process, which must be
                                   // the one the program ran under. In en_US.UTF-8 "école" sorts
                                   // among the e words, while its bytes would put it after "zoe".
                                   return std::strcoll(a.c_str(), b.c_str()) < 0;
                                 }))
          << locale << " reducer " << reducer;
      seen.insert(seen.end(), stretch.begin(), stretch.end());
    }
    EXPECT_EQ(at, result.size()) << locale << ": a word outside its reducer's stretch";
    // The order check lets equal neighbours pass, so a word written twice is looked for here.
    // Sorting by bytes brings duplicates together.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << locale;
  });
}

TEST(VerbamillChain, LowerCasesLatin1LettersSoCaseVariantsCountAsOne) {
  {
    SCOPED_LOCALE_OR_SKIP(installed, "en_US.UTF-8");  // the run below needs it
  }
  ScratchDir dir;
  write_file(dir.file("in"), "École école ÉCOLE, été Été; ÑANDÚ ñandú straße\n");
  // No --letters is given, so this covers the rule the program picks by itself under a UTF-8
  // locale.
  const auto r = vmtest::run(kChain, {"in"}, dir.path(), {"LC_ALL=en_US.UTF-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vmtest::result_counts(read_file(dir.file("Result/vm.txt"))),
            (Counts{{"école", 3}, {"été", 2}, {"ñandú", 2}, {"straße", 1}}));
}

TEST(VerbamillChain, PicksTheReducersItselfAndCreatesItsDirectories) {
  ScratchDir dir;
  write_file(dir.file("in"), "one two two\n");
  const auto r = vmtest::run(kChain, {"-v", "-o", "out/deep/res.txt", "in"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Without -m the map stage writes a single file, hence 1 input file, and three records need only
  // one reducer. The banner is printed because of -v.
  EXPECT_NE(r.err.find("[Suffle Stage]\tStart Suffle to process 1 input files and "
                       "generate 1 output files.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(vmtest::result_counts(read_file(dir.file("out/deep/res.txt"))),
            (Counts{{"one", 1}, {"two", 2}}));
  // Without --clean the work files stay after the run.
  EXPECT_TRUE(file_exists(dir.file("tmp/_suffle_0.tmp")));
}

TEST(VerbamillChain, SpreadsAnInputOverMoreReducersOrMergesOneReducerInPasses) {
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "34 million records take minutes under the sanitizers; "
                  "the default build runs this test";
#endif
  // 34 million records: more than the 128 batches of 262144 records that one
  // reducer can merge. 676 two-letter words, each as often as the others.
  ScratchDir dir;
  std::string line;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) line += std::string{a, b, ' '};
  }
  // Replacing the last space keeps the line at 676 * 3 = 2028 bytes and leaves "zz" whole.
  line.back() = '\n';
  constexpr int kLines = 50300;  // 50300 * 676 = 34,002,800 records
  {
    // The text takes about 102 MB. The block frees it before the program starts.
    std::string text;
    text.reserve(line.size() * kLines);
    for (int i = 0; i < kLines; ++i) text += line;
    write_file(dir.file("in"), text);
  }
  // Unasked, the fewest reducers that keep within one merge each.
  const auto r = vmtest::run(kChain, {"-v", "in"}, dir.path(), {"LC_ALL=C"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("generate 2 output files"), std::string::npos) << r.err;
  const std::string spread = read_file(dir.file("Result/vm.txt"));
  const Counts counts = vmtest::result_counts(spread);
  EXPECT_EQ(counts.size(), 676u);
  for (const auto &[word, n] : counts) EXPECT_EQ(n, kLines) << word;
  // One reducer asked for takes its 130 batch files of records "word 1" in
  // passes: the same counts (in one reducer's order), and no run file left.
  const auto one =
      vmtest::run(kChain, {"-q", "--no-combine", "-r", "1", "in"}, dir.path(), {"LC_ALL=C"});
  ASSERT_EQ(one.status, 0) << one.err;
  // 34,002,800 records in batches of 262,144 make 130 files, numbered 0 to 129. The run before
  // cannot have left this one, since it kept each reducer within 128 batches.
  EXPECT_TRUE(file_exists(dir.file("tmp/_batch_r0_129.tmp")));
  EXPECT_FALSE(file_exists(dir.file("tmp/_run_r0_0_0.tmp")));
  EXPECT_EQ(vmtest::result_counts(read_file(dir.file("Result/vm.txt"))), counts);
}

TEST(VerbamillChain, BadCommandLinesAndInputsTouchNoFile) {
  // A bad command line points to --help (status 2); an input named that
  // cannot be read is said as it is, as other tools say it (status 1).
  static const struct {
    std::vector<std::string> args;
    std::string message;
    int status;
  } cases[] = {
      {{"-x", "in"}, "unknown option '-x'", 2},
      {{"-r", "x", "in"}, "invalid number of reducers 'x' (1 to 16)", 2},
      {{"in", "missing"}, "cannot read 'missing': No such file or directory", 1},
      {{"in", "."}, "cannot read '.': is a directory (use -R to count its files)", 1},
      {{"-m", "in"}, "--map-per-input needs 2 to 32 input files (1 given)", 2},
  };
  // A directory of its own for each case keeps one case's files from hiding or causing another's
  // failure.
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "word\n");
    const auto r = vmtest::run(kChain, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.message;
    const std::string try_help =
        c.status == 2 ? "Try 'VerbamillChain --help' for more information.\n" : "";
    EXPECT_EQ(r.err, "VerbamillChain: " + c.message + "\n" + try_help);
    EXPECT_EQ(r.out, "");
    // Arguments and inputs are checked before the work directory is made, so a refused run must
    // leave neither directory.
    EXPECT_FALSE(file_exists(dir.file("tmp"))) << c.message;
    EXPECT_FALSE(file_exists(dir.file("Result"))) << c.message;
  }
}

TEST(VerbamillChain, HelpAndVersion) {
  ScratchDir dir;
  const auto help = vmtest::run(kChain, {"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the text free to change.
  EXPECT_EQ(help.out.rfind("Usage: VerbamillChain [options] [FILE...]\n", 0), 0u);
  const auto version = vmtest::run(kChain, {"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("VerbamillChain ", 0), 0u);
  EXPECT_FALSE(file_exists(dir.file("tmp")));
}

TEST(VerbamillChain, TopRanksByCountWithTiesInResultOrder) {
  ScratchDir dir;
  write_file(dir.file("in"), "b a c b a d e e e\n");
  // One reducer under the C locale makes result order plain byte order, so a precedes b at 2 each.
  // At 1 each, c takes the fourth row and d falls outside the limit. The bars scale to the largest
  // count: 2 of 3 gives 27 of 40 marks.
  const auto r = vmtest::run(kChain, {"-r", "1", "--top", "4", "in"}, dir.path(), {"LC_ALL=C"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output carries the listing alone.
  EXPECT_EQ(r.out,
            "Top 4 of 9 words (5 distinct) in ./Result/vm.txt:\n"
            "rank  word  count    share\n"
            "   1  e         3   33.33%  ########################################\n"
            "   2  a         2   22.22%  ###########################\n"
            "   3  b         2   22.22%  ###########################\n"
            "   4  c         1   11.11%  #############\n");
}

}  // namespace
