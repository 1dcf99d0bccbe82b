// Tests that the threaded stages give the bytes of the sequential ones:
// every work file, the result and the console lines (times and pids
// masked), whatever the number of threads and however small the pieces of
// work are cut; and that a failure in one thread ends the run as the
// sequential run would end it.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChainInputs.h"
#include "ChainStages.h"
#include "ChainTestSupport.h"
#include "CommandLine.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "InputSize.h"
#include "test_support.h"

namespace {

using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

using chaintest::end_on_failure;

const std::string kChain = vmtest::bin_path("VerbamillChain");

// Every file under dir (but the lock), as "relative path" -> content.
std::vector<std::pair<std::string, std::string>> files_under(const std::string &dir) {
  const RunResult ls = vmtest::run("/usr/bin/find", {".", "-type", "f"}, dir);
  std::vector<std::string> names = vmtest::lines_of(ls.out);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string &n : names) {
    if (n.find(".verbamill.lock") != std::string::npos) continue;
    files.emplace_back(n, read_file(dir + "/" + n));
  }
  return files;
}

// Console lines with the times and process ids that differ between runs:
// those of the banners and the closing line's.
std::string masked(const std::string &console) {
  static const std::regex times("[0-9]+[.,][0-9]{3} secs");
  static const std::regex pids("(Mapper|Suflle|Reducer)_[0-9]+");
  static const std::regex run_time(" in [0-9][0-9. minh]* (s|min): ");
  return std::regex_replace(
      std::regex_replace(std::regex_replace(console, times, "T secs"), pids, "$1_P"), run_time,
      " in T: ");
}

// How the map reads the inputs of a run.
enum class Reading {
  kAsChecked,   // as the program's check gives them: regular files by position
  kInSequence,  // as inputs of no known size (a pipe's): in sequence, by one thread
  kPipes,       // each through a pipe a thread of the run's process fills
};

// How one run of the stages is made in process.
struct StageRun {
  int threads = 1;
  ParallelTuning tuning;
  bool per_input = false;
  int reducers = 1;
  WordRule rule = WordRule::kLatin1;
  bool combine = false;
  Reading reading = Reading::kAsChecked;
};

// The input name (in the current directory) as the program's check of its
// inputs leaves it for the map: a regular file with its size, whether the
// size tells its bytes; or, read in sequence, a name alone.
ChainInput checked_input(const std::string &name, Reading reading) {
  ChainInput in;
  in.name = name;
  struct stat st;
  if (reading != Reading::kAsChecked || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return in;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  in.regular = true;
  in.size = st.st_size;
  in.size_known = fd >= 0 && input_size_trusted(fd, st);
  if (fd >= 0) ::close(fd);
  return in;
}

// Runs the three stages over inputs in dir, in a child under locale, as
// the chain does, with the result in dir/result.
RunResult run_stages(const ScratchDir &dir, const std::vector<std::string> &inputs,
                     const char *locale, const StageRun &how) {
  return vmtest::run_in_child(
      [&] {
        if (std::setlocale(LC_ALL, locale) == nullptr) _exit(99);
        vmtest::make_dir("tmp");
        std::vector<ChainInput> list;
        for (const std::string &name : inputs) list.push_back(checked_input(name, how.reading));
        std::vector<std::thread> writers;
        if (how.reading == Reading::kPipes) {
          // A FIFO named as an operand is kept open from the check on.
          for (ChainInput &in : list) {
            int fds[2];
            if (::pipe(fds) != 0) _exit(98);
            in.fd = fds[0];
            writers.emplace_back([text = read_file(in.name), fd = fds[1]] {
              for (std::size_t at = 0; at < text.size();) {
                const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
              }
              ::close(fd);
            });
          }
        }
        ChainRun run;
        run.threads = how.threads;
        run.tuning = how.tuning;
        run.map_per_input = how.per_input;
        run.rule = how.rule;
        run.combine = how.combine;
        std::unique_ptr<std::uint64_t[]> counts(new std::uint64_t[routing::kLoadResidues]());
        routing::LoadTable load;
        load.counts = counts.get();
        end_on_failure(chain_map(run, &list, &load));
        for (std::thread &w : writers) w.join();
        end_on_failure(
            chain_shuffle(run, how.per_input ? static_cast<int>(inputs.size()) : 1, how.reducers));
        const int fd = ::open("result", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        end_on_failure(chain_reduce(run, fd, how.reducers));
        chain_done(run);
        ::close(fd);
      },
      dir.path());
}

// Tunings that cut the work into very small pieces (a combining map's
// into pieces of 7 bytes, every one of them counted, in a table written
// out at every second distinct word).
std::vector<std::pair<const char *, ParallelTuning>> small_tunings() {
  ParallelTuning tiny;
  tiny.map_chunk = 7;
  tiny.combine_chunk = 7;
  tiny.combine_sample = 3;
  tiny.combine_skip_percent = 100;
  tiny.combine_table_words = 2;
  tiny.map_max_chunk = 64;  // longer stretches without a split point go in order
  tiny.route_chunk = 50;
  tiny.merge_min_split = 0;  // every reducer merged in ranges
  tiny.reduce_stretch = 100;
  tiny.reduce_min_stretch = 1;
  ParallelTuning small;
  small.map_chunk = 4096;
  small.combine_chunk = 4096;
  small.map_max_chunk = 8192;
  small.route_chunk = 4096;
  small.merge_min_split = 0;
  small.reduce_stretch = 4096;
  small.reduce_min_stretch = 1;
  return {{"tiny pieces", tiny}, {"small pieces", small}};
}

// A text that puts every kind of cut point near every offset: words of
// every length up to past 255 bytes, two-byte letters, characters of three
// and four bytes, invalid sequences, bytes that are letters only in
// ISO-8859-1, and stretches without any split point.
std::string stress_text(std::size_t bytes, unsigned int seed) {
  static const char *const kPieces[] = {
      "the ",
      "And ",
      "\xC3\xA9t\xC3\xA9 ",
      "\xC3\x89"
      "COLE ",
      "x\xE2\x82\xAC"
      "y ",
      "a\xF0\x9F\x98\x80"
      "b ",
      "c\xC3"
      "Ad ",
      "ab\x89"
      "cd ",
      "\xFF\xF8 ",
      "e\xC2\xA0"
      "f ",
      "\xAA\xB5\xBA ",
      "\n",
      "l'\xC3\xA9t\xC3\xA9 ",
      "dvo\xC5\x99\xC3\xA1k ",
      "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 ",
      "\xE6\x97\xA5\xE6\x9C\xAC ",
      "e\xCC\x81t ",
      "\xF0\x9D\x90\x80\xF0\x9D\x90\x81 ",
      "\xE2\x82 ",
      "\xED\xA0\x80 ",
      "\xC0\x80 ",
      "zz",
  };
  std::string text;
  unsigned int s = seed;
  const auto next = [&s] {
    s = s * 1103515245u + 12345u;
    return (s >> 16) & 0x7FFF;
  };
  while (text.size() < bytes) {
    const unsigned int pick = next() % 40;
    if (pick < 22) {
      text += kPieces[pick];
    } else if (pick < 36) {
      text.append(1 + next() % 12, static_cast<char>('a' + next() % 26));
      text += ' ';
    } else if (pick < 38) {
      // Words near and past the 255-byte cut, some ending in a 2-byte letter.
      text.append(250 + next() % 12, 'w');
      if (next() % 2 == 0) text += "\xC3\xA9\xC3\xA9";
      text += ' ';
    } else {
      text.append(100 + next() % 300, static_cast<char>('m'));  // no split point for a while
      text += "\xC3\xA9 ";
    }
  }
  return text;
}

void expect_same_runs(const ScratchDir &seq, const RunResult &a, const ScratchDir &par,
                      const RunResult &b, const std::string &label) {
  ASSERT_EQ(a.status, 0) << label << a.err;
  EXPECT_EQ(b.status, a.status) << label << b.err;
  EXPECT_EQ(masked(b.err), masked(a.err)) << label;
  EXPECT_EQ(masked(b.out), masked(a.out)) << label;
  const auto want = files_under(seq.path());
  const auto got = files_under(par.path());
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << label;
    EXPECT_TRUE(got[i].second == want[i].second)
        << label << ": " << want[i].first << " differs (" << got[i].second.size() << " bytes, "
        << want[i].second.size() << " wanted)";
  }
}

// A gtest parameter name made of text: letters and digits kept, every run
// of other characters one underscore.
std::string param_name(const std::string &text) {
  std::string name;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// The name of a case given by a text (a locale, a file name).
std::string text_case_name(const ::testing::TestParamInfo<const char *> &info) {
  return param_name(info.param);
}

// ---------------------------------------------------------------------------
// The matrix: inputs, locales and word rules, -m and -r, each plain run at
// every tuning and thread count against -j 1 at the default tuning (a
// combining run's work files follow its pieces: ChainCombine compares those
// at one tuning). One case per sequential run, so that ctest spreads the
// cases over the cores.

// The inputs of the matrix, made when a case runs.
struct MatrixInputs {
  const char *label;
  std::vector<std::string> (*texts)();
};

const MatrixInputs kMatrixInputs[] = {
    {"stress text", [] { return std::vector<std::string>{stress_text(60000, 1)}; }},
    {"three inputs",
     [] {
       return std::vector<std::string>{stress_text(20000, 2), "", stress_text(9000, 3)};
     }},
    {"one word", [] { return std::vector<std::string>{"Word"}; }},
    {"no letters", [] { return std::vector<std::string>{"123 !? 456\n"}; }},
};

// One sequential run of the matrix and the threaded runs compared with it.
struct MatrixCase {
  const char *locale;
  WordRule rule;
  const MatrixInputs *inputs;
  bool per_input;
  int reducers;
};

// "en_US.UTF-8 unicode, three inputs, -m, -r 5".
std::string matrix_label(const MatrixCase &c) {
  return std::string(c.locale) + (c.rule == WordRule::kUnicode ? " unicode, " : ", ") +
         c.inputs->label + (c.per_input ? ", -m" : "") + ", -r " + std::to_string(c.reducers);
}

// How gtest shows a case: by its label.
void PrintTo(const MatrixCase &c, std::ostream *os) { *os << matrix_label(c); }

std::string matrix_case_name(const ::testing::TestParamInfo<MatrixCase> &info) {
  return param_name(matrix_label(info.param));
}

std::vector<MatrixCase> matrix_cases() {
  struct Locale {
    const char *locale;
    WordRule rule;
  };
#ifdef VERBAMILL_SANITIZED
  // The sanitizers slow every run down tenfold: fewer, the most telling.
  const std::vector<Locale> locales = {{"en_US.UTF-8", WordRule::kLatin1},
                                       {"en_US.UTF-8", WordRule::kUnicode}};
  const std::vector<int> reducer_counts = {1, 5};
#else
  const std::vector<Locale> locales = {{"C.UTF-8", WordRule::kLatin1},
                                       {"en_US.UTF-8", WordRule::kLatin1},
                                       {"en_US.UTF-8", WordRule::kUnicode},
                                       {"es_ES.ISO-8859-1", WordRule::kLatin1}};
  const std::vector<int> reducer_counts = {1, 5, 16};
#endif
  std::vector<MatrixCase> cases;
  for (const Locale &loc : locales) {
    for (const MatrixInputs &in : kMatrixInputs) {
      for (const bool per_input : {false, true}) {
        if (per_input && in.texts().size() < 2) continue;
        for (const int reducers : reducer_counts) {
          cases.push_back({loc.locale, loc.rule, &in, per_input, reducers});
        }
      }
    }
  }
  return cases;
}

class ChainParallelStages : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(ChainParallelStages, EveryFileAndLineIsTheSequentialRunsForAnyThreadsAndPieces) {
  const MatrixCase &c = GetParam();
  { SCOPED_LOCALE_OR_SKIP(probe, c.locale); }
  const std::vector<std::string> texts = c.inputs->texts();
  StageRun how;
  how.per_input = c.per_input;
  how.reducers = c.reducers;
  how.rule = c.rule;
  ScratchDir seq;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    names.push_back("in" + std::to_string(i));
    write_file(seq.file(names.back()), texts[i]);
  }
  const RunResult a = run_stages(seq, names, c.locale, how);
  // Each input read by position, and in sequence as a pipe is read.
  const std::pair<Reading, const char *> readings[] = {{Reading::kAsChecked, ""},
                                                       {Reading::kInSequence, ", in sequence"}};
  for (const auto &[tuning_label, tuning] : small_tunings()) {
    for (const auto &[reading, reading_label] : readings) {
      for (const int threads : {3, 16}) {
        how.threads = threads;
        how.tuning = tuning;
        how.reading = reading;
        ScratchDir par;
        for (std::size_t i = 0; i < texts.size(); ++i) write_file(par.file(names[i]), texts[i]);
        const RunResult b = run_stages(par, names, c.locale, how);
        expect_same_runs(seq, a, par, b,
                         matrix_label(c) + ", -j " + std::to_string(threads) + ", " + tuning_label +
                             reading_label);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, ChainParallelStages, ::testing::ValuesIn(matrix_cases()),
                         matrix_case_name);

// ---------------------------------------------------------------------------
// Combining (counted records in the work files): the result is the plain
// run's, and every work file is the same for any number of threads.

// Words whose order by collation differs from the order of their counted
// lines (under en_US.UTF-8 "thea 1" < "th\xC3\xA9a 1" but "th\xC3\xA9a 1" <
// "thea 2"), frequent words, and the stress text.
std::string combine_text() {
  std::string text =
      "thea th\xC3\xA9"
      "a the The th\xC3\xA9 Thea\nthea 12 thea th\xC3\xA9"
      "a\n";
  for (int i = 0; i < 3'000; ++i) text += i % 7 == 0 ? "\xC3\xA9t\xC3\xA9 " : "a ";
  return text + stress_text(20'000, 21);
}

struct CombineCase {
  const char *locale;
  WordRule rule;
  bool per_input;
  int reducers;
};

std::string combine_label(const CombineCase &c) {
  return std::string(c.locale) + (c.rule == WordRule::kUnicode ? " unicode" : "") +
         (c.per_input ? ", -m" : "") + ", -r " + std::to_string(c.reducers);
}

void PrintTo(const CombineCase &c, std::ostream *os) { *os << combine_label(c); }

std::vector<CombineCase> combine_cases() {
#ifdef VERBAMILL_SANITIZED
  const std::vector<std::pair<const char *, WordRule>> locales = {
      {"en_US.UTF-8", WordRule::kLatin1}};
  const std::vector<int> reducer_counts = {3};
#else
  const std::vector<std::pair<const char *, WordRule>> locales = {
      {"C.UTF-8", WordRule::kLatin1},
      {"en_US.UTF-8", WordRule::kLatin1},
      {"en_US.UTF-8", WordRule::kUnicode},
      {"es_ES.ISO-8859-1", WordRule::kLatin1}};
  const std::vector<int> reducer_counts = {1, 3, 16};
#endif
  std::vector<CombineCase> cases;
  for (const auto &[locale, rule] : locales) {
    for (const int reducers : reducer_counts) cases.push_back({locale, rule, false, reducers});
    cases.push_back({locale, rule, true, 3});
  }
  return cases;
}

class ChainCombine : public ::testing::TestWithParam<CombineCase> {};

TEST_P(ChainCombine, TheResultIsThePlainRunsAndEveryFileTheSameAtAnyThreads) {
  const CombineCase &c = GetParam();
  { SCOPED_LOCALE_OR_SKIP(probe, c.locale); }
  const std::vector<std::string> texts = {combine_text(), stress_text(5'000, 22)};
  const std::vector<std::string> names = {"in0", "in1"};
  const auto made = [&](const ScratchDir &dir) {
    for (std::size_t i = 0; i < texts.size(); ++i) write_file(dir.file(names[i]), texts[i]);
  };
  StageRun how;
  how.per_input = c.per_input;
  how.reducers = c.reducers;
  how.rule = c.rule;
  ScratchDir plain;
  made(plain);
  const RunResult p = run_stages(plain, names, c.locale, how);
  ASSERT_EQ(p.status, 0) << p.err;
  how.combine = true;
  const std::vector<std::pair<const char *, ParallelTuning>> tunings = {{"default pieces", {}},
                                                                        small_tunings()[0]};
  for (const auto &[tuning_label, tuning] : tunings) {
    how.tuning = tuning;
    how.threads = 1;
    ScratchDir seq;
    made(seq);
    const RunResult a = run_stages(seq, names, c.locale, how);
    const std::string label = combine_label(c) + ", " + tuning_label;
    ASSERT_EQ(a.status, 0) << label << a.err;
    EXPECT_TRUE(read_file(seq.file("result")) == read_file(plain.file("result"))) << label;
    how.threads = 16;
    ScratchDir par;
    made(par);
    const RunResult b = run_stages(par, names, c.locale, how);
    expect_same_runs(seq, a, par, b, label + ", -j 16");
    // Read in sequence, as a pipe is read, the pieces are cut alike.
    how.reading = Reading::kInSequence;
    ScratchDir piped;
    made(piped);
    const RunResult d = run_stages(piped, names, c.locale, how);
    expect_same_runs(seq, a, piped, d, label + ", -j 16, in sequence");
    how.reading = Reading::kAsChecked;
  }
}

std::string combine_case_name(const ::testing::TestParamInfo<CombineCase> &info) {
  return param_name(combine_label(info.param));
}

INSTANTIATE_TEST_SUITE_P(Combine, ChainCombine, ::testing::ValuesIn(combine_cases()),
                         combine_case_name);

// ---------------------------------------------------------------------------
// The combining map's choices, piece by piece: the map file and the batch
// file of one-reducer runs over inputs of one or two pieces.

struct PieceCase {
  const char *label;
  std::string text;
  std::size_t piece;   // combine_chunk
  std::size_t sample;  // combine_sample
  int skip_percent;    // combine_skip_percent
  std::size_t bound;   // combine_table_words
  const char *map;     // tmp/_map.tmp
  const char *batch;   // tmp/_batch_r0_0.tmp
};

const PieceCase kPieceCases[] = {
    // 2 distinct words of the 4 of the sample: counted.
    {"a piece whose first words repeat is counted", "b a B b a c b\n", 1 << 20, 8, 60, 100,
     "b 4\na 2\nc 1\n", "a 2\nb 4\nc 1\n"},
    // 3 of 3: plain records, and the shuffle a plain one (no record counts more).
    {"a piece whose first words do not repeat is written plain", "x y z x b b b b\n", 1 << 20, 6,
     60, 100, "x 1\ny 1\nz 1\nx 1\nb 1\nb 1\nb 1\nb 1\n",
     "b 1\nb 1\nb 1\nb 1\nx 1\nx 1\ny 1\nz 1\n"},
    // The sample ends inside "bbbbbb", which the rest of the scan finishes.
    {"a sample cut inside a word, counted", "aa aa bbbbbb aa\n", 1 << 20, 7, 60, 100,
     "aa 3\nbbbbbb 1\n", "aa 3\nbbbbbb 1\n"},
    {"a sample cut inside a word, plain", "ab cd efgh ab\n", 1 << 20, 8, 60, 100,
     "ab 1\ncd 1\nefgh 1\nab 1\n", "ab 1\nab 1\ncd 1\nefgh 1\n"},
    // The whole piece is the sample: 2 of 3 is more than 60%, 2 of 4 not.
    {"a sample of the whole piece, plain", "c c d\n", 1 << 20, 16384, 60, 100, "c 1\nc 1\nd 1\n",
     "c 1\nc 1\nd 1\n"},
    {"a sample of the whole piece, counted", "c c c d\n", 1 << 20, 16384, 60, 100, "c 3\nd 1\n",
     "c 3\nd 1\n"},
    {"no sample: every piece counted", "x y x\n", 1 << 20, 0, 60, 100, "x 2\ny 1\n", "x 2\ny 1\n"},
    // A table of 3 words at most: written out at c and at d, the scan
    // going on into the empty table.
    {"a table at its bound is written out and starts again", "a b a c a b d a\n", 1 << 20, 6, 100,
     3, "a 2\nb 1\nc 1\na 1\nb 1\nd 1\na 1\n", "a 4\nb 2\nc 1\nd 1\n"},
    // Pieces of 8 bytes: "a a a b " and "b b b b\n", each counted on its own.
    {"every piece has its own records", "a a a b b b b b\n", 8, 16384, 60, 100, "a 3\nb 1\nb 4\n",
     "a 3\nb 5\n"},
};

void PrintTo(const PieceCase &c, std::ostream *os) { *os << c.label; }

class ChainCombinePieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(ChainCombinePieces, EachPieceIsCountedOrWrittenPlainByItsOwnBytes) {
  const PieceCase &c = GetParam();
  StageRun how;
  how.combine = true;
  how.tuning.combine_chunk = c.piece;
  how.tuning.combine_sample = c.sample;
  how.tuning.combine_skip_percent = c.skip_percent;
  how.tuning.combine_table_words = c.bound;
  for (const int threads : {1, 4}) {
    how.threads = threads;
    ScratchDir dir;
    write_file(dir.file("in"), c.text);
    const RunResult r = run_stages(dir, {"in"}, "C.UTF-8", how);
    const std::string label = std::string(c.label) + ", -j " + std::to_string(threads);
    ASSERT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(read_file(dir.file("tmp/_map.tmp")), c.map) << label;
    EXPECT_EQ(read_file(dir.file("tmp/_batch_r0_0.tmp")), c.batch) << label;
  }
}

std::string piece_case_name(const ::testing::TestParamInfo<PieceCase> &info) {
  return param_name(info.param.label);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ChainCombinePieces, ::testing::ValuesIn(kPieceCases),
                         piece_case_name);

// ---------------------------------------------------------------------------
// Combining, the default, against --no-combine: the same result bytes over
// reducers, map files, locales, word rules and threads, on a text that
// takes every choice of the combining map.

// Pieces of 2 KiB, each judged by its first 256 bytes, tables of 24 words.
ParallelTuning mixed_tuning() {
  ParallelTuning t;
  t.combine_chunk = 2048;
  t.combine_sample = 256;
  t.combine_table_words = 24;
  return t;
}

// Words that never repeat: "qa", "qb", ... in base 26 after a q.
std::string unique_word(int i) {
  std::string w = "q";
  for (int v = i; v > 0; v /= 26) w += static_cast<char>('a' + v % 26);
  return w;
}

// A repetitive stretch (a few words, cased and accented, counted), a
// distinct-heavy one (new words, "of" among them: written plain), one
// whose pieces start repetitive and then hold more distinct words than a
// table takes (counted, their tables written out on the way), then the
// stress text.
std::string mixed_text(unsigned int seed) {
  static const char *const kFew[] = {"the ", "The ", "\xC3\xA9t\xC3\xA9 ", "\xC3\x89t\xC3\xA9 ",
                                     "and ", "of\n"};
  std::string text;
  for (int i = 0; text.size() < 8000; ++i) text += kFew[(i * 7 + seed) % 6];
  for (int i = 0; text.size() < 16000; ++i) text += i % 5 == 4 ? "of " : unique_word(i) + " ";
  for (int i = 0; text.size() < 30000; ++i) {
    for (int k = 0; k < 60; ++k) text += kFew[(i + k) % 6];
    for (int k = 0; k < 40; ++k) text += unique_word(100000 + i * 40 + k) + (k % 4 ? " the " : " ");
  }
  return text + stress_text(6000, seed);
}

struct MixedCase {
  const char *locale;
  WordRule rule;
  int reducers;
  bool per_input;
};

std::string mixed_label(const MixedCase &c) {
  return std::string(c.locale) + (c.rule == WordRule::kUnicode ? " unicode" : "") + ", -r " +
         std::to_string(c.reducers) + (c.per_input ? ", -m" : "");
}

void PrintTo(const MixedCase &c, std::ostream *os) { *os << mixed_label(c); }

std::vector<MixedCase> mixed_cases() {
#ifdef VERBAMILL_SANITIZED
  const std::vector<std::pair<const char *, WordRule>> locales = {
      {"en_US.UTF-8", WordRule::kLatin1}, {"es_ES.ISO-8859-1", WordRule::kLatin1}};
  const std::vector<int> reducer_counts = {3};
#else
  const std::vector<std::pair<const char *, WordRule>> locales = {
      {"C.UTF-8", WordRule::kLatin1},
      {"C.UTF-8", WordRule::kUnicode},
      {"en_US.UTF-8", WordRule::kLatin1},
      {"en_US.UTF-8", WordRule::kUnicode},
      {"es_ES.ISO-8859-1", WordRule::kLatin1}};
  const std::vector<int> reducer_counts = {1, 3, 16};
#endif
  std::vector<MixedCase> cases;
  for (const auto &[locale, rule] : locales) {
    for (const int reducers : reducer_counts) {
      for (const bool per_input : {false, true})
        cases.push_back({locale, rule, reducers, per_input});
    }
  }
  return cases;
}

class ChainCombineMatrix : public ::testing::TestWithParam<MixedCase> {};

TEST_P(ChainCombineMatrix, TheResultIsThePlainRunsAndTheWorkFilesTheSameAtAnyThreads) {
  const MixedCase &c = GetParam();
  { SCOPED_LOCALE_OR_SKIP(probe, c.locale); }
  const std::vector<std::string> texts = {mixed_text(1), mixed_text(2)};
  const std::vector<std::string> names =
      c.per_input ? std::vector<std::string>{"in0", "in1"} : std::vector<std::string>{"in0"};
  const auto made = [&](const ScratchDir &dir) {
    for (std::size_t i = 0; i < names.size(); ++i) write_file(dir.file(names[i]), texts[i]);
  };
  StageRun how;
  how.per_input = c.per_input;
  how.reducers = c.reducers;
  how.rule = c.rule;
  how.tuning = mixed_tuning();
  const std::string label = mixed_label(c);
  ScratchDir plain;
  made(plain);
  ASSERT_EQ(run_stages(plain, names, c.locale, how).status, 0) << label;
  const std::string want = read_file(plain.file("result"));
  ASSERT_FALSE(want.empty()) << label;
  how.threads = 4;
  ScratchDir plain4;
  made(plain4);
  ASSERT_EQ(run_stages(plain4, names, c.locale, how).status, 0) << label;
  EXPECT_TRUE(read_file(plain4.file("result")) == want) << label << ", --no-combine -j 4";

  how.combine = true;
  how.threads = 1;
  ScratchDir seq;
  made(seq);
  const RunResult a = run_stages(seq, names, c.locale, how);
  ASSERT_EQ(a.status, 0) << label << a.err;
  EXPECT_TRUE(read_file(seq.file("result")) == want) << label << ", -j 1";
  how.threads = 4;
  ScratchDir par;
  made(par);
  const RunResult b = run_stages(par, names, c.locale, how);
  expect_same_runs(seq, a, par, b, label + ", -j 4");

  // VerbamillReducer reduces the counted shuffle files to the same result.
  const RunResult red = vmtest::run(vmtest::bin_path("VerbamillReducer"),
                                    {"-r", std::to_string(c.reducers), "-o", "again"}, seq.path(),
                                    {std::string("LC_ALL=") + c.locale});
  ASSERT_EQ(red.status, 0) << label << red.err;
  EXPECT_TRUE(read_file(seq.file("again")) == want) << label << ", VerbamillReducer";
}

std::string mixed_case_name(const ::testing::TestParamInfo<MixedCase> &info) {
  return param_name(mixed_label(info.param));
}

INSTANTIATE_TEST_SUITE_P(Mixed, ChainCombineMatrix, ::testing::ValuesIn(mixed_cases()),
                         mixed_case_name);

// The mixed text takes every choice: its map file differs from the plain
// map's (pieces counted), from that of a map that counts every piece
// (pieces written plain) and from that of a map whose tables have no bound
// (tables written out on the way).
TEST(ChainCombineMixedText, TakesEveryChoiceOfTheCombiningMap) {
  const auto map_of = [](const StageRun &how) {
    ScratchDir dir;
    write_file(dir.file("in"), mixed_text(1));
    const RunResult r = run_stages(dir, {"in"}, "C.UTF-8", how);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir.file("tmp/_map.tmp"));
  };
  StageRun how;
  how.tuning = mixed_tuning();
  const std::string plain = map_of(how);
  how.combine = true;
  const std::string mixed = map_of(how);
  StageRun all = how;
  all.tuning.combine_skip_percent = 100;
  StageRun unbounded = how;
  unbounded.tuning.combine_table_words = 1 << 20;
  EXPECT_LT(mixed.size(), plain.size());
  EXPECT_FALSE(mixed == plain) << "no piece counted";
  EXPECT_FALSE(mixed == map_of(all)) << "no piece written plain";
  EXPECT_FALSE(mixed == map_of(unbounded)) << "no table written out before its piece ended";
}

// ---------------------------------------------------------------------------
// Where the map cuts an input: piece k nominally from k * piece on, each
// boundary moved to the first split point at or after it, or left where it
// is when none comes within the largest piece less the piece size (the scan
// then goes on across it in order). A combining map's records, a table per
// piece, show the cuts; they are the same at any threads and however the
// input is read (by position, in sequence, through a pipe).

struct CutCase {
  const char *label;
  std::string text;
  std::size_t piece;    // combine_chunk
  std::size_t largest;  // map_max_chunk
  std::string map;      // tmp/_map.tmp
};

const std::string kForty(40, 'm');

const CutCase kCutCases[] = {
    // The boundary at 4 falls in the second "ab": the first piece takes it,
    // up to the split point after its space (6).
    {"a boundary inside a word", "ab ab ab\n", 4, 64, "ab 2\nab 1\n"},
    // The boundary at 4 falls between the two bytes of the \xC3\xA9; the
    // first split point after it is 9, which also stands for the boundary
    // at 8.
    {"a boundary inside a two-byte character", "ab \xC3\xA9 ab ab\n", 4, 64,
     "ab 2\n\xC3\xA9 1\nab 1\n"},
    // Pieces of 4 bytes, a boundary looking 12 bytes on: the boundaries in
    // the 40 m's find no split point and stay, the scan going on across
    // them, the word whole.
    {"a stretch without split points longer than the largest piece", "ab ab " + kForty + " ab ab\n",
     4, 16, "ab 2\n" + kForty + " 1\nab 1\nab 1\n"},
    {"a stretch without split points to the input's end", "ab ab " + kForty, 4, 16,
     "ab 2\n" + kForty + " 1\n"},
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.label; }

class ChainMapCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(ChainMapCuts, EachBoundaryMovesToTheFirstSplitPointAtOrAfterIt) {
  const CutCase &c = GetParam();
  StageRun how;
  how.combine = true;
  how.tuning.combine_chunk = c.piece;
  how.tuning.map_chunk = c.piece;
  how.tuning.map_max_chunk = c.largest;
  how.tuning.combine_skip_percent = 100;  // every piece counted
  const std::pair<Reading, const char *> readings[] = {{Reading::kAsChecked, "by position"},
                                                       {Reading::kInSequence, "in sequence"},
                                                       {Reading::kPipes, "through a pipe"}};
  for (const WordRule rule : {WordRule::kLatin1, WordRule::kUnicode}) {
    how.rule = rule;
    for (const auto &[reading, reading_label] : readings) {
      for (const int threads : {1, 4}) {
        how.threads = threads;
        how.reading = reading;
        ScratchDir dir;
        write_file(dir.file("in"), c.text);
        const RunResult r = run_stages(dir, {"in"}, "C.UTF-8", how);
        const std::string label = std::string(c.label) +
                                  (rule == WordRule::kUnicode ? ", unicode, " : ", ") +
                                  reading_label + ", -j " + std::to_string(threads);
        ASSERT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(read_file(dir.file("tmp/_map.tmp")), c.map) << label;
      }
    }
  }
}

std::string cut_case_name(const ::testing::TestParamInfo<CutCase> &info) {
  return param_name(info.param.label);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ChainMapCuts, ::testing::ValuesIn(kCutCases), cut_case_name);

// A file of /proc (its size says nothing of its bytes) is read in sequence:
// the same work files and result as a regular file of the same bytes, at
// any threads, however small the pieces.
TEST(ChainMapReading, AProcFileIsReadInSequenceLikeARegularFileOfItsBytes) {
  const std::string proc = "/proc/version";
  const std::string text = read_file(proc);
  ASSERT_FALSE(text.empty());
  for (const auto &[tuning_label, tuning] : small_tunings()) {
    for (const bool combine : {false, true}) {
      StageRun how;
      how.tuning = tuning;
      how.combine = combine;
      ScratchDir want;
      write_file(want.file("in"), text);
      ASSERT_EQ(run_stages(want, {"in"}, "C.UTF-8", how).status, 0);
      how.threads = 4;
      ScratchDir got;
      const RunResult r = run_stages(got, {proc}, "C.UTF-8", how);
      const std::string label = tuning_label + std::string(combine ? ", combining" : "");
      ASSERT_EQ(r.status, 0) << label << r.err;
      EXPECT_NE(read_file(got.file("result")), "") << label;
      vmtest::expect_same_files(vmtest::files_in(want.file("tmp")),
                                vmtest::files_in(got.file("tmp")), label);
      EXPECT_EQ(read_file(got.file("result")), read_file(want.file("result"))) << label;
    }
  }
}

// A regular file whose size is not the one it had when it was checked has
// changed since: the map tells so (the program then ends the run and keeps
// the earlier result), whether the pieces it reads by position come short
// of that size or a byte lies past it; the file as checked is not.
TEST(ChainMapReading, AFileWhoseSizeChangedSinceItsCheckIsReportedChanged) {
  const std::string text = stress_text(30'000, 31);
  const struct {
    const char *label;
    long checked;  // the size the check saw, against the file's
    const char *report;
  } cases[] = {
      {"as checked", 0, ""},
      {"shorter since", 5000, "in\n"},  // the last pieces read come short
      {"longer since", -1, "in\n"},     // a byte past the size checked
      {"longer by a piece since", -9000, "in\n"},
  };
  for (const auto &c : cases) {
    for (const int threads : {1, 4}) {
      for (const auto &[tuning_label, small] : small_tunings()) {
        const ParallelTuning tuning = small;  // for the child's body
        ScratchDir dir;
        write_file(dir.file("in"), text);
        const RunResult r = vmtest::run_in_child(
            [&] {
              if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) _exit(99);
              vmtest::make_dir("tmp");
              std::vector<ChainInput> list = {checked_input("in", Reading::kAsChecked)};
              list[0].size += c.checked;
              ChainRun run;
              run.threads = threads;
              run.tuning = tuning;
              run.combine = true;
              std::unique_ptr<std::uint64_t[]> counts(new std::uint64_t[routing::kLoadResidues]());
              routing::LoadTable load;
              load.counts = counts.get();
              MapReport report;
              setConsole(STDERR_FILENO, false, false);
              end_on_failure(chain_map(run, &list, &load, &report));
              chain_done(run);
              for (const std::string &name : report.changed) std::printf("%s\n", name.c_str());
              std::fflush(stdout);
            },
            dir.path());
        const std::string label =
            std::string(c.label) + ", -j " + std::to_string(threads) + ", " + tuning_label;
        EXPECT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(r.out, c.report) << label;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Batches of exactly 262144 records, and merges in ranges.

struct BatchCase {
  const char *name;  // the case's gtest name
  const char *label;
  std::string (*text)();
  int reducers;
  int merge_width = 0;   // of the threaded runs: 0 leaves it to the descriptors
  bool combine = false;  // counted records, from map pieces of 64 bytes (each counted) in
                         //   every run
};

// 262144 records of three words.
std::string one_batch_of_words() {
  std::string words;
  for (int i = 0; i < 262144; ++i) words += i % 3 == 0 ? "ab " : (i % 3 == 1 ? "cd " : "ef ");
  return words;
}

// n words of one to three letters a to l, a few of them capitalised.
std::string short_words(int n, unsigned int seed) {
  std::string text;
  unsigned int s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    const unsigned int v = (s >> 16) & 0x7FFF;
    for (unsigned int k = 0; k <= v % 3; ++k) {
      text += static_cast<char>((v >> (4 + 4 * k)) % 12 + (k == 0 && v % 17 == 0 ? 'A' : 'a'));
    }
    text += i % 12 == 11 ? '\n' : ' ';
  }
  return text;
}

// One reducer: exactly one full batch, then one record more; then the
// stress text over several batches, with one reducer and merged in ranges
// with two.
const BatchCase kBatchCases[] = {
    {"exactly_one_batch", "262144 records", one_batch_of_words, 1},
    {"one_batch_and_one_record", "262145 records", [] { return one_batch_of_words() + "gh"; }, 1},
    {"stress_text_one_reducer", "stress text over batches, one reducer",
     [] { return stress_text(3'000'000, 7); }, 1},
    {"stress_text_two_reducers", "stress text over batches, two reducers",
     [] { return stress_text(5'000'000, 8); }, 2},
    // Merges two files wide: six batch files are merged into three runs,
    // those into two, and the two into the shuffle file.
    {"merged_in_passes", "six batches merged in passes two wide",
     [] { return short_words(1'500'000, 9) + stress_text(50'000, 9); }, 1, 2},
    {"merged_in_passes_two_reducers", "batches of two reducers merged in passes two wide",
     [] { return short_words(1'800'000, 10) + stress_text(50'000, 10); }, 2, 2},
    {"counted_records_merged_in_passes", "counted records over batches merged in passes",
     [] { return short_words(800'000, 11) + stress_text(50'000, 12); }, 1, 2, true},
};

void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.label; }

std::string batch_case_name(const ::testing::TestParamInfo<BatchCase> &info) {
  return info.param.name;
}

class ChainParallelBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ChainParallelBatches, BatchesOfExactly262144RecordsAndMergesInRanges) {
  const BatchCase &c = GetParam();
  const std::string text = c.text();
  StageRun how;
  how.reducers = c.reducers;
  how.combine = c.combine;
  ParallelTuning pieces = small_tunings()[1].second;
  if (c.combine) {
    // The map's pieces decide the counted records: the same in every run.
    pieces.map_chunk = 64;
    pieces.combine_chunk = 64;
    pieces.combine_skip_percent = 100;
    pieces.map_max_chunk = 256;
    how.tuning.combine_chunk = pieces.combine_chunk;
    how.tuning.combine_skip_percent = pieces.combine_skip_percent;
    how.tuning.map_max_chunk = pieces.map_max_chunk;
  }
  ScratchDir seq;
  write_file(seq.file("in"), text);
  const RunResult a = run_stages(seq, {"in"}, "en_US.UTF-8", how);
  if (c.merge_width > 0) {
    // More batch files than one merge of the threaded runs reads.
    const std::string last = "tmp/_batch_r0_" + std::to_string(c.merge_width) + ".tmp";
    ASSERT_TRUE(vmtest::file_exists(seq.file(last))) << c.label;
  }
  if (c.combine) {
    StageRun plain;
    plain.reducers = c.reducers;
    ScratchDir p;
    write_file(p.file("in"), text);
    ASSERT_EQ(run_stages(p, {"in"}, "en_US.UTF-8", plain).status, 0);
    EXPECT_TRUE(read_file(seq.file("result")) == read_file(p.file("result")));
  }
  how.tuning = pieces;
  how.tuning.merge_width = c.merge_width;
  for (const int threads : {4, c.merge_width > 0 ? 1 : 0}) {
    if (threads == 0) continue;
    how.threads = threads;
    ScratchDir par;
    write_file(par.file("in"), text);
    const RunResult b = run_stages(par, {"in"}, "en_US.UTF-8", how);
    // The same files: the runs of the passes are gone.
    expect_same_runs(seq, a, par, b, std::string(c.label) + ", -j " + std::to_string(threads));
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ChainParallelBatches, ::testing::ValuesIn(kBatchCases),
                         batch_case_name);

// ---------------------------------------------------------------------------
// The real program with its own piece sizes (combining, its default): an
// input across several map pieces and routing chunks.

class ChainParallelProgram : public ::testing::TestWithParam<const char *> {};

TEST_P(ChainParallelProgram, TheProgramGivesTheSameBytesAtAnyThreads) {
  const char *const locale = GetParam();
  const std::string text = stress_text(3'500'000, 11);
  const std::string text2 = stress_text(100'000, 12);
  ScratchDir seq;
  write_file(seq.file("in"), text);
  write_file(seq.file("in2"), text2);
  // -v: the banners too are the same lines.
  const RunResult a = vmtest::run(kChain, {"-v", "-j", "1", "-r", "3", "in", "in2"}, seq.path(),
                                  {std::string("LC_ALL=") + locale});
  ASSERT_NE(a.err.find("[Reduce Stage]"), std::string::npos) << a.err;
  for (const char *threads : {"2", "4", "16"}) {
    ScratchDir par;
    write_file(par.file("in"), text);
    write_file(par.file("in2"), text2);
    const RunResult b = vmtest::run(kChain, {"-v", "-j", threads, "-r", "3", "in", "in2"},
                                    par.path(), {std::string("LC_ALL=") + locale});
    expect_same_runs(seq, a, par, b, std::string(locale) + " -j " + threads);
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, ChainParallelProgram, ::testing::Values("C.UTF-8", "en_US.UTF-8"),
                         text_case_name);

// ---------------------------------------------------------------------------
// A failing write in one thread ends the run as one thread would end it.

class ChainParallelFailure : public ::testing::TestWithParam<const char *> {};

TEST_P(ChainParallelFailure, AFailingWriteInOneThreadEndsTheRunAsOneThreadWould) {
  const char *const target = GetParam();
  const std::string text = stress_text(3'000'000, 5);
  RunResult runs[2];
  int k = 0;
  for (const char *threads : {"1", "4"}) {
    ScratchDir dir;
    write_file(dir.file("in"), text);
    vmtest::Fault fault;
    fault.call = "write";
    fault.err = "ENOSPC";
    fault.path = target;
    fault.exe = "VerbamillChain";
    const std::string log = dir.file("faults.log");
    runs[k] = vmtest::run(kChain, {"-q", "-j", threads, "-r", "2", "in"}, dir.path(),
                          vmtest::fault_env(fault, log));
    EXPECT_EQ(vmtest::fault_log_lines(log).size(), 1u) << target << " -j " << threads;
    EXPECT_FALSE(vmtest::file_exists(dir.file("Result/vm.txt"))) << target;
    ++k;
  }
  EXPECT_EQ(runs[0].status, kFailureStatus) << target;
  EXPECT_EQ(runs[1].status, runs[0].status) << target;
  EXPECT_EQ(runs[1].err, runs[0].err) << target;
}

INSTANTIATE_TEST_SUITE_P(WorkFiles, ChainParallelFailure,
                         ::testing::Values("_map.tmp", "_batch_r1_0.tmp", "_batch_r0_0.tmp",
                                           "_suffle_1.tmp"),
                         text_case_name);

// The default number of threads is the CPUs the run may use: under
// taskset -c 0 the run has the threads of -j 1; with two CPUs, those of
// -j 2 (the count of threads is compared with explicit runs, so that a
// runtime's own threads, such as a sanitizer's, count on both sides). The
// pool starts a worker when every one it has is busy: the input's map
// pieces keep two of them busy at once.
TEST(ChainThreads, TheDefaultFollowsTheAffinityMask) {
  const std::size_t three_pieces = 2 * ParallelTuning{}.combine_chunk + 1;
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU";
  const auto threads_under = [&](const std::string &list, const char *jobs) {
    ScratchDir dir;
    std::string text;
    while (text.size() < three_pieces) text += "alpha beta gamma\n";
    write_file(dir.file("in"), text);
    vmtest::Fault fault;  // the shuffle stops at its first read of the map file
    fault.call = "read";
    fault.path = "_map.tmp";
    fault.pause = true;
    fault.exe = "VerbamillChain";
    const std::string log = dir.file("faults.log");
    std::vector<std::string> args{"-c", list, kChain, "-q", "in"};
    if (jobs != nullptr) args.insert(args.end() - 1, {"-j", jobs});
    vmtest::Started run =
        vmtest::start("/usr/bin/taskset", args, dir.path(), vmtest::fault_env(fault, log));
    EXPECT_TRUE(vmtest::wait_for_fault(log, run)) << list;
    std::size_t tasks = 0;
    if (DIR *d = ::opendir(("/proc/" + std::to_string(run.pid()) + "/task").c_str())) {
      while (const dirent *e = ::readdir(d)) tasks += e->d_name[0] != '.' ? 1 : 0;
      ::closedir(d);
    }
    run.kill(SIGKILL);
    run.wait();
    return tasks;
  };
  const std::string one = std::to_string(cpus[0]);
  const std::string both = one + "," + std::to_string(cpus[1]);
  const std::size_t alone = threads_under(one, nullptr);
  const std::size_t two = threads_under(both, nullptr);
  EXPECT_EQ(alone, threads_under(one, "1"));
  EXPECT_EQ(two, threads_under(both, "2"));
  EXPECT_GT(two, alone);
}

}  // namespace
