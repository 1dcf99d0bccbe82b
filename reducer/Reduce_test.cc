// Tests of the reduce stage: summing runs of equal words of one shuffle file,
// malformed and long lines, reads split across chunks, and the whole stage
// over several shuffle files with its failures.

#include "Reduce.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::write_file;

// Holds the result file's bytes beside the line count that reduce_process_file returned, so a case
// can check both: a word whose total is not positive must be missing from the text and from the
// count alike.
struct Reduced {
  std::string out;
  int words;
};

// Reduces a shuffle file holding input and returns the result lines.
Reduced reduce_text(const ScratchDir &dir, const std::string &input) {
  write_file(dir.file("in"), input);
  const int in = ::open(dir.file("in").c_str(), O_RDONLY);
  // O_TRUNC matters because the table tests call this again and again in one scratch directory:
  // without it, a short result would keep the tail of a longer one from the case before.
  const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int words = reduce_process_file(in, out);
  ::close(in);
  ::close(out);
  return {read_file(dir.file("out")), words};
}

TEST(ReduceProcessFile, SumsRunsOfEqualWords) {
  // 255 bytes is the most a line keeps. The line w255 + " 1" is 257 bytes, so the cut removes the
  // space and the count, leaving the bare word, which counts 1; the second line has no count and
  // also counts 1, giving 2. In the 300-byte case the cut likewise drops the 5, so the total is 1
  // for the first 255 bytes.
  const std::string w255(255, 'w');
  static const struct {
    const char *label;
    std::string input;
    std::string expected;
    // The number of result lines written, not of input lines or distinct words: "a 1, b 1, a 1"
    // gives 3, because only adjacent equal words are summed.
    int words;
  } cases[] = {
      {"adjacent equal words", "a 1\na 1\nb 1\n", "a 2\nb 1\n", 2},
      {"counts other than 1", "a 3\na 4\n", "a 7\n", 1},
      {"zero total not written", "a 0\nb 1\n", "b 1\n", 1},
      {"negative total not written", "a -2\na 1\nb 1\n", "b 1\n", 1},
      {"last line without newline", "a 1\nb 1", "a 1\n", 1},
      {"empty file", "", "", 0},
      {"separate runs stay separate", "a 1\nb 1\na 1\n", "a 1\nb 1\na 1\n", 3},
      {"blank lines skipped", "a 1\n\n  \na 1\n", "a 2\n", 1},
      {"count cut off counts 1", "w\nw 1\n", "w 2\n", 1},
      {"junk after count ignored", "a 7xyz\na +2\n", "a 9\n", 1},
      {"255-byte word kept whole", w255 + " 1\n" + w255 + "\n", w255 + " 2\n", 1},
      {"line over 255 bytes cut", std::string(300, 'v') + " 5\nz 1\n",
       std::string(255, 'v') + " 1\nz 1\n", 2},
      {"int limits", "a 2147483647\nb -2147483648\n", "a 2147483647\n", 1},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    const Reduced r = reduce_text(dir, c.input);
    EXPECT_EQ(r.out, c.expected) << c.label;
    EXPECT_EQ(r.words, c.words) << c.label;
  }
}

TEST(CmpWords, IsZeroForIdenticalWordsOnlyAndOrdersLikeStrcoll) {
  // Pairs whose byte order and collation differ under en_US.UTF-8, and two
  // Hangul syllables that glibc collates as equal.
  static const char *const kWords[] = {"a",
                                       "A",
                                       "b",
                                       "B",
                                       "\xC3\xA9",
                                       "e",
                                       "ete",
                                       "\xC3\xA9t\xC3\xA9",
                                       "x\ty",
                                       "zz",
                                       "\xEA\xB0\x80",
                                       "\xEA\xB0\x81"};
  vmtest::for_each_locale({"C", "en_US.UTF-8"}, [&](const char *locale) {
    for (const char *a : kWords) {
      // Both loops run over the whole list, so each pair is compared in both orders and each word
      // also with itself, the case that must give 0.
      for (const char *b : kWords) {
        const int c = cmp_words(a, b);
        EXPECT_EQ(c == 0, std::strcmp(a, b) == 0) << locale << " " << a << " " << b;
        const int coll = std::strcoll(a, b);
        // Where strcoll calls two different words equal, the check above still requires a nonzero
        // result, but its sign is left open here.
        if (coll != 0) {
          EXPECT_EQ(c < 0, coll < 0) << locale << " " << a << " " << b;
        }
      }
    }
  });
}

TEST(ReduceProcessFile, TotalsBeyondIntAreNotWrappedOrLost) {
  ScratchDir dir;
  // The sum is 2 * 2147483647 = 4294967294. Wrapped to a 32-bit int it would be -2, which is not
  // positive, so the line would vanish instead of showing a wrong number.
  EXPECT_EQ(reduce_text(dir, "a 2147483647\na 2147483647\n").out, "a 4294967294\n");
}

TEST(ReduceProcessFile, ParsesALineSplitAcrossTwoReads) {
  // The line "split 3" starts 3 bytes before the first 64 KiB read ends.
  ScratchDir dir;
  // The 4-byte lines stop at 65528 bytes, the first multiple of 4 not below 65527. The filler is
  // then 65536 - 3 - 65528 - 1 = 4 letters and a newline, which ends at 65533. The first read
  // therefore ends in "spl" and the next begins with "it 3".
  std::string input;
  while (input.size() < 65536 - 3 - 6) input += "a 1\n";
  input += std::string(65536 - 3 - input.size() - 1, 'p') + "\n";
  ASSERT_EQ(input.size(), 65536u - 3);
  input += "split 3\nsplit 1\n";
  const Reduced r = reduce_text(dir, input);
  const auto lines = vmtest::lines_of(r.out);
  // The three lines are the run of "a", the filler word (no count, so 1) and "split". A word
  // broken at the chunk edge would add lines or change the last total.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "split 4");
}

TEST(ReduceProcessFile, MalformedCountEndsTheRunWithAClearError) {
  static const struct {
    const char *input;
    const char *message;
  } cases[] = {
      {"a x\n", "Malformed count"},
      {"a 99999999999\n", "Count out of range"},
      {"a -\n", "Malformed count"},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    // A refused count ends the process through Error, so each case runs in a child; the parent
    // then reads the exit status and the message.
    const auto r = vmtest::run_in_child([&] { reduce_text(dir, c.input); });
    EXPECT_EQ(r.status, EINVAL) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.input << r.err;
  }
}

// The reduce over explicit state reads the counts of its range: an int's
// (the stage's own, VerbamillReducer's) or any 64-bit count (the chain's).
TEST(ReduceState, CountsAreReadWithinTheirRange) {
  const struct {
    const char *label;
    CountRange range;
    std::string input;
    std::string want;  // the result lines, or the start of the failure
    // When true, want is searched for in the failure message instead of being compared with the
    // lines. The range applies to each count read, not to the sum: 2147483647 + 1 passes under
    // kInt, while a single 2147483648 is refused. A sum beyond 64 bits stays at
    // 9223372036854775807.
    bool fails;
  } cases[] = {
      {"an int's largest", CountRange::kInt, "a 2147483647\na 1\n", "a 2147483648\n", false},
      {"2^31 in an int's range", CountRange::kInt, "a 2147483648\n", "Count out of range", true},
      {"an int's least", CountRange::kInt, "a -2147483648\na 2147483649\n", "Count out of range",
       true},
      {"past 2^31 and 2^32", CountRange::kInt64, "a 2147483648\na 4294967296\nb 4294967297\nb 1\n",
       "a 6442450944\nb 4294967298\n", false},
      {"the largest 64-bit count", CountRange::kInt64, "a 9223372036854775807\n",
       "a 9223372036854775807\n", false},
      {"the least 64-bit count", CountRange::kInt64, "a -9223372036854775808\nb 1\n", "b 1\n",
       false},
      {"a sum past 64 bits is held", CountRange::kInt64,
       "a 9223372036854775807\na 9223372036854775807\n", "a 9223372036854775807\n", false},
      {"past 64 bits", CountRange::kInt64, "a 9223372036854775808\n", "Count out of range", true},
      {"many digits past 64 bits", CountRange::kInt64, "a 99999999999999999999999\n",
       "Count out of range", true},
      {"leading zeros", CountRange::kInt64, "a 000000000000000000000000005\n", "a 5\n", false},
  };
  for (const auto &c : cases) {
    // A new state for each case, since the word being summed, its total and any partial line carry
    // over from one feed to the next.
    ReduceState state;
    reduce_begin(&state, c.range);
    // With fd left at -1 the lines stay in memory, so the case needs no files and can read them
    // straight from buf.
    ResultOut out;
    StageFailure failure;
    // Feeding writes a word's line only once a different word follows, so reduce_end is needed for
    // the last one. It is skipped after a failed feed, which keeps the first failure for the
    // checks below.
    const int rc = reduce_feed(&state, c.input.data(), c.input.size(), &out, &failure) == 0
                       ? reduce_end(&state, &out, &failure)
                       : -1;
    if (c.fails) {
      EXPECT_EQ(rc, -1) << c.label;
      EXPECT_EQ(failure.code, EINVAL) << c.label;
      EXPECT_NE(std::string(failure.msg).find(c.want), std::string::npos) << c.label;
    } else {
      EXPECT_EQ(rc, 0) << c.label << ": " << failure.msg;
      // pos gives the length of the text; buf is not to be read as a terminated string.
      EXPECT_EQ(std::string(out.buf, out.pos), c.want) << c.label;
    }
    // Done for failed cases too, as lines may have been gathered before the count that was
    // refused.
    result_out_free(&out);
  }
}

TEST(ReduceProcessFile, FullDeviceEndsWithStatus28) {
  ScratchDir dir;
  write_file(dir.file("in"), "a 1\nb 1\n");
  const auto r = vmtest::run_in_child([&] {
    const int in = ::open(dir.file("in").c_str(), O_RDONLY);
    // Opening /dev/full succeeds and each write to it fails with ENOSPC, which is 28 on Linux. The
    // few bytes of result wait in the buffer, so the error comes up when they are written out at
    // the end.
    const int out = ::open("/dev/full", O_WRONLY);
    reduce_process_file(in, out);
  });
  EXPECT_EQ(r.status, 28);
  EXPECT_EQ(r.err,
            "\033[1;31m[Reduce::reduce_process_file] Error writting reduce "
            "result.\n: No space left on device\033[0m\n");
}

// A working directory with tmp/ and Result/ and the given shuffle files.
void make_shuffles(const ScratchDir &dir, const std::vector<std::string> &files) {
  vmtest::make_dir(dir.file("tmp"));
  vmtest::make_dir(dir.file("Result"));
  // The position in files becomes the number in the name, so an empty string makes an empty
  // shuffle file and an empty list makes only the two directories.
  for (std::size_t i = 0; i < files.size(); ++i) {
    write_file(dir.file("tmp/_suffle_" + std::to_string(i) + ".tmp"), files[i]);
  }
}

// The sizes of the writes made to a datagram socket, each write one packet,
// and the bytes written, read by a thread of its own while the test writes.
class WriteLog {
 public:
  WriteLog() {
    int fds[2];
    // SOCK_SEQPACKET keeps the bounds of each write, so one write arrives as one recv. A stream
    // socket could join or split them, and the sizes would mean nothing.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    fd_ = fds[0];
    peer_ = fds[1];
    reader_ = std::thread([this] {
      // 1 MiB is well above the 64 KiB of the output buffer; a packet larger than this buffer
      // would be cut and its size logged too small.
      std::vector<char> buf(std::size_t{1} << 20);
      for (;;) {
        const ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
        // 0 is what recv gives once done has shut the writing end down, and it is the normal way
        // out of the loop.
        if (n <= 0) return;
        sizes_.push_back(static_cast<std::size_t>(n));
        bytes_.append(buf.data(), static_cast<std::size_t>(n));
      }
    });
  }
  // A failed ASSERT leaves the test before its own calls of done, and destroying a std::thread
  // that is still joinable would end the whole process.
  ~WriteLog() { done(); }
  int fd() const { return fd_; }
  // Ends the writes and waits for the reader.
  void done() {
    // Makes a second call do nothing, so the destructor may follow an explicit done.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    // The shutdown has to come first, or the reader would wait in recv forever. After the join
    // nothing else touches the log.
    reader_.join();
    ::close(fd_);
    ::close(peer_);
    fd_ = -1;
  }
  // To be read only after done: until then the reader thread may still be appending, and no lock
  // guards sizes_ or bytes_.
  const std::vector<std::size_t> &sizes() const { return sizes_; }
  const std::string &bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  int peer_ = -1;
  std::thread reader_;
  std::vector<std::size_t> sizes_;
  std::string bytes_;
};

// Result lines handed over in blocks make exactly the writes that the same
// lines handed over one by one make, and mark the same last line, whatever
// the blocks: blocks that fill the buffer, blocks of one line, an empty one.
TEST(ResultOut, BlocksOfLinesMakeTheWritesOfTheLinesOneByOne) {
  // First lines that start right at the last place a line may start in the
  // buffer (65256 = 65536 - 280), and in the next buffer one byte past it.
  std::vector<std::string> lines;
  // len includes the newline. These lines have no count, which is fine because the output
  // functions treat them as plain bytes.
  const auto add = [&lines](std::size_t len, int times) {
    for (int i = 0; i < times; ++i) lines.push_back(std::string(len - 1, 'x') + "\n");
  };
  // 254 * 256 + 232 = 65256, leaving exactly 280 bytes free, so the first 100-byte line still goes
  // in. That makes 65356 with 180 free, so the second one forces a write and starts the next
  // buffer.
  add(256, 254);
  add(232, 1);
  add(100, 2);
  // The new buffer already holds 100 bytes: 100 + 254 * 256 + 133 = 65257. Only 279 bytes are
  // free, so the following 100-byte line forces a write of 65257 bytes.
  add(256, 254);
  add(133, 1);
  add(100, 1);
  // A fixed start value gives the same lines on every run, so a failure can be repeated.
  std::uint64_t state = 5;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The word is 1 to 255 bytes long and the count below has at most 8 digits (24 bits), so a
    // line is at most 255 + 1 + 8 + 1 = 265 bytes, within the 280 that both functions require.
    const std::size_t word = 1 + (state >> 33) % 255;
    lines.push_back(std::string(word, static_cast<char>('a' + i % 26)) + " " +
                    std::to_string(state >> 40) + "\n");
  }
  std::vector<char> ref_buf(workfiles::kIoChunk);
  std::vector<char> bulk_buf(workfiles::kIoChunk);
  WriteLog ref_log;
  WriteLog bulk_log;
  ResultOut ref;
  ref.fd = ref_log.fd();
  ref.buf = ref_buf.data();
  ref.cap = ref_buf.size();
  // Copied before any line is added, so both start from the same empty state. fd and buf must then
  // be replaced, or the two would share one buffer and one log.
  ResultOut bulk = ref;
  bulk.fd = bulk_log.fd();
  bulk.buf = bulk_buf.data();
  StageFailure failure;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(
        result_out_line(&ref, lines[i].data(), lines[i].size(), i + 1 == lines.size(), &failure),
        0);
  }
  // The counts add up to 4608, more than the 4513 lines, so the last block is cut short at 2905
  // lines by the test on at.
  const std::size_t blocks[] = {1, 700, 0, 1, 1, 2, 900, 3, 3000};
  std::size_t at = 0;
  for (const std::size_t count : blocks) {
    std::string block;
    // npos is the largest size_t, so it lies past the end of any block and marks no line as the
    // last.
    std::size_t final_at = std::string::npos;
    for (std::size_t k = 0; k < count && at < lines.size(); ++k, ++at) {
      // Taken before the line is appended, so it is the offset at which that line starts.
      if (at + 1 == lines.size()) final_at = block.size();
      block += lines[at];
    }
    ASSERT_EQ(result_out_lines(&bulk, block.data(), block.size(), final_at, &failure), 0);
  }
  ASSERT_EQ(at, lines.size());
  // Neither output is flushed, so the unwritten tail, its length and the mark of the last line
  // must agree as well as the writes already made.
  EXPECT_EQ(bulk.pos, ref.pos);
  EXPECT_EQ(bulk.final_at, ref.final_at);
  EXPECT_EQ(std::string(bulk.buf, bulk.pos), std::string(ref.buf, ref.pos));
  ref_log.done();
  bulk_log.done();
  // Guards against an empty comparison: equal logs prove little unless the buffer has filled and
  // been written several times.
  EXPECT_GT(ref_log.sizes().size(), 4u);
  EXPECT_EQ(bulk_log.sizes(), ref_log.sizes());
  EXPECT_EQ(bulk_log.bytes(), ref_log.bytes());
}

TEST(VerbamillReducer, ReducesEveryShuffleFileInOrderWithBannersAndCounts) {
  ScratchDir dir;
  make_shuffles(dir, {"b 1\nb 1\nc 1\n", "", "a 2\n"});
  // The stage uses paths relative to the working directory, so the child runs inside the scratch
  // directory.
  const auto r = vmtest::run_in_child([] { verbamill_reducer("./Result/vm.txt", 3); }, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "b 2\nc 1\na 2\n");
  const auto lines = vmtest::lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;  // the last holds the final reset
  EXPECT_EQ(lines[0], "\033[0;32m[Reduce Stage]\tStart Reduceer to process 3 input files.");
  static const char *const per_file[] = {" processed 2 words from tmp/_suffle_0.tmp file.",
                                         " processed 0 words from tmp/_suffle_1.tmp file.",
                                         " processed 1 words from tmp/_suffle_2.tmp file."};
  for (int i = 0; i < 3; ++i) {
    // The text after "Reducer_" changes from run to run, so only the start of the line and the
    // part after it are compared.
    EXPECT_EQ(lines[1 + i].rfind("\033[0m\033[0;92m\t\tReducer_", 0), 0u) << lines[1 + i];
    EXPECT_NE(lines[1 + i].find(per_file[i]), std::string::npos) << lines[1 + i];
  }
  EXPECT_EQ(lines[4].rfind("\033[0m\033[0;32m[Reduce Stage]\tReducer Done. Processed 3 "
                           "diferent words with 3 reducers in ",
                           0),
            0u)
      << lines[4];
  // The last 11 bytes: 6 of " secs.", the newline and the 4-byte colour reset. The elapsed time
  // before them is not checked.
  EXPECT_EQ(r.out.substr(r.out.size() - 11), " secs.\n\033[0m");
}

TEST(VerbamillReducer, FailuresEndThroughErrorWithTheErrorCode) {
  {
    ScratchDir dir;  // no Result/ directory
    vmtest::make_dir(dir.file("tmp"));
    const auto r =
        vmtest::run_in_child([] { verbamill_reducer("./Result/vm.txt", 1); }, dir.path());
    // 2 is ENOENT: the stage expects the directory of the result to exist and does not create it.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "\033[1;31m[Reduce::verbamill_reducer] Error opening reducer "
              "output file ./Result/vm.txt\n: No such file or directory\033[0m\n");
  }
  {
    ScratchDir dir;  // shuffle file 1 of 3 is missing
    make_shuffles(dir, {"a 1\n"});
    // Written by hand because make_shuffles numbers without gaps; files 0 and 2 exist, so only the
    // open of file 1 can fail.
    write_file(dir.file("tmp/_suffle_2.tmp"), "z 1\n");
    write_file(dir.file("Result/vm.txt"), "earlier 1\n");
    const auto r =
        vmtest::run_in_child([] { verbamill_reducer("./Result/vm.txt", 3); }, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "\033[1;31m[Reduce::verbamill_reducer] Error opening reducer "
              "input file tmp/_suffle_1.tmp\n: No such file or directory\033[0m\n");
    // The result is replaced only by a run that succeeds.
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "earlier 1\n");
    // The one file left is the earlier result, so the new file that was being filled beside it has
    // been removed.
    EXPECT_EQ(vmtest::files_in(dir.file("Result")).size(), 1u) << "no temporary left";
  }
  {
    ScratchDir dir;
    make_shuffles(dir, {"a 1\n"});
    // A device cannot be replaced by a rename, so the lines are written into it at the end, and
    // that is where ENOSPC shows up.
    const auto r = vmtest::run_in_child([] { verbamill_reducer("/dev/full", 1); }, dir.path());
    EXPECT_EQ(r.status, 28);
    EXPECT_NE(r.err.find("Error writting reduce result (final).\n"), std::string::npos);
  }
}

TEST(VerbamillReducer, ZeroReducersEmptiesTheResultAndReadsNothing) {
  ScratchDir dir;
  make_shuffles(dir, {});
  // Old content that must be gone afterwards: a run over no files still succeeds, and so replaces
  // the result with an empty one.
  write_file(dir.file("Result/vm.txt"), "old\n");
  const auto r = vmtest::run_in_child([] { verbamill_reducer("./Result/vm.txt", 0); }, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "");
  EXPECT_NE(r.out.find("Processed 0 diferent words with 0 reducers"), std::string::npos);
}

}  // namespace
