// Tests of the list of inputs rank 0 sends to every rank, in this process:
// lists of any names (every byte but NUL, long ones, empty lists, many
// names) read back whole from pieces of any size; lists that are no list
// refused without reading past a piece; and the other ranks' check that
// they see the inputs rank 0 measured.

#include "MpiInputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::ScratchDir;
using vmtest::write_file;

// Leaves the flags and the reader at their defaults, so mark_of decides the record's mark from
// those.
RunInput shared(const std::string &name, std::uint64_t size) {
  RunInput in;
  in.name = name;
  in.plan.size = size;
  return in;
}

// No size is given: check_same_inputs passes over such an input before looking at its size.
RunInput whole(const std::string &name) {
  RunInput in;
  in.name = name;
  in.plan.whole = 1;
  return in;
}

RunInput compressed(const std::string &name, std::uint64_t size, std::uint32_t reader) {
  RunInput in = shared(name, size);
  in.plan.compressed = 1;
  in.plan.reader = reader;
  return in;
}

// The pieces of inputs, as rank 0 sends them.
std::vector<std::string> pieces_of(const std::vector<RunInput> &inputs, std::size_t piece_bytes) {
  InputListWriter writer(inputs, piece_bytes);
  std::vector<std::string> pieces;
  for (;;) {
    std::string piece;
    writer.next(&piece);
    // The empty piece only signals the end and is not kept, so an empty list yields no pieces at
    // all.
    if (piece.empty()) return pieces;
    EXPECT_LE(piece.size(), piece_bytes);
    pieces.push_back(piece);
  }
}

// Reads pieces back; returns finish's result.
int read_back(const std::vector<std::string> &pieces, std::vector<RunInput> *inputs) {
  InputListReader reader;
  for (const std::string &p : pieces) {
    // Stopping early loses nothing: the reader remembers the refusal, and finish below returns -1
    // for it.
    if (reader.take(p.data(), p.size()) != 0) break;
  }
  return reader.finish(inputs);
}

void expect_same(const std::vector<RunInput> &want, const std::vector<RunInput> &got,
                 const std::string &label) {
  // Leaves this function when the counts differ, so the loop below cannot index past the end of
  // got; the calling test goes on to its next list.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << label << ", input " << i;
    EXPECT_EQ(got[i].plan.size, want[i].plan.size) << label << ", input " << i;
    EXPECT_EQ(got[i].plan.whole, want[i].plan.whole) << label << ", input " << i;
    EXPECT_EQ(got[i].plan.compressed, want[i].plan.compressed) << label << ", input " << i;
    EXPECT_EQ(got[i].plan.reader, want[i].plan.reader) << label << ", input " << i;
  }
}

// Pieces of 1, 7 and 17 bytes are all shorter than the 21-byte head, so each head is split, at
// offsets that shift from record to record. At 4096 the 70000-byte name runs over many pieces,
// while kListPieceBytes puts thousands of records into one.
TEST(MpiInputs, EveryListComesBackWholeFromPiecesOfAnySize) {
  std::string every_byte;  // 1 .. 255: a newline, a tab, invalid UTF-8
  // Starts at 1 because a path cannot hold a NUL byte.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  std::vector<RunInput> many;
  for (int i = 0; i < 5000; ++i) many.push_back(shared("dir/file-" + std::to_string(i), i));
  const struct {
    const char *label;
    std::vector<RunInput> inputs;
  } lists[] = {
      {"no input", {}},
      {"one", {shared("in.txt", 24)}},
      {"odd names",
       {shared(every_byte, 1), whole("/proc/version"), shared("a\nb", 0xFFFFFFFFFFFFull),
        shared(" ", 3), whole("/dev/null")}},
      {"a long name", {shared(std::string(70000, 'n'), 5), shared("after", 6)}},
      {"compressed ones and their readers",
       {compressed("a.gz", 40, 3), shared("b.txt", 9), compressed("c.xz", 7, 0xFFFFFFFFu),
        whole("/proc/version")}},
      {"many", many},
  };
  for (const auto &l : lists) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{17}, std::size_t{4096}, kListPieceBytes}) {
      const std::string label = std::string(l.label) + ", pieces of " + std::to_string(piece);
      std::vector<RunInput> got;
      EXPECT_EQ(read_back(pieces_of(l.inputs, piece), &got), 0) << label;
      expect_same(l.inputs, got, label);
    }
  }
}

TEST(MpiInputs, BytesThatAreNoListAreRefused) {
  // The whole 27-byte record fits in one piece, so front() is the complete list.
  const std::string good = pieces_of({shared("in.txt", 24)}, kListPieceBytes).front();
  // The offsets are written out again because those in MpiInputs.cc are local to that file; a
  // change of the record's layout must be made here too.
  constexpr std::size_t kMarkAt = 8;
  constexpr std::size_t kLengthAt = 13;
  std::string bad_mark = good;
  bad_mark[kMarkAt] = 3;
  std::string too_long = good;
  // The smallest length that is refused, as kMaxListedName itself is still accepted. Only the
  // length field is overwritten and the six name bytes stay, so take refuses the record on its
  // head alone.
  const std::uint64_t huge = kMaxListedName + 1;
  too_long.replace(kLengthAt, sizeof huge, reinterpret_cast<const char *>(&huge), sizeof huge);
  // The first two cases are refused by take. The other three pass take and fail only in finish: 5
  // and 12 bytes are short of the 21-byte head, and 26 bytes lack the last byte of the name.
  const struct {
    const char *label;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a mark of how it is read of 3", {bad_mark}},
      {"a name longer than any", {too_long}},
      {"a head cut off", {good.substr(0, 5)}},
      {"a name cut off", {good.substr(0, good.size() - 1)}},
      {"a whole record, then a cut one", {good, good.substr(0, 12)}},
  };
  for (const auto &c : cases) {
    std::vector<RunInput> got;
    EXPECT_EQ(read_back(c.pieces, &got), -1) << c.label;
  }
  // A refused piece stops the reading: nothing after it is taken.
  InputListReader reader;
  EXPECT_EQ(reader.take(bad_mark.data(), bad_mark.size()), -1);
  // The same bytes would be accepted by a fresh reader; here they are refused because the earlier
  // failure stays in force.
  EXPECT_EQ(reader.take(good.data(), good.size()), -1);
  std::vector<RunInput> got;
  EXPECT_EQ(reader.finish(&got), -1);
  // Shows that the good record was not stored after the refusal, which the return value alone
  // would not tell.
  EXPECT_TRUE(got.empty());
}

TEST(MpiInputs, AnotherRankSeesTheInputsRank0MeasuredOrSaysWhichDiffers) {
  ScratchDir dir;
  write_file(dir.file("in.txt"), "alpha beta\n");  // 11 bytes
  vmtest::make_dir(dir.file("adir"));
  // Asserted, since without the FIFO its case below would meet a missing file and fail with a
  // misleading message.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::string in = dir.file("in.txt");
  // Spelled out rather than shared with the code under test, so that a change of the wording shows
  // up here.
  const std::string same = "; every rank must read the same inputs";
  // In the case of another size the same file is listed twice, first with its true 11 bytes and
  // then with 12, so the check must go on past an input that matches. The compressed case shows
  // that such inputs are measured as they lie on disk, like shared ones.
  const struct {
    const char *label;
    std::vector<RunInput> inputs;
    int rc;
    std::string why;
  } cases[] = {
      {"the same", {shared(in, 11)}, 0, ""},
      {"none", {}, 0, ""},
      // Inputs rank 0 reads whole are not looked at.
      {"read whole by rank 0", {shared(in, 11), whole(dir.file("gone"))}, 0, ""},
      {"a compressed one of another size",
       {compressed(in, 10, 1)},
       -1,
       "'" + in + "' has 11 bytes on this host but 10 on rank 0's" + same},
      {"another size",
       {shared(in, 11), shared(in, 12)},
       -1,
       "'" + in + "' has 11 bytes on this host but 12 on rank 0's" + same},
      {"missing",
       {shared(dir.file("gone"), 3)},
       -1,
       "cannot read '" + dir.file("gone") + "' on this host: No such file or directory" + same},
      {"a directory",
       {shared(dir.file("adir"), 3)},
       -1,
       "'" + dir.file("adir") + "' is not a regular file on this host" + same},
      // Not waited on: a FIFO without a writer is named at once.
      {"a FIFO",
       {shared(dir.file("fifo"), 3)},
       -1,
       "'" + dir.file("fifo") + "' is not a regular file on this host" + same},
  };
  for (const auto &c : cases) {
    // A fresh string for each case, so that the cases returning 0 also prove that *why is left
    // untouched.
    std::string why;
    EXPECT_EQ(check_same_inputs(c.inputs, &why), c.rc) << c.label;
    EXPECT_EQ(why, c.why) << c.label;
  }
}

}  // namespace
