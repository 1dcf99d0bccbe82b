// End-to-end tests of what VerbamillChain takes for its inputs, with the
// real program in fresh scratch directories: compressed inputs (-z) of
// each format, binary files in walks and named, --binary, and the run's own
// files (result, chart, work directory, standard output) that walks and
// name lists leave out.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "WorkFiles.h"
#include "test_support.h"

namespace {

using vmtest::file_exists;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;
using vmtest::write_file;

const std::string kChain = vmtest::bin_path("VerbamillChain");
const std::vector<std::string> kEnv = {"LC_ALL=C", "NO_COLOR="};
constexpr const char *kResult = workfiles::kDefaultResultFile + 2;  // no "./"

// Text with enough words (and repeats) that a compressed copy spans many
// blocks of the decoders and many chunks of the map stage.
std::string sample_text() {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "line " + std::to_string(i % 977) + " the Quick brown fox, jumps; over " +
            std::to_string(i) + " lazy dogs\n";
  }
  return text;
}

// Runs a shell command in dir; true when it succeeded.
bool shell(const ScratchDir &dir, const std::string &command) {
  const RunResult r = vmtest::run("/bin/sh", {"-c", command}, dir.path());
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return r.status == 0;
}

// The compressors of the formats -z reads, each writing NAME.<ext> beside
// NAME and keeping it.
const struct {
  const char *ext;
  const char *command;
} kCompressors[] = {
    {"gz", "gzip -k"},
    {"bz2", "bzip2 -k"},
    {"xz", "xz -k"},
    {"zst", "zstd -q -k"},
};

TEST(ChainInputs, CompressedInputsCountAsTheirText) {
  ScratchDir dir;
  write_file(dir.file("plain.txt"), sample_text());
  const RunResult plain =
      vmtest::run(kChain, {"-q", "-o", "plain.res", "plain.txt"}, dir.path(), kEnv);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string want = read_file(dir.file("plain.res"));
  for (const auto &c : kCompressors) {
    ASSERT_TRUE(shell(dir, std::string(c.command) + " plain.txt"));
    const std::string name = std::string("plain.txt.") + c.ext;
    // By content, not by name: the same file under a name without the
    // extension reads the same.
    ASSERT_TRUE(shell(dir, "cp " + name + " renamed"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-z", name}, std::vector<std::string>{"-z", "-j", "1", name},
          std::vector<std::string>{"--decompress", "-j", "3", "renamed"}}) {
      std::vector<std::string> full = {"-q", "-o", "out.res"};
      full.insert(full.end(), args.begin(), args.end());
      const RunResult r = vmtest::run(kChain, full, dir.path(), kEnv);
      EXPECT_EQ(r.status, 0) << c.ext << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.ext;
      EXPECT_EQ(read_file(dir.file("out.res")), want) << c.ext << " " << args.back();
    }
    // On standard input, and beside plain text (which -z reads as it is).
    const RunResult piped = vmtest::run(
        "/bin/sh", {"-c", "\"$0\" -q -z -o piped.res - < " + name, kChain}, dir.path(), kEnv);
    EXPECT_EQ(piped.status, 0) << c.ext << ": " << piped.err;
    EXPECT_EQ(read_file(dir.file("piped.res")), want) << c.ext << " on standard input";
  }
  const RunResult mixed = vmtest::run(
      kChain, {"-q", "-z", "-m", "-o", "mixed.res", "plain.txt.gz", "plain.txt"}, dir.path(), kEnv);
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  write_file(dir.file("again.txt"), sample_text());
  const RunResult twice = vmtest::run(
      kChain, {"-q", "-m", "-o", "twice.res", "plain.txt", "again.txt"}, dir.path(), kEnv);
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(read_file(dir.file("mixed.res")), read_file(dir.file("twice.res")));
}

// A corrupt or truncated stream ends the run (status 1) with an error naming
// the file, and nothing is written: the earlier result stays.
TEST(ChainInputs, CorruptOrTruncatedCompressedInputWritesNothing) {
  ScratchDir dir;
  write_file(dir.file("plain.txt"), sample_text());
  ASSERT_TRUE(shell(dir, "gzip -k plain.txt && zstd -q -k plain.txt"));
  const std::string gz = read_file(dir.file("plain.txt.gz"));
  std::string flipped = gz;
  flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x55);
  write_file(dir.file("corrupt.gz"), flipped);
  write_file(dir.file("cut.gz"), gz.substr(0, gz.size() / 2));
  const std::string zst = read_file(dir.file("plain.txt.zst"));
  write_file(dir.file("cut.zst"), zst.substr(0, zst.size() - 7));
  static const struct {
    const char *file;
    const char *message;
  } cases[] = {
      {"corrupt.gz", "cannot decompress 'corrupt.gz': "},
      {"cut.gz", "cannot decompress 'cut.gz': truncated gzip data"},
      {"cut.zst", "cannot decompress 'cut.zst': truncated zstd data"},
  };
  for (const auto &c : cases) {
    for (const char *threads : {"1", "4"}) {
      vmtest::make_dir(dir.file("Result"));
      write_file(dir.file(kResult), "earlier 1\n");
      const RunResult r =
          vmtest::run(kChain, {"-q", "-z", "-j", threads, c.file}, dir.path(), kEnv);
      EXPECT_EQ(r.status, 1) << c.file << ": " << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
      EXPECT_EQ(read_file(dir.file(kResult)), "earlier 1\n") << c.file;
    }
  }
}

// A binary file in a walk is skipped with a note, as grep -r skips it; one
// that is named is counted unless --binary=skip; --binary=text counts all.
// A compressed file is binary unless -z reads it.
TEST(ChainInputs, BinaryFilesAreSkippedInWalksAndCountedWhenNamed) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("t"));
  write_file(dir.file("t/a.txt"), "alpha beta\n");
  write_file(dir.file("t/b.txt"), "beta\n");
  ASSERT_TRUE(shell(dir, "cp " + kChain + " t/prog && gzip -c t/b.txt > t/c.gz"));
  const std::string binary = read_file(dir.file("t/prog"));
  ASSERT_EQ(binary.compare(1, 3, "ELF"), 0);
  const std::string note_prog = "VerbamillChain: t/prog: binary file skipped\n";
  const std::string note_gz = "VerbamillChain: t/c.gz: gzip file skipped (-z counts its text)\n";
  // Named, they are counted as text, with a note.
  const std::string named_prog = "VerbamillChain: t/prog: looks binary\n";
  const std::string named_gz =
      "VerbamillChain: t/c.gz: looks gzip-compressed: -z reads it decompressed\n";
  static const struct {
    std::vector<std::string> args;
    std::string err;
    std::string result;  // "" : counted the program too (many words); "-": not looked at
  } cases[] = {
      {{"-R", "t"}, note_gz + note_prog, "alpha 1\nbeta 2\n"},
      {{"-R", "-z", "t"}, note_prog, "alpha 1\nbeta 3\n"},
      {{"-R", "--binary=skip", "t"}, note_gz + note_prog, "alpha 1\nbeta 2\n"},
      {{"t/a.txt", "t/prog"}, named_prog, ""},
      {{"t/a.txt", "t/c.gz"}, named_gz, "-"},
      {{"-z", "t/prog", "t/c.gz"}, named_prog, ""},
      {{"-z", "t/a.txt", "t/c.gz"}, "", "alpha 1\nbeta 2\n"},
      {{"--binary=text", "t/prog", "t/c.gz"}, "", ""},
      {{"--binary=skip", "t/a.txt", "t/prog", "t/c.gz"}, note_prog + note_gz, "alpha 1\nbeta 1\n"},
      {{"--binary=skip", "-z", "t/a.txt", "t/c.gz"}, "", "alpha 1\nbeta 2\n"},
      {{"-R", "--binary=text", "t"}, "", ""},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    std::vector<std::string> args = {"--color=never", "-r", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = vmtest::run(kChain, args, dir.path(), kEnv);
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(vmtest::before_closing_line(r.err), c.err) << label;
    const std::string result = read_file(dir.file(kResult));
    if (c.result.empty()) {
      EXPECT_GT(result.size(), 1000u) << label;  // the program's bytes were counted
    } else if (c.result != "-") {
      EXPECT_EQ(result, c.result) << label;
    }
    // Quiet runs leave the notes out.
    args.insert(args.begin(), "-q");
    EXPECT_EQ(vmtest::run(kChain, args, dir.path(), kEnv).err, "") << label;
  }
}

// More binary files than the banners show one by one are summed into one
// note, unless -v names each.
TEST(ChainInputs, ManyBinaryFilesAreSummedUnlessVerbose) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("t"));
  write_file(dir.file("t/text"), "word\n");
  constexpr int kBinaries = 12;
  for (int i = 0; i < kBinaries; ++i) {
    write_file(dir.file("t/bin" + std::to_string(i + 10)), std::string("x\0y", 3));
  }
  const RunResult summed = vmtest::run(kChain, {"--color=never", "-R", "t"}, dir.path(), kEnv);
  EXPECT_EQ(summed.status, 0) << summed.err;
  EXPECT_EQ(vmtest::before_closing_line(summed.err),
            "VerbamillChain: 12 binary or compressed files skipped (-v names them)\n");
  const RunResult each = vmtest::run(kChain, {"--color=never", "-v", "-R", "t"}, dir.path(), kEnv);
  std::string want;
  for (int i = 0; i < kBinaries; ++i) {
    want += "VerbamillChain: t/bin" + std::to_string(i + 10) + ": binary file skipped\n";
  }
  // The notes, then the banners of -v.
  EXPECT_EQ(each.err.substr(0, want.size()), want);
  EXPECT_EQ(each.err.find("VerbamillChain: word rule: "), want.size()) << each.err;
  EXPECT_EQ(read_file(dir.file(kResult)), "word 1\n");
}

// So are more named files counted as text than the banners show one by
// one: their notes are one line, unless -v names each.
TEST(ChainInputs, ManyNamedBinaryFilesAreSummedUnlessVerbose) {
  ScratchDir dir;
  constexpr int kBinaries = 9;
  std::vector<std::string> args = {"--color=never"};
  std::string each;
  for (int i = 0; i < kBinaries; ++i) {
    const std::string name = "bin" + std::to_string(i);
    write_file(dir.file(name), std::string("x\0y", 3));
    args.push_back(name);
    each += "VerbamillChain: " + name + ": looks binary\n";
  }
  const RunResult summed = vmtest::run(kChain, args, dir.path(), kEnv);
  EXPECT_EQ(summed.status, 0) << summed.err;
  EXPECT_EQ(vmtest::before_closing_line(summed.err),
            "VerbamillChain: 9 files named look binary or compressed, counted as text (-v names "
            "them)\n");
  args.push_back("-v");
  const RunResult verbose = vmtest::run(kChain, args, dir.path(), kEnv);
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.err.substr(0, each.size()), each);
  // Counted: the letters around each NUL.
  EXPECT_EQ(read_file(dir.file(kResult)), "x 9\ny 9\n");
  args.back() = "-q";
  EXPECT_EQ(vmtest::run(kChain, args, dir.path(), kEnv).err, "");
}

// A walk or a name list leaves out the run's own files with a note; named,
// they are refused: a work file, and the result, which would replace what
// the run reads.
TEST(ChainInputs, WalksLeaveOutTheRunsOwnFiles) {
  ScratchDir dir;
  write_file(dir.file("a.txt"), "alpha\n");
  // A first run leaves its result and its work files.
  ASSERT_EQ(vmtest::run(kChain, {"-q", "a.txt"}, dir.path(), kEnv).status, 0);
  ASSERT_TRUE(file_exists(dir.file(kResult)));
  ASSERT_TRUE(file_exists(dir.file("tmp/_map.tmp")));
  write_file(dir.file("chart.svg"), "<svg>old chart</svg>\n");

  const RunResult walk = vmtest::run(
      kChain, {"--color=never", "-r", "1", "--plot", "chart.svg", "-R", "."}, dir.path(), kEnv);
  EXPECT_EQ(walk.status, 0) << walk.err;
  EXPECT_EQ(vmtest::before_closing_line(walk.err),
            "VerbamillChain: ./Result/vm.txt: the run's result file, skipped\n"
            "VerbamillChain: ./chart.svg: the run's chart, skipped\n"
            "VerbamillChain: ./tmp: the run's work directory, skipped\n");
  EXPECT_EQ(read_file(dir.file(kResult)), "alpha 1\n");
  ASSERT_EQ(::unlink(dir.file("chart.svg").c_str()), 0);

  // The README's example, in a directory that holds a result already.
  const RunResult find = vmtest::run(
      "/bin/sh",
      {"-c", "find . -type f -print0 | \"$0\" --files0-from=- -q --top 1 --format=tsv", kChain},
      dir.path(), kEnv);
  EXPECT_EQ(find.status, 0) << find.err;
  EXPECT_EQ(find.out, "rank\tword\tcount\tshare\n1\talpha\t1\t100.00\n");
  EXPECT_EQ(read_file(dir.file(kResult)), "alpha 1\n");

  // Standard output, when it is a file the list names.
  const RunResult redirected = vmtest::run(
      "/bin/sh",
      {"-c", "printf 'a.txt\\0out.txt\\0' | \"$0\" --files0-from=- -o - > out.txt", kChain},
      dir.path(), kEnv);
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(read_file(dir.file("out.txt")), "alpha 1\n");
  EXPECT_NE(redirected.err.find("VerbamillChain: out.txt: the run's standard output, skipped\n"),
            std::string::npos)
      << redirected.err;

  // Named.
  const RunResult work_file =
      vmtest::run(kChain, {"-q", "a.txt", "tmp/_map.tmp"}, dir.path(), kEnv);
  EXPECT_EQ(work_file.status, 2) << work_file.err;
  EXPECT_EQ(read_file(dir.file(kResult)), "alpha 1\n");
  const RunResult result = vmtest::run(kChain, {"-q", "a.txt", kResult}, dir.path(), kEnv);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_EQ(result.err,
            std::string("VerbamillChain: refusing to write the result to './Result/vm.txt': it is "
                        "the input '") +
                kResult + "'\n");
  EXPECT_EQ(read_file(dir.file(kResult)), "alpha 1\n");
}

// The result and the work directory of a run that names none are the
// program's own in every walk and list, whatever this run names: a walk
// never counts an earlier run's result or records.
TEST(ChainInputs, WalksLeaveOutTheDefaultResultAndWorkDirectoryWhateverTheRunNames) {
  ScratchDir dir;
  write_file(dir.file("a.txt"), "alpha\n");
  ASSERT_EQ(vmtest::run(kChain, {"-q", "a.txt"}, dir.path(), kEnv).status, 0);
  ASSERT_TRUE(file_exists(dir.file("tmp/_map.tmp")));
  const struct {
    std::string command;  // of the chain, "$0"
    const char *result;   // where its counts go ("-": standard output)
    std::vector<std::string> notes;
  } cases[] = {
      {"\"$0\" -R -o - .",
       "-",
       {"./Result/vm.txt: the default result file, skipped",
        "./tmp: the run's work directory, skipped"}},
      {"\"$0\" -R -T w -o - .",
       "-",
       {"./Result/vm.txt: the default result file, skipped",
        "./tmp: the default work directory, skipped"}},
      {"find . -name '*.txt' -print0 | \"$0\" --files0-from=- -o -",
       "-",
       {"./Result/vm.txt: the default result file, skipped"}},
      {"find . -type f -name '*.t*' -print0 | \"$0\" --files0-from=- -T w -o counts.out",
       "counts.out",
       {"./Result/vm.txt: the default result file, skipped",
        "./tmp/_map.tmp: a file of the default work directory, skipped",
        "./tmp/_suffle_0.tmp: a file of the default work directory, skipped"}},
  };
  for (const auto &c : cases) {
    const RunResult quiet =
        vmtest::run("/bin/sh", {"-c", c.command + " -q", kChain}, dir.path(), kEnv);
    EXPECT_EQ(quiet.status, 0) << c.command << ": " << quiet.err;
    EXPECT_EQ(quiet.err, "") << c.command;
    EXPECT_EQ(std::string(c.result) == "-" ? quiet.out : read_file(dir.file(c.result)), "alpha 1\n")
        << c.command;
    // Without -q, each is named.
    const RunResult loud =
        vmtest::run("/bin/sh", {"-c", c.command + " --color=never", kChain}, dir.path(), kEnv);
    EXPECT_EQ(loud.status, 0) << c.command << ": " << loud.err;
    for (const std::string &note : c.notes) {
      EXPECT_NE(loud.err.find("VerbamillChain: " + note + "\n"), std::string::npos)
          << c.command << ": " << note << "\n"
          << loud.err;
    }
  }
  EXPECT_EQ(read_file(dir.file(kResult)), "alpha 1\n");
}

// A name is shown as a shell reads it back, in every message: none can
// break a message into lines or pass for one.
TEST(ChainInputs, NamesAreQuotedInEveryMessage) {
  ScratchDir dir;
  vmtest::make_dir(dir.file("d"));
  write_file(dir.file("d/a b.txt"), "alpha\n");
  write_file(dir.file("d/bin\nVerbamillChain: forged"), std::string("\0\1", 2));
  write_file(dir.file("d/it's.txt"), "beta\n");
  const RunResult missing = vmtest::run(kChain, {"-q", "no\nsuch"}, dir.path(), kEnv);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "VerbamillChain: cannot read 'no'$'\\n''such': No such file or directory\n");
  const RunResult walk =
      vmtest::run(kChain, {"-v", "--color=never", "-o", "-", "-R", "d"}, dir.path(), kEnv);
  EXPECT_EQ(walk.status, 0) << walk.err;
  EXPECT_EQ(walk.out, "alpha 1\nbeta 1\n");
  EXPECT_EQ(vmtest::lines_of(walk.err)[0],
            "VerbamillChain: 'd/bin'$'\\n''VerbamillChain: forged': binary file skipped");
  EXPECT_NE(walk.err.find(" from 'd/a b.txt' file.\n"), std::string::npos) << walk.err;
  EXPECT_NE(walk.err.find(" from \"d/it's.txt\" file.\n"), std::string::npos) << walk.err;
  const RunResult work = vmtest::run(
      kChain, {"-v", "-T", "w\nx", "--color=never", "-o", "-", "d/a b.txt"}, dir.path(), kEnv);
  EXPECT_EQ(work.status, 0) << work.err;
  EXPECT_EQ(vmtest::lines_of(work.err)[0],
            "VerbamillChain: the work files named tmp/... are in 'w'$'\\n''x' (-T)");
}

// A walk over a tree of links, hard links, a loop, a compressed and a
// binary file counts each regular file once: without -L the links are
// skipped (one note sums them), with -L they are followed, a directory
// reached again (the loop among them) is not walked twice, and a file
// reached again is noted and not counted again.
class LinkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *d : {"t", "t/sub", "t/sub/deep", "out"}) vmtest::make_dir(dir_.file(d));
    write_file(dir_.file("t/a.txt"), "alpha beta\n");
    write_file(dir_.file("t/sub/b.txt"), "gamma\n");
    write_file(dir_.file("t/sub/deep/c.txt"), "delta\n");
    write_file(dir_.file("out/x.txt"), "zeta\n");
    write_file(dir_.file("t/bin.dat"), std::string("\0\1words", 7));
    ASSERT_TRUE(shell(dir_, "printf 'epsilon\\n' | gzip > t/e.gz"));
    ASSERT_EQ(::link(dir_.file("t/a.txt").c_str(), dir_.file("t/hard.txt").c_str()), 0);
    for (const auto &[target, link] : {std::pair{"sub/b.txt", "t/alink.txt"},
                                       {"sub", "t/sublink"},
                                       {"../..", "t/sub/deep/up"},
                                       {"../out", "t/outlink"},
                                       {"../out/x.txt", "t/xlink.txt"}}) {
      ASSERT_EQ(::symlink(target, dir_.file(link).c_str()), 0) << link;
    }
  }

  // The result of the chain over args.
  std::string result_of(std::vector<std::string> args) {
    args.insert(args.begin(), {"-q", "-o", "-"});
    const RunResult r = vmtest::run(kChain, args, dir_.path(), kEnv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // What the chain over args says on standard error before its closing
  // line, the run succeeding (its result in a file).
  std::string notes_of(std::vector<std::string> args) {
    args.insert(args.begin(), {"--color=never", "-o", "r.txt"});
    const RunResult r = vmtest::run(kChain, args, dir_.path(), kEnv);
    EXPECT_EQ(r.status, 0) << r.err;
    return vmtest::before_closing_line(r.err);
  }

  ScratchDir dir_;
};

TEST_F(LinkTree, AWalkCountsEachRegularFileOnceAndFollowsLinksOnlyWithL) {
  const std::string regular = result_of({"t/a.txt", "t/sub/b.txt", "t/sub/deep/c.txt"});
  EXPECT_EQ(regular, "alpha 1\nbeta 1\ndelta 1\ngamma 1\n");
  EXPECT_EQ(result_of({"-R", "t"}), regular);
  const std::string reached =
      result_of({"t/a.txt", "t/sub/b.txt", "t/sub/deep/c.txt", "out/x.txt"});
  EXPECT_EQ(reached, "alpha 1\nbeta 1\ndelta 1\ngamma 1\nzeta 1\n");
  EXPECT_EQ(result_of({"-L", "t"}), reached);
  EXPECT_EQ(result_of({"--dereference-recursive", "t"}), reached);

  EXPECT_EQ(notes_of({"-R", "t"}),
            "VerbamillChain: t/bin.dat: binary file skipped\n"
            "VerbamillChain: t/e.gz: gzip file skipped (-z counts its text)\n"
            "VerbamillChain: t/hard.txt: same file as 't/a.txt', counted once\n"
            "VerbamillChain: 5 symbolic links skipped (-L follows them, -v names them)\n");
  const std::string each = notes_of({"-v", "-R", "t"});
  EXPECT_NE(each.find("VerbamillChain: t/sub/deep/up: symbolic link skipped (-L follows it)\n"),
            std::string::npos)
      << each;
  EXPECT_EQ(each.find("symbolic links skipped"), std::string::npos) << each;

  EXPECT_EQ(notes_of({"-L", "t"}),
            "VerbamillChain: t/bin.dat: binary file skipped\n"
            "VerbamillChain: t/e.gz: gzip file skipped (-z counts its text)\n"
            "VerbamillChain: t/hard.txt: same file as 't/a.txt', counted once\n"
            "VerbamillChain: t/sub/b.txt: same file as 't/alink.txt', counted once\n"
            "VerbamillChain: t/sub/deep/up: same directory as 't', not walked twice\n"
            "VerbamillChain: t/sublink: same directory as 't/sub', not walked twice\n"
            "VerbamillChain: t/xlink.txt: same file as 't/outlink/x.txt', counted once\n");
  // -q leaves the notes out; nothing here is an error.
  const RunResult quiet = vmtest::run(kChain, {"-q", "-o", "r.txt", "-L", "t"}, dir_.path(), kEnv);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(LinkTree, AFileNamedOrListedTwiceIsCountedOnce) {
  // Named: a link is followed, as ever, and one file is one input.
  const RunResult named = vmtest::run(
      kChain,
      {"--color=never", "-o", "-", "t/a.txt", "t/hard.txt", "t/a.txt", "t/xlink.txt", "out/x.txt"},
      dir_.path(), kEnv);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "alpha 1\nbeta 1\nzeta 1\n");
  EXPECT_EQ(vmtest::lines_of(named.err).front(),
            "VerbamillChain: t/hard.txt: same file as 't/a.txt', counted once");
  EXPECT_NE(named.err.find("VerbamillChain: t/a.txt: same file as 't/a.txt', counted once\n"),
            std::string::npos);
  EXPECT_NE(named.err.find("VerbamillChain: out/x.txt: same file as 't/xlink.txt', counted once\n"),
            std::string::npos);
  // Listed: the names as given, each file once; a listed directory walked
  // once too.
  const std::string list = std::string("t/alink.txt\0t/sub/b.txt\0t/sub\0t/sublink\0", 39);
  const RunResult listed = vmtest::run_with_input(
      kChain, {"-R", "--color=never", "--files0-from=-", "-o", "r.txt"}, dir_.path(), kEnv, list);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(read_file(dir_.file("r.txt")), "delta 1\ngamma 1\n");
  EXPECT_EQ(vmtest::before_closing_line(listed.err),
            "VerbamillChain: t/sub/b.txt: same file as 't/alink.txt', counted once\n"
            "VerbamillChain: t/sub/b.txt: same file as 't/alink.txt', counted once\n"
            "VerbamillChain: t/sublink: same directory as 't/sub', not walked twice\n"
            "VerbamillChain: 1 symbolic link skipped (-L follows it, -v names it)\n");
}

}  // namespace
