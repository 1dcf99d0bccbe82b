// The run of VerbamillMPI over ranks that are threads of this process
// (MpiFakeComm.h), in a fresh scratch directory: the chain's result for
// any number of ranks and the smallest exchange rounds and gather pieces,
// the chain's inputs, notes and status for walks and lists of names, the
// chain's filters and listings in every format, inputs whose size cannot
// be trusted, standard input and FIFOs refused, the console line for line
// as the chain's,
// the banners and the closing line of rank 0 alone, a refused run that
// ends every rank with rank 0's verdict, and failures on one rank (a rank
// without rank 0's locale, a corrupt compressed input on the rank that
// reads it) that end every rank with one line, status 1 and the earlier
// result kept. Real processes under mpirun are VerbamillMPI_test's.

#include "MpiProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "MpiFakeComm.h"
#include "MpiRun.h"
#include "MpiTestSupport.h"
#include "StageTimer.h"
#include "test_support.h"

namespace {

using mpitest::ScopedEnv;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

constexpr const char kEarlier[] = "earlier 1\n";
constexpr const char kResult[] = "Result/vm.txt";

// What a run over thread ranks did.
struct RanksRun {
  std::vector<int> statuses;  // of every rank
  bool aborted = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs VerbamillMPI args on ranks thread ranks in cwd (the working
// directory for the run), standard output and error caught in files of a
// directory of their own, standard input a file holding input, every rank
// taking rank 0's locale through take.
RanksRun run_ranks_in(int ranks, const std::vector<std::string> &args, const std::string &cwd,
                      LocaleTaker take = nullptr, const std::string &input = "") {
  std::vector<std::string> words = {"VerbamillMPI"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  ScratchDir caught;
  const int out = ::open(caught.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(caught.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  write_file(caught.file("in"), input);
  const int in = ::open(caught.file("in").c_str(), O_RDONLY);
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  const int saved_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(in >= 0 && out >= 0 && err >= 0 && saved_in >= 0 && saved_out >= 0 &&
              saved_err >= 0 && saved_cwd >= 0);
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  EXPECT_EQ(::chdir(cwd.c_str()), 0);

  RankProcess process;
  process.own = false;
  process.take_locale = take;
  process.start = stage_clock();
  const ThreadRun run = run_thread_ranks(ranks, [&](Comm &comm) {
    return verbamill_mpi(comm, static_cast<int>(words.size()), argv.data(), process);
  });

  EXPECT_EQ(::fchdir(saved_cwd), 0);
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (const int fd : {in, out, err, saved_in, saved_out, saved_err, saved_cwd}) ::close(fd);
  std::setlocale(LC_ALL, "C");
  return {run.statuses, run.aborted, read_file(caught.file("out")), read_file(caught.file("err"))};
}

// run_ranks_in the scratch directory dir.
RanksRun run_ranks(int ranks, const std::vector<std::string> &args, const ScratchDir &dir,
                   LocaleTaker take = nullptr) {
  return run_ranks_in(ranks, args, dir.path(), take);
}

// Every rank's status is status.
void expect_statuses(const RanksRun &r, int status, const std::string &label) {
  EXPECT_FALSE(r.aborted) << label;
  for (std::size_t rank = 0; rank < r.statuses.size(); ++rank) {
    EXPECT_EQ(r.statuses[rank], status) << label << ": rank " << rank << "\n" << r.err;
  }
}

std::string this_host() {
  char host[kHostNameBytes];
  host_name(host);
  return host;
}

void plant_earlier_result(const ScratchDir &dir) {
  vmtest::make_dir(dir.file("Result"));
  write_file(dir.file(kResult), kEarlier);
}

class MpiProgram : public ::testing::Test {
 protected:
  // The locale every run takes from the environment, as rank 0 does.
  const ScopedEnv locale_{"LC_ALL", "C"};
};

TEST_F(MpiProgram, TheResultIsTheChainsForAnyNumberOfRanksAndAnyRoundOrPiece) {
  const struct {
    int ranks;
    bool tiny;  // one record per destination and round, gather pieces of 7 bytes
  } cases[] = {{1, false}, {2, false}, {3, false}, {5, true}, {17, false}, {20, true}};
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  const std::string one = mpitest::chain_result(1, inputs, dir.path(), {"LC_ALL=C"});
  for (const auto &c : cases) {
    const std::string label = std::to_string(c.ranks) + " ranks" + (c.tiny ? ", tiny" : "");
    const ScopedEnv rounds("VERBAMILL_MPI_EXCHANGE_BYTES", c.tiny ? "1" : "");
    const ScopedEnv pieces("VERBAMILL_MPI_PIECE_BYTES", c.tiny ? "7" : "");
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const RanksRun r = run_ranks(c.ranks, args, dir);
    expect_statuses(r, 0, label);
    const std::string want = c.ranks <= 16
                                 ? mpitest::chain_result(c.ranks, inputs, dir.path(), {"LC_ALL=C"})
                                 : mpitest::regroup_by_hash(one, c.ranks);
    EXPECT_EQ(read_file(dir.file(kResult)), want) << label;
    EXPECT_EQ(r.out, "") << label;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("in ([0-9]+) rounds"))) << r.err;
    if (c.tiny && c.ranks > 1) {
      EXPECT_GT(std::stoi(m[1]), 1) << label << r.err;
    }
  }
}

TEST_F(MpiProgram, Rank0AlonePrintsTheBannersAndTheClosingLine) {
  ScratchDir dir;
  write_file(dir.file("a.txt"), "alpha beta alpha\n");
  write_file(dir.file("b.txt"), "gamma beta\n");
  const RanksRun r = run_ranks(3, {"-v", "a.txt", "b.txt"}, dir);
  expect_statuses(r, 0, "-v");
  const std::string host = this_host();
  const std::string secs = "[0-9]+\\.[0-9]{3}";
  const std::string want =
      "VerbamillMPI: word rule: [^\n]*\n"
      "\\[Map Stage\\]\tStart mapping 2 input files \\(28 bytes\\) on 3 ranks\\.\n"
      "(\t\tRank_[0-2] on " +
      host +
      " mapped [0-9]+ words \\([0-9]+ different\\) from [0-9]+ "
      "bytes in " +
      secs +
      " secs\\.\n){3}"
      "\\[Map Stage\\]\tMap Done\\. Mapped 5 words from 2 input files in " +
      secs +
      " secs\\.\n"
      "\\[Exchange Stage\\]\tExchanged [0-9]+ word counts among 3 ranks in 1 rounds in " +
      secs +
      " secs\\.\n"
      "\\[Reduce Stage\\]\tSorted and reduced 3 different words on 3 ranks in " +
      secs +
      " secs\\.\n"
      "\\[Result Stage\\]\tWrote 3 different words to \\./Result/vm\\.txt in " +
      secs + " secs \\(" + secs +
      " in all\\)\\.\n"
      "Counted 5 words \\(3 distinct\\) in 2 files in [^\n]*: \\./Result/vm\\.txt\n";
  EXPECT_TRUE(std::regex_match(r.err, std::regex(want))) << r.err;
  const RanksRun quiet = run_ranks(3, {"-q", "a.txt", "b.txt"}, dir);
  expect_statuses(quiet, 0, "-q");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(read_file(dir.file(kResult)), "alpha 2\nbeta 2\ngamma 1\n");
}

TEST_F(MpiProgram, ARefusedRunEndsEveryRankWithRank0sVerdictSaidOnce) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--no-such-option", "in.txt"}, 2},
      {{"-r", "2", "in.txt"}, 2},  // an option of the chain a run over ranks has no use for
      {{}, 2},                     // no input
      {{"missing.txt"}, 1},
      {{"-o", "in.txt", "in.txt"}, 2},  // the result would replace an input
  };
  for (const auto &c : cases) {
    std::string label;
    for (const std::string &a : c.args) label += a + " ";
    ScratchDir dir;
    write_file(dir.file("in.txt"), "alpha beta\n");
    const RanksRun alone = run_ranks(1, c.args, dir);
    const RanksRun r = run_ranks(4, c.args, dir);
    expect_statuses(r, c.status, label);
    EXPECT_EQ(alone.statuses.front(), c.status) << label;
    // What one rank says, said once.
    EXPECT_EQ(r.out, alone.out) << label;
    EXPECT_EQ(r.err, alone.err) << label;
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "") << label;
    EXPECT_NE(c.status == 0 ? r.out : r.err, "") << label;
    EXPECT_FALSE(vmtest::file_exists(dir.file("Result"))) << label;
    EXPECT_EQ(read_file(dir.file("in.txt")), "alpha beta\n") << label;
  }
  ScratchDir dir;
  const RanksRun help = run_ranks(3, {"--help"}, dir);
  EXPECT_EQ(help.out.rfind("Usage: mpirun -n N VerbamillMPI [options] FILE...\n", 0), 0u)
      << help.out;
  EXPECT_EQ(help.out.find("Usage:", 1), std::string::npos) << help.out;
  const RanksRun version = run_ranks(3, {"--version"}, dir);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("VerbamillMPI [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

TEST_F(MpiProgram, WalksAndListsGiveTheChainsResultNotesAndStatus) {
  const ScopedEnv utf8("LC_ALL", "C.UTF-8");
  const struct {
    std::vector<std::string> args;
    bool list_on_stdin;
    int status;  // of both
  } cases[] = {
      {{"-R", "."}, false, 0},  // the links skipped
      {{"-L", "."}, false, 1},  // the dangling link
      {{"-R", "books/deep", "books/sample.txt"}, false, 0},
      {{"-R", "--binary=text", "books"}, false, 0},
      {{"--files0-from=names"}, false, 1},
      {{"--files0-from=-"}, true, 1},
      {{"-R", "--files0-from=names"}, false, 1},  // the listed directory walked
      {{"--binary=skip", "books/a.out", "books/sample.txt"}, false, 0},
  };
  for (const int ranks : {1, 3, 4}) {
    for (const auto &c : cases) {
      ScratchDir dir;
      mpitest::write_walk_tree(dir, "chain");
      mpitest::write_walk_tree(dir, "mpi");
      std::string label = std::to_string(ranks) + " ranks:";
      for (const std::string &a : c.args) label += " " + a;
      vmtest::Stdio stdio;
      if (c.list_on_stdin) {
        stdio.in = vmtest::StdFd::kPipe;
        stdio.input = read_file(dir.file("chain/names"));
      }
      // Both in a tree of their own, each with its result inside it.
      std::vector<std::string> chain_args = {"-q", "-r", std::to_string(ranks)};
      chain_args.insert(chain_args.end(), c.args.begin(), c.args.end());
      const vmtest::RunResult chain = vmtest::run_with(
          mpitest::chain_program(), chain_args, dir.file("chain"), {"LC_ALL=C.UTF-8"}, stdio);
      EXPECT_EQ(chain.status, c.status) << label << chain.err;
      std::vector<std::string> args = {"-q"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const RanksRun r = run_ranks_in(ranks, args, dir.file("mpi"), nullptr, stdio.input);
      expect_statuses(r, c.status, label);
      EXPECT_EQ(r.out, "") << label;
      EXPECT_EQ(r.err, mpitest::as_mpi(chain.err)) << label;
      const std::string want = read_file(dir.file("chain/Result/vm.txt"));
      EXPECT_NE(want, kEarlier) << label;
      EXPECT_EQ(read_file(dir.file("mpi/Result/vm.txt")), want) << label;
    }
  }
}

// The standard inputs by their paths in dir.
std::vector<std::string> paths_in(const ScratchDir &dir, const std::vector<std::string> &inputs) {
  std::vector<std::string> paths;
  for (const std::string &in : inputs) paths.push_back(dir.file(in));
  return paths;
}

TEST_F(MpiProgram, FiltersAndListingsAreTheChainsInEveryFormat) {
  SCOPED_LOCALE_OR_SKIP(locale, "en_US.UTF-8");
  const ScopedEnv utf8("LC_ALL", "en_US.UTF-8");
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  write_file(dir.file("stop.txt"), "The\nand OF\n\nLord, unto\n");
  static const struct {
    int ranks;
    std::vector<std::string> options;
  } cases[] = {
      {3, {"-t", "7", "--format=table"}},
      {3, {"-t", "7", "--format=tsv"}},
      {3, {"-t", "7", "--format=csv"}},
      {3, {"-t", "7", "--format=json"}},
      {3, {"--min-count", "3"}},
      {1, {"--stop-words", "STOP"}},
      {4, {"--stop-words", "STOP", "--min-count=2", "--top", "6"}},
      {2, {"--stop-words", "STOP", "--format=json"}},
      {3, {"--format=tsv"}},
      {5, {"--min-count", "40", "--format=csv"}},
  };
  for (const auto &c : cases) {
    std::string label = std::to_string(c.ranks) + " ranks";
    std::vector<std::string> mpi_args = {"-q"};
    std::vector<std::string> chain_args = {"-q", "-r", std::to_string(c.ranks)};
    for (const std::string &o : c.options) {
      label += " " + o;
      mpi_args.push_back(o == "STOP" ? "stop.txt" : o);
      chain_args.push_back(o == "STOP" ? dir.file("stop.txt") : o);
    }
    for (const std::string &p : paths_in(dir, inputs)) chain_args.push_back(p);
    mpi_args.insert(mpi_args.end(), inputs.begin(), inputs.end());
    ScratchDir chain_dir;
    const vmtest::RunResult want =
        vmtest::run(mpitest::chain_program(), chain_args, chain_dir.path(), {"LC_ALL=en_US.UTF-8"});
    ASSERT_EQ(want.status, 0) << label << want.err;
    const RanksRun r = run_ranks(c.ranks, mpi_args, dir);
    expect_statuses(r, 0, label);
    EXPECT_EQ(read_file(dir.file(kResult)), read_file(chain_dir.file(kResult))) << label;
    EXPECT_EQ(r.out, want.out) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

TEST_F(MpiProgram, InputsWhoseSizeCannotBeTrustedAreCountedAsTheChainCountsThem) {
  const ScopedEnv utf8("LC_ALL", "C.UTF-8");
  ScratchDir dir;
  const std::vector<std::string> standard = mpitest::write_standard_inputs(dir);
  struct Case {
    int ranks;
    std::vector<std::string> inputs;
    std::string word;  // a word the result must hold
  };
  std::vector<Case> cases = {
      {3, {"/proc/version"}, "linux"},
      {1, {"/proc/version"}, "linux"},
      {2, {"empty.txt", "/dev/null"}, ""},
  };
  std::vector<std::string> all = standard;
  all.insert(all.end(), {"/proc/version", "/dev/null"});
  cases.push_back({3, all, "linux"});
  if (const std::string f = mpitest::sysfs_text_file(); !f.empty()) {
    cases.push_back({2, {f}, "never"});
  }
  if (const std::string f = mpitest::sized_zero_cgroup_file(); !f.empty()) {
    cases.push_back({2, {f, "no-letters.txt"}, "max"});
  }
  for (const Case &c : cases) {
    std::string label = std::to_string(c.ranks) + " ranks:";
    for (const std::string &in : c.inputs) label += " " + in;
    const std::string want =
        mpitest::chain_result(c.ranks, c.inputs, dir.path(), {"LC_ALL=C.UTF-8"});
    if (!c.word.empty()) {
      EXPECT_NE(want.find(c.word + " "), std::string::npos) << label << want;
    }
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const RanksRun r = run_ranks(c.ranks, args, dir);
    expect_statuses(r, 0, label);
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(read_file(dir.file(kResult)), want) << label;
  }
}

TEST_F(MpiProgram, StandardInputAndFifosNamedAsOperandsStayRefused) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("d"));
  ASSERT_EQ(::mkfifo(dir.file("d/fifo").c_str(), 0600), 0);
  const std::string unshared =
      "VerbamillMPI: cannot read 'd/fifo': not a regular file (each rank reads its own share of "
      "every input)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-"},
       "VerbamillMPI: standard input cannot be shared among ranks; name the files to count\n"},
      {{"d/fifo"}, unshared},
      {{"-R", "d/fifo"}, unshared},
  };
  for (const auto &c : cases) {
    const RanksRun r = run_ranks(2, c.args, dir);
    expect_statuses(r, 2, c.args.back());
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(vmtest::file_exists(dir.file("Result")));
  }
  // Inside a walk, a FIFO is only skipped: the rest is counted.
  write_file(dir.file("d/in.txt"), "alpha\n");
  const RanksRun walk = run_ranks(2, {"-q", "-R", "d"}, dir);
  expect_statuses(walk, 1, "a walk");
  EXPECT_EQ(walk.err, "VerbamillMPI: d/fifo: not a regular file (a FIFO)\n");
  EXPECT_EQ(read_file(dir.file(kResult)), "alpha 1\n");
}

// What VerbamillMPI prints on standard error and standard output is what
// the chain prints with as many reducers, its name aside: the notes of
// named binary and compressed files, the closing line (with filters, with
// the result on standard output), a listing, -q.
TEST_F(MpiProgram, TheConsoleIsTheChainsLineForLine) {
  const ScopedEnv utf8("LC_ALL", "C.UTF-8");
  constexpr int kRanks = 2;
  static const struct {
    std::vector<std::string> args;
  } rows[] = {
      {{"in.txt"}},
      {{"--min-count", "2", "--stop-words", "bin", "in.txt"}},
      {{"-o", "-", "in.txt"}},
      {{"in.txt", "bin", "c.gz"}},
      {{"-z", "in.txt", "c.gz", "bin"}},
      {{"--top", "2", "in.txt", "c.gz"}},
      {{"-q", "in.txt", "bin", "c.gz"}},
  };
  for (const auto &row : rows) {
    std::string label;
    for (const std::string &a : row.args) label += a + " ";
    ScratchDir dir;
    mpitest::write_console_inputs(dir.file("chain"));
    mpitest::write_console_inputs(dir.file("mpi"));
    std::vector<std::string> chain_args = {"-r", std::to_string(kRanks)};
    chain_args.insert(chain_args.end(), row.args.begin(), row.args.end());
    const vmtest::RunResult chain =
        vmtest::run(mpitest::chain_program(), chain_args, dir.file("chain"), {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(chain.status, 0) << label << chain.err;
    const RanksRun r = run_ranks_in(kRanks, row.args, dir.file("mpi"));
    expect_statuses(r, 0, label);
    EXPECT_EQ(vmtest::masked_run_time(r.err), mpitest::as_mpi(vmtest::masked_run_time(chain.err)))
        << label;
    EXPECT_EQ(r.out, chain.out) << label;
    EXPECT_EQ(read_file(dir.file("mpi/Result/vm.txt")), read_file(dir.file("chain/Result/vm.txt")))
        << label;
  }
}

// Every rank but 2 takes rank 0's locale.
bool all_but_rank2(int rank, int, const char *) { return rank != 2; }

TEST_F(MpiProgram, ARankWithoutTheLocaleEndsTheRunBeforeAnythingIsWritten) {
  ScratchDir dir;
  write_file(dir.file("in.txt"), "alpha beta\n");
  const RanksRun r = run_ranks(4, {"in.txt"}, dir, all_but_rank2);
  expect_statuses(r, 1, "rank 2 without the locale");
  EXPECT_EQ(r.err, "VerbamillMPI: rank 2 (host " + this_host() +
                       "): rank 0's locale 'C' is not available on this host; install it there, "
                       "or pass the variables that find it (mpirun -x LOCPATH)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(vmtest::file_exists(dir.file("Result")));
}

TEST_F(MpiProgram, ACorruptCompressedInputEndsEveryRankWithTheLineOfItsReader) {
  ScratchDir dir;
  write_file(dir.file("big.txt"), std::string(2000, 'a') + " words of the larger file\n");
  write_file(dir.file("small.txt"), "a few words of the smaller one\n");
  const vmtest::RunResult gz = vmtest::run("/bin/sh", {"-c", "gzip big.txt small.txt"}, dir.path());
  ASSERT_EQ(gz.status, 0) << gz.err;
  // The smaller file cut short: its reader is rank 1 (the larger goes to
  // rank 0 first).
  const std::string whole = read_file(dir.file("small.txt.gz"));
  write_file(dir.file("small.txt.gz"), whole.substr(0, whole.size() / 2));
  plant_earlier_result(dir);
  const RanksRun r = run_ranks(3, {"-q", "-z", "big.txt.gz", "small.txt.gz"}, dir);
  expect_statuses(r, 1, "a corrupt input");
  EXPECT_EQ(r.err, "VerbamillMPI: rank 1 (host " + this_host() +
                       "): cannot decompress 'small.txt.gz': truncated gzip data\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file(kResult)), kEarlier);
}

}  // namespace
