// Tests of rank 0's checks before a run, in this process (VerbamillMPI's
// end-to-end tests keep one refusal under mpirun): every refused command
// line and input with its status and exact message, the help and the
// version, how each kind of input is read, and the opening of the result,
// also on a stream.

#include "MpiSetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "MpiTestSupport.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::ScratchDir;
using vmtest::write_file;

constexpr const char kHint[] = "Try 'VerbamillMPI --help' for more information.\n";

// rank 0's checks of `VerbamillMPI args...`, as the program runs them.
struct Checked {
  RunCheck check;
  std::vector<RunInput> inputs;
  std::vector<int> fds;
  Checked() = default;
  ~Checked() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Checked(const Checked &) = delete;
  Checked &operator=(const Checked &) = delete;
};

void check_args(std::vector<std::string> args, Checked *c, int own_output_fd = -1) {
  args.insert(args.begin(), kMpiProgram);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChainOptions opts;
  char err[1024] = "";
  const ParseResult parse =
      parse_chain_args(static_cast<int>(args.size()), argv.data(), &opts, err, sizeof err);
  c->check = check_run(argv.data(), parse, opts, err, own_output_fd, &c->inputs, &c->fds);
}

std::string joined(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args) s += " " + a;
  return s;
}

// A directory with the inputs the refusals name: in.txt, a directory and
// a FIFO; the checks run in it.
class RefusalDir {
 public:
  RefusalDir() : cwd_(dir_.path()) {
    write_file(dir_.file("in.txt"), "alpha\n");
    vmtest::make_dir(dir_.file("adir"));
    EXPECT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    write_file(dir_.file("zero-name"), std::string("in.txt\0\0", 8));
    write_file(dir_.file("names"), std::string("in.txt\0", 7));
    write_file(dir_.file("empty"), "");
  }
  const ScratchDir &dir() const { return dir_; }

 private:
  ScratchDir dir_;
  vmtest::ScopedCwd cwd_;
};

TEST(MpiSetup, RefusedCommandLinesAndInputsGiveOneLineAndHoldNothingOpen) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      // An input that cannot be read is said as it is, with status 1, as the
      // chain ends; what no rank can share is refused with status 2.
      {{"missing.txt"}, 1, "VerbamillMPI: cannot read 'missing.txt': No such file or directory\n"},
      {{"in.txt", "missing.txt"},
       1,
       "VerbamillMPI: cannot read 'missing.txt': No such file or directory\n"},
      {{"adir"},
       1,
       "VerbamillMPI: cannot read 'adir': is a directory (use -R to count its files)\n"},
      {{}, 2, "VerbamillMPI: no input file\n"},
      {{"-"},
       2,
       "VerbamillMPI: standard input cannot be shared among ranks; name the files to count\n"},
      {{"fifo"},
       2,
       "VerbamillMPI: cannot read 'fifo': not a regular file (each rank reads its own share of "
       "every input)\n"},
      // An input read whole, then a refused one: nothing stays open.
      {{"/dev/null", "fifo"},
       2,
       "VerbamillMPI: cannot read 'fifo': not a regular file (each rank reads its own share of "
       "every input)\n"},
      {{"--bogus", "in.txt"}, 2, std::string("VerbamillMPI: unknown option '--bogus'\n") + kHint},
      {{"-t", "0", "in.txt"},
       2,
       std::string("VerbamillMPI: invalid number of top words '0' (1 to 1000000)\n") + kHint},
      {{"-r", "2", "in.txt"},
       2,
       std::string("VerbamillMPI: option -r is not available in VerbamillMPI: each rank is one "
                   "reducer (choose how many with mpirun -n)\n") +
           kHint},
      {{"-j", "2", "in.txt"},
       2,
       std::string("VerbamillMPI: option -j is not available in VerbamillMPI: each rank is one "
                   "reducer (choose how many with mpirun -n)\n") +
           kHint},
      {{"-m", "in.txt", "in.txt"},
       2,
       std::string("VerbamillMPI: option -m is not available in VerbamillMPI\n") + kHint},
      // Named operands stay strict with -R, and a FIFO is refused unopened.
      {{"-R", "adir", "missing.txt"},
       1,
       "VerbamillMPI: cannot read 'missing.txt': No such file or directory\n"},
      {{"-R", "adir", "fifo"},
       2,
       "VerbamillMPI: cannot read 'fifo': not a regular file (each rank reads its own share of "
       "every input)\n"},
      {{"-R", "-"},
       2,
       "VerbamillMPI: standard input cannot be shared among ranks; name the files to count\n"},
      {{"--files0-from=list"}, 1, "VerbamillMPI: cannot read 'list': No such file or directory\n"},
      {{"--files0-from=zero-name"},
       2,
       std::string("VerbamillMPI: zero-name: invalid zero-length file name (name 2)\n") + kHint},
      {{"--files0-from=empty"}, 2, std::string("VerbamillMPI: no input file in 'empty'\n") + kHint},
      {{"--files0-from=list", "in.txt"},
       2,
       std::string("VerbamillMPI: file operands cannot be combined with --files0-from\n") + kHint},
      // Standard output carries the result or a listing, not both.
      {{"-o", "-", "--top", "2", "--format=json", "in.txt"},
       2,
       std::string("VerbamillMPI: the result (-o -) and the listing (--top) cannot both go to "
                   "standard output: write the result to a file, or leave out the listing\n") +
           kHint},
      {{"--format=tsv", "-o", "/dev/stdout", "in.txt"},
       2,
       std::string("VerbamillMPI: the result (-o /dev/stdout) and the listing (--format=tsv) "
                   "cannot both go to standard output: write the result to a file, or leave out "
                   "the listing\n") +
           kHint},
      // Every rank counts its words in memory: neither way of writing work
      // files is an option, the last one given named.
      {{"-c", "in.txt"},
       2,
       std::string("VerbamillMPI: option -c is not available in VerbamillMPI: every rank "
                   "counts its words in memory\n") +
           kHint},
      {{"-c", "--no-combine", "in.txt"},
       2,
       std::string("VerbamillMPI: option --no-combine is not available in VerbamillMPI: every "
                   "rank counts its words in memory\n") +
           kHint},
      {{"--plot", "c.png", "in.txt"},
       2,
       std::string("VerbamillMPI: option --plot is not available in VerbamillMPI\n") + kHint},
      // The result never replaces what the run reads.
      {{"-o", "in.txt", "in.txt"},
       2,
       "VerbamillMPI: refusing to write the result to 'in.txt': it is the input 'in.txt'\n"},
      {{"-o", "names", "--files0-from=names"},
       2,
       "VerbamillMPI: refusing to write the result to 'names': it is the --files0-from list "
       "'names'\n"},
      // A name is quoted as a shell reads it back: it never breaks the line.
      {{"no\nsuch"}, 1, "VerbamillMPI: cannot read 'no'$'\\n''such': No such file or directory\n"},
      {{"--letters=unicode", "in.txt"},
       2,
       std::string("VerbamillMPI: --letters=unicode needs a UTF-8 locale (this one's character "
                   "set is ANSI_X3.4-1968)\n") +
           kHint},
      // The stop words are read before any input is opened.
      {{"--stop-words", "missing.txt", "/dev/null"},
       2,
       std::string("VerbamillMPI: cannot read the stop-word file 'missing.txt': No such file or "
                   "directory\n") +
           kHint},
      {{"--stop-words=adir", "in.txt"},
       2,
       std::string("VerbamillMPI: cannot read the stop-word file 'adir': Is a directory\n") +
           kHint},
      {{"--format=table", "in.txt"},
       2,
       std::string("VerbamillMPI: --format=table is the format of the --top listing: give --top "
                   "N too (tsv, csv and json list every word without it)\n") +
           kHint},
  };
  const RefusalDir dir;
  for (const auto &c : cases) {
    Checked got;
    check_args(c.args, &got);
    const std::string label = joined(c.args);
    EXPECT_EQ(got.check.verdict, c.status) << label;
    EXPECT_EQ(got.check.err, c.err) << label;
    EXPECT_EQ(got.check.out, "") << label;
    for (const int fd : got.fds) EXPECT_EQ(fd, -1) << label;
  }
  EXPECT_FALSE(file_exists(dir.dir().file("Result")));
}

// A tree a walk meets: text at two depths, an empty file (read whole by
// rank 0), a binary file, a dangling link, a link to a file and one to a
// directory (followed only with -L), a FIFO, and the run's own result.
class WalkDir {
 public:
  WalkDir() : cwd_(dir_.path()) {
    vmtest::make_dir(dir_.file("t"));
    vmtest::make_dir(dir_.file("t/sub"));
    vmtest::make_dir(dir_.file("t/Result"));
    write_file(dir_.file("t/a.txt"), "alpha beta\n");
    write_file(dir_.file("t/sub/b.txt"), "gamma\n");
    write_file(dir_.file("t/empty.txt"), "");
    write_file(dir_.file("t/bin.dat"), std::string("\x7f"
                                                   "ELF\0\0\1",
                                                   7));
    write_file(dir_.file("t/Result/vm.txt"), "earlier 1\n");
    write_file(dir_.file("c.gz"), "\x1f\x8b\x08zz\n");  // a gzip file's first bytes
    EXPECT_EQ(::symlink("nowhere", dir_.file("t/dangling").c_str()), 0);
    EXPECT_EQ(::symlink("a.txt", dir_.file("t/link.txt").c_str()), 0);
    EXPECT_EQ(::symlink("sub", dir_.file("t/subdir-link").c_str()), 0);
    EXPECT_EQ(::mkfifo(dir_.file("t/fifo").c_str(), 0600), 0);
  }
  const ScratchDir &dir() const { return dir_; }

 private:
  ScratchDir dir_;
  vmtest::ScopedCwd cwd_;
};

// The names of c's inputs, each with its plan: "name size", "name size
// compressed" or "name whole".
std::string listed(const Checked &c) {
  std::string text;
  for (const RunInput &in : c.inputs) {
    text += in.name + (in.plan.whole != 0 ? " whole" : " " + std::to_string(in.plan.size)) +
            (in.plan.compressed != 0 ? " compressed" : "") + "\n";
  }
  return text;
}

TEST(MpiSetup, WalksAndListsAreCollectedAsTheChainCollectsThem) {
  const WalkDir dir;
  std::string list;
  for (const char *name : {"t/a.txt", "t/gone", "t/fifo", "-", "t/bin.dat"}) {
    list += name;
    list += '\0';
  }
  write_file(dir.dir().file("list"), list);
  const std::string walked = "t/a.txt 11\nt/empty.txt whole\nt/sub/b.txt 6\n";
  const std::string walk_notes =
      "VerbamillMPI: t/Result/vm.txt: the run's result file, skipped\n"
      "VerbamillMPI: t/bin.dat: binary file skipped\n"
      "VerbamillMPI: t/fifo: not a regular file (a FIFO)\n"
      "VerbamillMPI: 3 symbolic links skipped (-L follows them, -v names them)\n";
  const struct {
    std::vector<std::string> args;
    std::string inputs;  // as listed()
    std::string err;
    bool unreadable;
  } cases[] = {
      {{"-R", "-o", "t/Result/vm.txt", "t"}, walked, walk_notes, true},
      // -q keeps only the lines of what could not be read.
      {{"-q", "-R", "-o", "t/Result/vm.txt", "t"},
       walked,
       "VerbamillMPI: t/fifo: not a regular file (a FIFO)\n",
       true},
      // Following the links, each file is counted once, each directory
      // walked once.
      {{"-L", "-o", "t/Result/vm.txt", "t"},
       walked,
       "VerbamillMPI: t/Result/vm.txt: the run's result file, skipped\n"
       "VerbamillMPI: t/bin.dat: binary file skipped\n"
       "VerbamillMPI: t/dangling: dangling symbolic link\n"
       "VerbamillMPI: t/fifo: not a regular file (a FIFO)\n"
       "VerbamillMPI: t/link.txt: same file as 't/a.txt', counted once\n"
       "VerbamillMPI: t/subdir-link: same directory as 't/sub', not walked twice\n",
       true},
      // Another result: the old one is counted like any file.
      {{"-R", "--binary=text", "-o", "out.txt", "t/sub", "t/Result"},
       "t/sub/b.txt 6\nt/Result/vm.txt 10\n",
       "",
       false},
      // Named operands are counted when binary, with a note, unless
      // --binary=skip; a compressed one is read decompressed with -z.
      {{"t/bin.dat"}, "t/bin.dat 7\n", "VerbamillMPI: t/bin.dat: looks binary\n", false},
      {{"--binary=text", "t/bin.dat", "c.gz"}, "t/bin.dat 7\nc.gz 6\n", "", false},
      {{"c.gz", "t/a.txt"},
       "c.gz 6\nt/a.txt 11\n",
       "VerbamillMPI: c.gz: looks gzip-compressed: -z reads it decompressed\n",
       false},
      {{"-z", "c.gz", "t/a.txt", "t/empty.txt"},
       "c.gz 6 compressed\nt/a.txt 11\nt/empty.txt whole\n",
       "",
       false},
      {{"-q", "t/bin.dat", "c.gz"}, "t/bin.dat 7\nc.gz 6\n", "", false},
      {{"--binary=skip", "t/bin.dat", "t/a.txt"},
       "t/a.txt 11\n",
       "VerbamillMPI: t/bin.dat: binary file skipped\n",
       false},
      // A list's entries that cannot be read (standard input among them)
      // are skipped, binary ones too.
      {{"--files0-from=list"},
       "t/a.txt 11\n",
       "VerbamillMPI: t/gone: No such file or directory\n"
       "VerbamillMPI: t/fifo: not a regular file (a FIFO)\n"
       "VerbamillMPI: t/bin.dat: binary file skipped\n"
       "VerbamillMPI: -: standard input cannot be shared among ranks; name the files to count\n",
       true},
      // A walk that finds nothing to count is a run over no input.
      {{"-R", "t/Result", "-o", "t/Result/vm.txt"},
       "",
       "VerbamillMPI: t/Result/vm.txt: the run's result file, skipped\n",
       false},
  };
  for (const auto &c : cases) {
    Checked got;
    check_args(c.args, &got);
    const std::string label = joined(c.args);
    EXPECT_EQ(got.check.verdict, kGoOn) << label;
    EXPECT_EQ(listed(got), c.inputs) << label;
    EXPECT_EQ(got.check.err, c.err) << label;
    EXPECT_EQ(got.check.skipped_unreadable, c.unreadable) << label;
    ASSERT_EQ(got.fds.size(), got.inputs.size()) << label;
    for (std::size_t i = 0; i < got.inputs.size(); ++i) {
      // Only the inputs rank 0 reads whole keep a descriptor.
      EXPECT_EQ(got.fds[i] >= 0, got.inputs[i].plan.whole != 0) << label << ": " << i;
    }
  }
}

// Each compressed input goes to one rank, the largest first to the rank
// with the fewest compressed bytes so far (the lowest on a tie).
TEST(MpiSetup, CompressedInputsAreSharedAmongTheRanksBySize) {
  const auto inputs_of = [](const std::vector<std::uint64_t> &sizes) {
    std::vector<RunInput> inputs;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      RunInput in;
      in.name = "in" + std::to_string(i);
      in.plan.size = sizes[i];
      in.plan.compressed = i != 2 ? 1 : 0;  // input 2 is shared by every rank
      inputs.push_back(in);
    }
    return inputs;
  };
  const struct {
    std::vector<std::uint64_t> sizes;
    int ranks;
    std::vector<std::uint32_t> readers;  // of input 2: 0, left as it was
  } cases[] = {
      {{5, 9, 100, 9, 1, 3}, 2, {0, 0, 0, 1, 1, 1}},
      {{5, 9, 100, 9, 1, 3}, 1, {0, 0, 0, 0, 0, 0}},
      {{5, 9, 100, 9, 1, 3}, 8, {2, 0, 0, 1, 4, 3}},
      {{7, 7, 0, 7}, 3, {0, 1, 0, 2}},
  };
  for (const auto &c : cases) {
    std::vector<RunInput> inputs = inputs_of(c.sizes);
    assign_compressed_readers(&inputs, c.ranks);
    std::vector<std::uint32_t> readers;
    for (const RunInput &in : inputs) readers.push_back(in.plan.reader);
    EXPECT_EQ(readers, c.readers) << c.ranks << " ranks, " << c.sizes.size() << " inputs";
  }
}

TEST(MpiSetup, TheDefaultResultAndWorkDirectoryAreLeftOutOfWalksAndLists) {
  // An earlier run's result and work files (the chain's, or this
  // program's own default result), whatever this run writes.
  ScratchDir dir;
  const vmtest::ScopedCwd cwd(dir.path());
  write_file(dir.file("a.txt"), "alpha\n");
  vmtest::make_dir(dir.file("Result"));
  write_file(dir.file("Result/vm.txt"), "earlier 1\n");
  vmtest::make_dir(dir.file("tmp"));
  write_file(dir.file("tmp/_map.tmp"), "earlier 1\n");
  constexpr char kList[] = "./Result/vm.txt\0./a.txt\0tmp/_map.tmp";
  write_file(dir.file("list"), std::string(kList, sizeof kList));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-R", "-o", "out.txt", "."},
       "VerbamillMPI: ./Result/vm.txt: the default result file, skipped\n"
       "VerbamillMPI: ./list: binary file skipped\n"
       "VerbamillMPI: ./tmp: the default work directory, skipped\n"},
      {{"--files0-from=list", "-o", "-"},
       "VerbamillMPI: ./Result/vm.txt: the default result file, skipped\n"
       "VerbamillMPI: tmp/_map.tmp: a file of the default work directory, skipped\n"},
  };
  for (const auto &c : cases) {
    Checked got;
    check_args(c.args, &got);
    const std::string label = joined(c.args);
    EXPECT_EQ(got.check.verdict, kGoOn) << label;
    EXPECT_EQ(listed(got), "./a.txt 6\n") << label;
    EXPECT_EQ(got.check.err, c.err) << label;
  }
}

TEST(MpiSetup, TheUsersStandardOutputIsLeftOutOfWalksAndLists) {
  const WalkDir dir;
  write_file(dir.dir().file("t/log.txt"), "banners\n");
  write_file(dir.dir().file("list"), std::string("t/log.txt\0t/a.txt\0", 18));
  const int out = ::open(dir.dir().file("t/log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  const struct {
    std::vector<std::string> args;
    std::string inputs;
    std::string err;
  } cases[] = {
      {{"-q", "-R", "t/sub", "t/log.txt"}, "t/sub/b.txt 6\nt/log.txt 8\n", ""},  // named: counted
      {{"--files0-from=list"},
       "t/a.txt 11\n",
       "VerbamillMPI: t/log.txt: the run's standard output, skipped\n"},
  };
  for (const auto &c : cases) {
    Checked got;
    check_args(c.args, &got, out);
    const std::string label = joined(c.args);
    EXPECT_EQ(got.check.verdict, kGoOn) << label;
    EXPECT_EQ(listed(got), c.inputs) << label;
    EXPECT_EQ(got.check.err, c.err) << label;
  }
  Checked walked;
  check_args({"-q", "-R", "t"}, &walked, out);
  EXPECT_EQ(walked.inputs.size(), 4u);  // a.txt, empty.txt, Result/vm.txt, sub/b.txt
  for (const RunInput &in : walked.inputs) EXPECT_NE(in.name, "t/log.txt");
  ::close(out);
}

TEST(MpiSetup, TheStopWordFileIsReadWithTheChecks) {
  const RefusalDir dir;
  write_file(dir.dir().file("stop"), "The\nand a\n");
  Checked got;
  check_args({"--stop-words", "stop", "in.txt"}, &got);
  EXPECT_EQ(got.check.verdict, kGoOn) << got.check.err;
  EXPECT_EQ(got.check.stop_text, "The\nand a\n");
  Checked none;
  check_args({"in.txt"}, &none);
  EXPECT_EQ(none.check.stop_text, "");
}

TEST(MpiSetup, HelpAndVersionAreTheOutputOfASuccessfulRun) {
  const RefusalDir dir;
  for (const char *option : {"--help", "-h"}) {
    Checked help;
    check_args({option, "in.txt"}, &help);
    EXPECT_EQ(help.check.verdict, 0) << option;
    EXPECT_EQ(help.check.out.rfind("Usage: mpirun -n N VerbamillMPI [options] FILE...\n", 0), 0u)
        << help.check.out;
    EXPECT_EQ(help.check.err, "") << option;
  }
  Checked version;
  check_args({"--version"}, &version);
  EXPECT_EQ(version.check.verdict, 0);
  EXPECT_TRUE(
      std::regex_match(version.check.out, std::regex("VerbamillMPI [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.check.out;
  EXPECT_EQ(version.check.err, "");
}

TEST(MpiSetup, InputsWhoseSizeCannotBeTrustedAreReadWholeByRank0) {
  ScratchDir dir;
  write_file(dir.file("in.txt"), "alpha beta\n");
  write_file(dir.file("empty.txt"), "");
  struct Case {
    std::string name;
    bool whole;
    std::uint64_t size;
  };
  std::vector<Case> cases = {
      {dir.file("in.txt"), false, 11},  // a regular file: shared by its size
      {dir.file("empty.txt"), true, 0},
      {"/proc/version", true, 0},  // procfs: size 0
      {"/dev/null", true, 0},      // a character device
  };
  // A file of sysfs says it holds a page; one of a cgroup2 mount, which is
  // neither procfs nor sysfs, says 0.
  for (const std::string &f : {mpitest::sysfs_text_file(), mpitest::sized_zero_cgroup_file()}) {
    if (!f.empty()) cases.push_back({f, true, 0});
  }
  for (const Case &c : cases) {
    InputPlan plan;
    int fd = -2;
    std::string why;
    ASSERT_EQ(check_input(c.name.c_str(), &plan, &fd, &why), 0) << c.name << ": " << why;
    EXPECT_EQ(plan.whole != 0, c.whole) << c.name;
    EXPECT_EQ(plan.size, c.size) << c.name;
    if (!c.whole) {
      EXPECT_EQ(fd, -1) << c.name;
      continue;
    }
    // Kept open from the check on, blocking, and at its first byte.
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
    if (c.name == "/proc/version") {
      char buf[64];
      EXPECT_GT(::read(fd, buf, sizeof buf), 0) << c.name;
    }
    ::close(fd);
  }
}

// Sets or unsets TMPDIR for the lifetime of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char *value) {
    const char *const old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("TMPDIR", value, 1);
  }
  ~ScopedTmpdir() {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir &) = delete;
  ScopedTmpdir &operator=(const ScopedTmpdir &) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(MpiSetup, TheResultIsAFileBesideItOrAStreamCopiedAtTheCommit) {
  ScratchDir dir;
  const vmtest::ScopedCwd cwd(dir.path());
  write_file(dir.file("in.txt"), "alpha\n");
  vmtest::make_dir(dir.file("adir"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ScratchDir tmp;
  const struct {
    std::string output;
    std::string tmpdir;  // TMPDIR of the run
    int rc;
    std::string why;
    bool stream;
  } cases[] = {
      {"Result/vm.txt", tmp.path(), 0, "", false},
      {"Result/vm.txt", "/nonexistent", 0, "", false},  // no stream: TMPDIR is not used
      {"-", tmp.path(), 0, "", true},
      {"/dev/null", tmp.path(), 0, "", true},
      {"/dev/full", tmp.path(), 0, "", true},  // its write fails at the commit
      {"-", "/nonexistent", -1,
       "cannot create a temporary result in '/nonexistent': No such file or directory", false},
      {"/dev/null", dir.file("in.txt"), -1,
       "cannot create a temporary result in '" + dir.file("in.txt") + "': Not a directory", false},
      {"fifo", tmp.path(), -1, "cannot write the result to 'fifo': No such device or address",
       false},  // no reader
      {"in.txt/vm.txt", tmp.path(), -1, "cannot create directory 'in.txt': Not a directory", false},
      {"adir", tmp.path(), -1, "cannot write the result to 'adir': Is a directory", false},
  };
  for (const auto &c : cases) {
    const ScopedTmpdir tmpdir(c.tmpdir.c_str());
    ResultFile sink;
    std::string why;
    const std::string label = c.output + " with TMPDIR " + c.tmpdir;
    EXPECT_EQ(open_run_result(c.output.c_str(), &sink, &why), c.rc) << label;
    EXPECT_EQ(why, c.why) << label;
    if (c.rc == 0) {
      EXPECT_EQ(sink.stream, c.stream) << label;
      EXPECT_GE(sink.fd, 0) << label;
      if (c.output == "-") {
        EXPECT_EQ(sink.dest_fd, STDOUT_FILENO) << label;
      }
    }
    result_discard(&sink);
    result_close(&sink);
  }
  // Nothing was left in the temporary directory, and only the result's
  // directory was made.
  EXPECT_EQ(vmtest::run("/bin/ls", {"-A"}, tmp.path()).out, "");
  EXPECT_EQ(vmtest::run("/bin/ls", {"-A", "Result"}, dir.path()).out, "");
}

}  // namespace
