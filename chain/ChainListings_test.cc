// End-to-end tests of VerbamillChain's listings and result filters, with the
// real program in fresh scratch directories: the order of --top ties for any
// number of reducers and threads, every word of the result in TSV, CSV and
// JSON without --top, --min-count and --stop-words in the result file and
// the listing, and the refusals of their command lines.

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "WorkFiles.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::lines_of;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");
constexpr const char *kResult = workfiles::kDefaultResultFile + 2;  // no "./"
constexpr const char *kTmp = workfiles::kTmpDirName;
constexpr int kUsageStatus = 2;

std::vector<std::string> env_of(const std::string &locale) {
  return {"LC_ALL=" + locale, "NO_COLOR="};
}

std::string usage_error(const std::string &message) {
  return "VerbamillChain: " + message + "\nTry 'VerbamillChain --help' for more information.\n";
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A text whose words come in three counts, many words to each count, among
// them words that collate apart from their bytes under a language locale
// (accented letters, capitals): which reducer each word goes to, and so its
// place in the result file, changes with the number of reducers.
std::string tie_text() {
  std::vector<std::string> words = {"\xc3\xa9t\xc3\xa9",  // été
                                    "ete",
                                    "etre",
                                    "\xc3\xaatre",  // être
                                    "f",
                                    "Zebra",
                                    "zebre",
                                    "\xc3\x89"
                                    "cole",  // École
                                    "ecole",
                                    "apple"};
  for (int i = 0; i < 40; ++i) words.push_back(vmtest::numbered_word(i));
  std::string text;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (static_cast<int>(k % 3) >= round) text += words[k] + (k % 7 == 6 ? "\n" : " ");
    }
  }
  return text + "\n";
}

// One word of a result and its count.
struct Row {
  std::string word;
  long long count;
};

// The lines of a result file, in its order.
std::vector<Row> result_rows(const std::string &result) {
  std::vector<Row> rows;
  for (const std::string &line : lines_of(result)) {
    const std::size_t space = line.rfind(' ');
    rows.push_back({line.substr(0, space), std::stoll(line.substr(space + 1))});
  }
  return rows;
}

// rows as a listing ranks them under the current locale: by count
// descending, equal counts by strcoll, words it finds equal by bytes.
std::vector<Row> ranked(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
    if (a.count != b.count) return a.count > b.count;
    const int c = std::strcoll(a.word.c_str(), b.word.c_str());
    return c != 0 ? c < 0 : a.word < b.word;
  });
  return rows;
}

long long total_of(const std::vector<Row> &rows) {
  long long total = 0;
  for (const Row &r : rows) total += r.count;
  return total;
}

std::string share_of(long long count, long long total) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                100.0 * static_cast<double>(count) / static_cast<double>(total));
  return text;
}

// The TSV listing of rows, the shares of total.
std::string tsv_of(const std::vector<Row> &rows, long long total) {
  std::string out = "rank\tword\tcount\tshare\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += std::to_string(i + 1) + "\t" + rows[i].word + "\t" + std::to_string(rows[i].count) +
           "\t" + share_of(rows[i].count, total) + "\n";
  }
  return out;
}

// The rows of a result whose words the filters leave out: those counted
// fewer than min_count times and those of stop.
std::vector<Row> filtered(const std::vector<Row> &rows, long long min_count,
                          const std::vector<std::string> &stop) {
  std::vector<Row> kept;
  for (const Row &r : rows) {
    if (r.count >= min_count && std::find(stop.begin(), stop.end(), r.word) == stop.end()) {
      kept.push_back(r);
    }
  }
  return kept;
}

// ---------------------------------------------------------------------------
// The order of --top ties.

TEST(ChainListings, TopTiesAreInCollationOrderForEveryNumberOfReducersAndThreads) {
  static const struct {
    const char *r;
    const char *j;
  } runs[] = {{"1", "4"}, {"3", "1"}, {"3", "4"}, {"16", "1"}, {"16", "4"}};
  for (const char *locale : {"C.UTF-8", "en_US.UTF-8"}) {
    SCOPED_LOCALE_OR_SKIP(guard, locale);
    ScratchDir dir;
    write_file(dir.file("in"), tie_text());
    for (const char *format : {"--format=tsv", "--format=table"}) {
      const std::vector<std::string> listing = {"-q", "--top", "30", format, "in"};
      const RunResult first =
          vmtest::run(kChain, concat({"-r", "1", "-j", "1"}, listing), dir.path(), env_of(locale));
      ASSERT_EQ(first.status, 0) << locale << first.err;
      const std::string one_reducer = read_file(dir.file(kResult));
      const std::vector<Row> rows = result_rows(one_reducer);
      if (std::strcmp(format, "--format=tsv") == 0) {
        std::vector<Row> top = ranked(rows);
        top.resize(30);
        EXPECT_EQ(first.out, tsv_of(top, total_of(rows))) << locale;
      }
      for (const auto &run : runs) {
        const RunResult r = vmtest::run(kChain, concat({"-r", run.r, "-j", run.j}, listing),
                                        dir.path(), env_of(locale));
        ASSERT_EQ(r.status, 0) << locale << " -r " << run.r << r.err;
        EXPECT_EQ(r.out, first.out)
            << locale << " " << format << " -r " << run.r << " -j " << run.j;
      }
      // The fixture does what it is for: the order of the words in the
      // result changes with the number of reducers (the last run had 16).
      EXPECT_NE(read_file(dir.file(kResult)), one_reducer) << locale;
    }
  }
}

// ---------------------------------------------------------------------------
// Every word of the result without --top.

TEST(ChainListings, MachineFormatsWithoutTopListEveryWordOfTheResultInRankOrder) {
  for (const char *locale : {"C.UTF-8", "en_US.UTF-8"}) {
    SCOPED_LOCALE_OR_SKIP(guard, locale);
    ScratchDir dir;
    // A comma, a quote or a tab never is in a word: the CSV needs no quotes.
    write_file(dir.file("in"), tie_text());
    const RunResult tsv =
        vmtest::run(kChain, {"-q", "-r", "3", "--format=tsv", "in"}, dir.path(), env_of(locale));
    ASSERT_EQ(tsv.status, 0) << locale << tsv.err;
    EXPECT_EQ(tsv.err, "");
    const std::vector<Row> rows = result_rows(read_file(dir.file(kResult)));
    const std::vector<Row> want = ranked(rows);
    const long long total = total_of(rows);
    EXPECT_EQ(tsv.out, tsv_of(want, total)) << locale;

    const RunResult csv =
        vmtest::run(kChain, {"-q", "-r", "3", "--format=csv", "in"}, dir.path(), env_of(locale));
    ASSERT_EQ(csv.status, 0) << locale << csv.err;
    std::string csv_want = "rank,word,count,share\r\n";
    for (std::size_t i = 0; i < want.size(); ++i) {
      csv_want += std::to_string(i + 1) + "," + want[i].word + "," + std::to_string(want[i].count) +
                  "," + share_of(want[i].count, total) + "\r\n";
    }
    EXPECT_EQ(csv.out, csv_want) << locale;

    // JSON, with the banners of -v on standard error.
    const RunResult json =
        vmtest::run(kChain, {"-v", "-r", "3", "--format=json", "in"}, dir.path(), env_of(locale));
    ASSERT_EQ(json.status, 0) << locale << json.err;
    EXPECT_NE(json.err.find("[Reduce Stage]"), std::string::npos) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << json.out;
    ASSERT_EQ(parsed.size(), want.size()) << locale;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const nlohmann::json &row = parsed[i];
      EXPECT_EQ(row.size(), 4u);
      EXPECT_EQ(row.value("rank", 0), static_cast<int>(i) + 1);
      EXPECT_EQ(row.value("word", std::string()), want[i].word) << locale << " row " << i;
      EXPECT_EQ(row.value("count", 0LL), want[i].count) << locale << " row " << i;
      EXPECT_DOUBLE_EQ(row.value("share", 0.0), std::stod(share_of(want[i].count, total)));
    }
  }
}

TEST(ChainListings, AnEmptyResultListsNoWord) {
  static const struct {
    const char *format;
    const char *out;
  } cases[] = {
      {"tsv", "rank\tword\tcount\tshare\n"},
      {"csv", "rank,word,count,share\r\n"},
      {"json", "[]\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "1234 ... 5678\n");
    const RunResult r = vmtest::run(kChain, {"-q", std::string("--format=") + c.format, "in"},
                                    dir.path(), env_of("C"));
    EXPECT_EQ(r.status, 0) << c.format << r.err;
    EXPECT_EQ(r.out, c.out) << c.format;
    EXPECT_EQ(read_file(dir.file(kResult)), "");
  }
}

// ---------------------------------------------------------------------------
// --min-count and --stop-words.

TEST(ChainListings, FiltersLeaveWordsOutOfTheResultAndTheListing) {
  // The stop list as a user writes it: capitals, several words a line,
  // punctuation, blank lines; each line found and lowered by the word rule.
  const std::string stop_file = "The\nAND a\n\n  Etre, f!\nnotinthetext\n";
  const std::vector<std::string> stopped = {"the", "and", "a", "etre", "f"};
  const std::string text = tie_text() + "The the THE and And a A a a\n";
  static const struct {
    std::vector<std::string> options;
    long long min_count;
    bool stop;
  } cases[] = {
      {{"--min-count", "2"}, 2, false},       {{"--min-count=3"}, 3, false},
      {{"--stop-words", "stop"}, 0, true},    {{"--stop-words=stop", "--min-count", "2"}, 2, true},
      {{"--min-count", "1000"}, 1000, false},
  };
  for (const char *reducers : {"1", "5"}) {
    ScratchDir plain;
    write_file(plain.file("in"), text);
    ASSERT_EQ(vmtest::run(kChain, {"-q", "-r", reducers, "in"}, plain.path(), env_of("C")).status,
              0);
    const std::vector<Row> all = result_rows(read_file(plain.file(kResult)));
    const long long total = total_of(all);
    for (const auto &c : cases) {
      std::string label = std::string("-r ") + reducers;
      for (const std::string &o : c.options) label += " " + o;
      const std::vector<Row> kept =
          filtered(all, c.min_count, c.stop ? stopped : std::vector<std::string>{});
      ScratchDir dir;
      write_file(dir.file("in"), text);
      write_file(dir.file("stop"), stop_file);
      const RunResult r = vmtest::run(
          kChain, concat(concat({"-q", "-r", reducers, "--top", "4"}, c.options), {"in"}),
          dir.path(), env_of("C"));
      ASSERT_EQ(r.status, 0) << label << r.err;
      // The result holds the words kept, in the order of the whole result.
      std::string want_result;
      for (const Row &row : kept) want_result += row.word + " " + std::to_string(row.count) + "\n";
      EXPECT_EQ(read_file(dir.file(kResult)), want_result) << label;
      // The table's shares are of every word counted, which its title says.
      std::vector<Row> top = ranked(kept);
      if (top.size() > 4) top.resize(4);
      const std::vector<std::string> lines = lines_of(r.out);
      ASSERT_EQ(lines.size(), top.size() + 2) << label << "\n" << r.out;
      EXPECT_EQ(lines[0], "Top 4 of " + std::to_string(total) + " words (" +
                              std::to_string(all.size()) + " distinct, " +
                              std::to_string(kept.size()) + " after filters) in ./Result/vm.txt:")
          << label;
      for (std::size_t i = 0; i < top.size(); ++i) {
        EXPECT_NE(lines[i + 2].find("  " + top[i].word + " "), std::string::npos)
            << label << ": " << lines[i + 2];
        EXPECT_NE(lines[i + 2].find(share_of(top[i].count, total) + "%"), std::string::npos)
            << label << ": " << lines[i + 2];
      }
      // The whole listing is of the words kept too.
      const RunResult tsv = vmtest::run(
          kChain, concat(concat({"-q", "-r", reducers, "--format=tsv"}, c.options), {"in"}),
          dir.path(), env_of("C"));
      ASSERT_EQ(tsv.status, 0) << label << tsv.err;
      EXPECT_EQ(tsv.out, tsv_of(ranked(kept), total)) << label;
    }
  }
}

TEST(ChainListings, StopWordsAreTheWordsOfTheRunsWordRule) {
  SCOPED_LOCALE_OR_SKIP(guard, "en_US.UTF-8");
  // "Dvořák" is the words "dvo" and "ák" under latin1 and one word under
  // unicode; "ΕΛΛΆΔΑ" is no word under latin1 and "ελλάδα" under unicode.
  const std::string text =
      "Dvo\xc5\x99\xc3\xa1k dvo \xc3\xa1k \xce\xb5\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1 "
      "keep\n";
  const std::string stop =
      "DVO\xc5\x98\xc3\x81K\n\xce\x95\xce\x9b\xce\x9b\xce\x86\xce\x94\xce\x91\n";
  static const struct {
    const char *rule;
    const char *result;
  } cases[] = {
      {"--letters=latin1", "keep 1\n"},
      {"--letters=unicode", "\xc3\xa1k 1\ndvo 1\nkeep 1\n"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), text);
    write_file(dir.file("stop"), stop);
    const RunResult r = vmtest::run(kChain, {"-q", "-r", "1", c.rule, "--stop-words", "stop", "in"},
                                    dir.path(), env_of("en_US.UTF-8"));
    ASSERT_EQ(r.status, 0) << c.rule << r.err;
    EXPECT_EQ(read_file(dir.file(kResult)), c.result) << c.rule;
  }
}

TEST(ChainListings, RefusedFilterAndFormatOptionsWriteNothing) {
  static const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--stop-words", "missing", "in"},
       usage_error("cannot read the stop-word file 'missing': No such file or directory")},
      {{"--stop-words=sub", "in"},
       usage_error("cannot read the stop-word file 'sub': Is a directory")},
      {{"--min-count", "0", "in"}, usage_error("invalid minimum count '0' (1 to 2147483647)")},
      {{"--format=table", "in"},
       usage_error("--format=table is the format of the --top listing: give --top N too (tsv, "
                   "csv and json list every word without it)")},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file(dir.file("in"), "some words\n");
    vmtest::make_dir(dir.file("sub"));
    const RunResult r = vmtest::run(kChain, c.args, dir.path(), env_of("C"));
    EXPECT_EQ(r.status, kUsageStatus) << c.args.front();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file(kTmp))) << c.args.front();
    EXPECT_FALSE(file_exists(dir.file("Result"))) << c.args.front();
  }
}

}  // namespace
