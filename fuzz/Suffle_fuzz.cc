// Fuzz target of the shuffle stage's line reader, batch tables, spill and
// merges over arbitrary lines, under the C, en_US.UTF-8, tr_TR.UTF-8 and
// es_ES.ISO-8859-1 collations. For every input:
//   - read_line_map over a map file (the text, or the text behind a filler
//     line so that it crosses the end of the first 64 KiB read) delivers
//     exactly the lines of a plain splitter: each complete line cut to 255
//     bytes, a last line without its newline dropped;
//   - a batch table of the lines, spilled, gives a batch file sorted by
//     line_order holding each line as often as it came; a second batch in
//     the same (cleared) table, the lines added in reverse, gives it again;
//   - merge_spans of the lines dealt in line_order into several batch files
//     (so that each is sorted; lines longer than 255 bytes written whole,
//     the text's unfinished last line left at the end of the first file)
//     gives the sorted multiset of all of them, and so does the merge of
//     each file as two spans cut at a line start;
//   - batch_lower_bound at splitters sampled from the lines finds the first
//     line of each file that does not come before the splitter, and the
//     merges of the key ranges between them, written at their offsets of
//     one shuffle file, give the bytes of the one whole merge.
// Batch files go to tmp/ of a scratch directory (the current directory is
// left alone); merges read memory files.
//
// Input: byte 0 picks the locale, byte 1 the number of batch files, the
// size of the merge's read buffers, the filler and the range order, byte 2
// seeds the other choices (fuzz::cuts_from), the rest is the text.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Collate.h"
#include "FuzzSupport.h"
#include "Suffle.h"
#include "SuffleState.h"
#include "WorkDir.h"

namespace {

using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxLineBytes;

constexpr std::size_t kHeaderBytes = 3;
constexpr unsigned kFilesMask = 7;  // 1 to 8 batch files
constexpr unsigned kBufferShift = 3;
constexpr unsigned kBufferMask = 7;
constexpr unsigned kFillerBit = 0x40;
constexpr unsigned kReverseRangesBit = 0x80;
// Read buffers of the merge: one byte (a refill for every byte), around a
// line's length, and the stage's own.
constexpr std::size_t kMergeBuffers[] = {1, 2, 7, 255, 256, 257, 4096, kIoChunk};
// How far into the text the first 64 KiB read ends, at most, with the filler.
constexpr std::uint32_t kMaxReadOverlap = 600;
constexpr std::uint32_t kMaxSplitters = 4;
constexpr char kFirstExtraKeyByte = ' ';    // a splitter may be a line and one byte more
constexpr unsigned char kUnsetByte = 0xA5;  // fills a line buffer before a read
constexpr int kReducers = workfiles::kMaxReducers;
constexpr int kSpillNumbers = 3;
// One input in kManyCopiesOdds has its lines written kManyCopies times into
// the merged files: enough for merges of a few KiB of text to pass the 64
// KiB of the output buffer.
constexpr std::uint32_t kManyCopiesOdds = 8;
constexpr unsigned kManyCopies = 24;

// One complete line of a text: its bytes as they stand (without the
// newline) and as a reader keeps them.
struct Line {
  std::string raw;
  std::string cut;   // the first 255 bytes: what read_line_map stores
  std::string kept;  // cut up to its first NUL: what batches and merges keep
};

std::vector<Line> split_lines(const std::string &text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) return lines;
    Line l;
    l.raw = text.substr(start, nl - start);
    l.cut = l.raw.substr(0, kMaxLineBytes);
    l.kept = l.cut.substr(0, l.cut.find('\0'));
    lines.push_back(std::move(l));
    start = nl + 1;
  }
}

bool before(const std::string &a, const std::string &b) {
  return line_order(a.c_str(), b.c_str()) < 0;
}

// The indexes of lines in line_order of their kept bytes.
std::vector<std::size_t> sorted_order(const std::vector<Line> &lines) {
  std::vector<std::size_t> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&lines](std::size_t a, std::size_t b) {
    return before(lines[a].kept, lines[b].kept);
  });
  return order;
}

// The kept lines in the given order, each copies times with its newline.
std::string records_in(const std::vector<Line> &lines, const std::vector<std::size_t> &order,
                       unsigned copies) {
  std::string out;
  for (const std::size_t i : order) {
    for (unsigned c = 0; c < copies; ++c) out += lines[i].kept + '\n';
  }
  return out;
}

// read_line_map over a map file holding content delivers exactly lines.
void check_line_reader(const std::string &content, const std::vector<Line> &lines) {
  const std::unique_ptr<MapFile> mf(new MapFile);
  mf->fd = fuzz::memfd_with(content.data(), content.size());
  mf->pos = 0;
  mf->end = 0;
  mf->active = 1;
  mf->mapfile = 0;
  mf->tuples = 0;
  char line[kLineBytes];
  for (std::size_t i = 0;; ++i) {
    std::memset(line, kUnsetByte, sizeof line);
    const int rc = read_line_map(mf.get(), line);
    if (i == lines.size()) {
      FUZZ_REQUIRE(rc == 0, "a line after the %zu complete ones: '%s'", lines.size(),
                   fuzz::escaped(std::string(line, strnlen(line, kMaxLineBytes))).c_str());
      FUZZ_REQUIRE(read_line_map(mf.get(), line) == 0, "a line after the end was reported");
      break;
    }
    FUZZ_REQUIRE(rc == 1, "line %zu of %zu missing", i, lines.size());
    const std::string &want = lines[i].cut;
    FUZZ_REQUIRE(std::memcmp(line, want.data(), want.size()) == 0 && line[want.size()] == '\0',
                 "line %zu is '%s', not '%s'", i,
                 fuzz::escaped(std::string(line, want.size() + 1)).c_str(),
                 fuzz::escaped(want).c_str());
  }
  ::close(mf->fd);
}

// Adds the lines, in order or reversed, to the table as the stage adds map
// lines: each from a 256-byte buffer holding its cut bytes.
void add_lines(BatchTable *t, const std::vector<Line> &lines, bool reverse) {
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const Line &l = lines[reverse ? lines.size() - 1 - k : k];
    char buf[kLineBytes];
    std::memcpy(buf, l.cut.data(), l.cut.size());
    buf[l.cut.size()] = '\0';
    const LineHashes h = hash_record_line(buf, kMaxLineBytes);
    FUZZ_REQUIRE(h.len == l.kept.size(), "hashed length %zu of a %zu-byte line", h.len,
                 l.kept.size());
    FUZZ_REQUIRE(batch_table_add(t, buf, h) == 0, "batch_table_add failed");
  }
}

// Spills the table as batch file b of reducer r and returns the file's
// content; the file is removed.
std::string spill(BatchTable *t, int r, int b, SortScratch *sort) {
  const std::unique_ptr<OutBuf> out(new OutBuf);
  StageFailure failure;
  FUZZ_REQUIRE(spill_batch(workfiles::stage_work_dir(), t, r, b, sort, out.get(), &failure) == 0,
               "spill failed: %s", failure.msg);
  FUZZ_REQUIRE(t->records == 0 && t->ndistinct == 0, "table not emptied by the spill");
  char name[workfiles::kStageNameBytes];
  workfiles::batch_file_name(name, sizeof name, r, b);
  const int fd = workfiles::open_work_file(workfiles::stage_work_dir(), name, O_RDONLY);
  if (fd < 0) return "";  // an empty table writes no file
  std::string content = fuzz::file_content(fd);
  ::close(fd);
  fuzz::remove_work_file(name);
  return content;
}

void check_batches(const std::vector<Line> &lines, const std::string &want, bool fixed,
                   fuzz::Cuts *choices) {
  std::vector<std::string> distinct;
  for (const Line &l : lines) distinct.push_back(l.kept);
  std::stable_sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  const std::unique_ptr<char *[]> fixed_lines(new char *[std::max<std::size_t>(lines.size(), 1)]);
  BatchTable t;
  batch_table_init(&t, fixed ? fixed_lines.get() : nullptr, static_cast<int>(lines.size()));
  SortScratch sort;
  for (const bool reverse : {false, true}) {
    add_lines(&t, lines, reverse);
    FUZZ_REQUIRE(t.records == static_cast<int>(lines.size()), "%d records of %zu lines", t.records,
                 lines.size());
    FUZZ_REQUIRE(t.ndistinct == static_cast<int>(distinct.size()), "%d distinct lines, not %zu",
                 t.ndistinct, distinct.size());
    unsigned long long records = 0;
    for (int d = 0; d < t.ndistinct; ++d) {
      records += batch_line_records(t.lines[d]);
      FUZZ_REQUIRE(batch_line_length(t.lines[d]) == std::strlen(t.lines[d]),
                   "stored length %zu of a %zu-byte line", batch_line_length(t.lines[d]),
                   std::strlen(t.lines[d]));
    }
    FUZZ_REQUIRE(records == lines.size(), "distinct lines carry %llu records, not %zu", records,
                 lines.size());
    const int r = static_cast<int>(fuzz::next_random(choices) % kReducers);
    const int b = static_cast<int>(fuzz::next_random(choices) % kSpillNumbers);
    fuzz::expect_same(spill(&t, r, b, &sort), want,
                      reverse ? "second spill of the cleared table" : "spilled batch");
  }
  batch_table_free(&t);
  sort_scratch_free(&sort);
}

// A batch file of the merge: its memory file, the bytes of its sorted
// lines (the unfinished tail excluded), and the offset and kept bytes of
// each line.
struct Batch {
  int fd = -1;
  off_t size = 0;
  std::vector<off_t> starts;
  std::vector<std::string> kept;
};

// The offset of the first line of b that does not come before key.
off_t lower_bound_of(const Batch &b, const std::string &key) {
  for (std::size_t i = 0; i < b.kept.size(); ++i) {
    if (!before(b.kept[i], key)) return b.starts[i];
  }
  return b.size;
}

// Merges spans[0 .. n) into out at its offset (or at its file position
// when the offset is negative) and flushes it.
void merge_into(const MergeSpan *spans, int n, MergeScratch *m, OutBuf *out, const char *what) {
  StageFailure failure;
  FUZZ_REQUIRE(merge_spans(spans, n, m, out, &failure) == 0 && outbuf_flush(out, &failure) == 0,
               "%s failed: %s", what, failure.msg);
}

// Deals the lines, in line_order, into nfiles batch files, each line
// copies times: every file is sorted as it is written. The first file ends
// with tail, bytes without a newline that no reader may deliver.
std::vector<Batch> write_batches(const std::vector<Line> &lines,
                                 const std::vector<std::size_t> &order, const std::string &tail,
                                 std::size_t nfiles, unsigned copies, fuzz::Cuts *choices) {
  std::vector<Batch> batches(nfiles);
  std::vector<std::string> contents(nfiles);
  for (const std::size_t i : order) {
    for (unsigned c = 0; c < copies; ++c) {
      const std::size_t f = fuzz::next_random(choices) % nfiles;
      batches[f].starts.push_back(static_cast<off_t>(contents[f].size()));
      batches[f].kept.push_back(lines[i].kept);
      contents[f] += lines[i].raw + '\n';
    }
  }
  for (std::size_t f = 0; f < nfiles; ++f) {
    batches[f].size = static_cast<off_t>(contents[f].size());
    if (f == 0) contents[f] += tail;
    batches[f].fd = fuzz::memfd_with(contents[f].data(), contents[f].size());
  }
  return batches;
}

// The merge of spans into a fresh memory file written at its position.
std::string merge_to_file(const std::vector<MergeSpan> &spans, MergeScratch *m, const char *what) {
  const std::unique_ptr<OutBuf> out(new OutBuf);
  out->fd = fuzz::memfd_with("", 0);
  out->offset = -1;
  out->pos = 0;
  merge_into(spans.data(), static_cast<int>(spans.size()), m, out.get(), what);
  std::string merged = fuzz::file_content(out->fd);
  ::close(out->fd);
  return merged;
}

// Each file as two spans cut at a line start (a run of equal lines may
// straddle the cut) merges into want all the same.
void check_half_merge(const std::vector<Batch> &batches, const std::string &want,
                      std::size_t buf_bytes, fuzz::Cuts *choices) {
  MergeScratch *const m = merge_scratch_new(static_cast<int>(2 * batches.size()), buf_bytes);
  FUZZ_REQUIRE(m != nullptr, "no merge scratch");
  std::vector<MergeSpan> spans;
  for (const Batch &b : batches) {
    const std::size_t k = fuzz::next_random(choices) % (b.starts.size() + 1);
    const off_t cut = k < b.starts.size() ? b.starts[k] : b.size;
    spans.push_back({b.fd, 0, cut});
    spans.push_back({b.fd, cut, b.size});
  }
  fuzz::expect_same(merge_to_file(spans, m, "merge of half files"), want,
                    "merge of half files against the sorted lines");
  merge_scratch_free(m);
}

// Splitters: kept lines, some with a byte more, in line_order, distinct.
std::vector<std::string> sample_splitters(const std::vector<Line> &lines, fuzz::Cuts *choices) {
  std::vector<std::string> keys;
  const std::uint32_t nkeys = lines.empty() ? 0 : fuzz::next_random(choices) % (kMaxSplitters + 1);
  for (std::uint32_t k = 0; k < nkeys; ++k) {
    std::string key = lines[fuzz::next_random(choices) % lines.size()].kept;
    if ((fuzz::next_random(choices) & 1) != 0) key += static_cast<char>(kFirstExtraKeyByte + k);
    keys.push_back(key);
  }
  std::stable_sort(keys.begin(), keys.end(), before);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// batch_lower_bound of every splitter in every file is the first line that
// does not come before it; the merges of the key ranges between them, each
// written at its own offset of one file (in reverse order when asked),
// give the bytes of the whole merge.
void check_range_merges(const std::vector<Batch> &batches, const std::vector<std::string> &keys,
                        const std::string &whole, bool tail_in_first, bool reverse_ranges,
                        MergeScratch *m, fuzz::Cuts *choices) {
  // bounds[f][j]: where range j starts in file f (range j holds the lines
  // before keys[j] and not before keys[j - 1]).
  const std::size_t nranges = keys.size() + 1;
  std::vector<std::vector<off_t>> bounds(batches.size());
  for (std::size_t f = 0; f < batches.size(); ++f) {
    const Batch &b = batches[f];
    bounds[f].push_back(0);
    for (const std::string &key : keys) {
      off_t found = -1;
      StageFailure failure;
      FUZZ_REQUIRE(batch_lower_bound(b.fd, b.size, key.c_str(), &found, &failure) == 0,
                   "batch_lower_bound failed: %s", failure.msg);
      FUZZ_REQUIRE(found == lower_bound_of(b, key),
                   "lower bound of '%s' in file %zu is %lld, not %lld", fuzz::escaped(key).c_str(),
                   f, static_cast<long long>(found),
                   static_cast<long long>(lower_bound_of(b, key)));
      bounds[f].push_back(found);
    }
    bounds[f].push_back(b.size);
  }
  // Where each range's records start in the shuffle file.
  std::vector<off_t> range_start(nranges + 1, 0);
  for (std::size_t j = 0; j < nranges; ++j) {
    off_t bytes = 0;
    for (std::size_t f = 0; f < batches.size(); ++f) {
      const Batch &b = batches[f];
      for (std::size_t i = 0; i < b.kept.size(); ++i) {
        if (b.starts[i] >= bounds[f][j] && b.starts[i] < bounds[f][j + 1]) {
          bytes += static_cast<off_t>(b.kept[i].size() + 1);
        }
      }
    }
    range_start[j + 1] = range_start[j] + bytes;
  }
  const std::unique_ptr<OutBuf> out(new OutBuf);
  out->fd = fuzz::memfd_with("", 0);
  std::vector<MergeSpan> spans(batches.size());
  for (std::size_t k = 0; k < nranges; ++k) {
    const std::size_t j = reverse_ranges ? nranges - 1 - k : k;
    for (std::size_t f = 0; f < batches.size(); ++f) {
      // The last range ends at the end of the sorted lines: given as their
      // size, or (the cuts choose) as the end of a file without a tail.
      const bool sized = (f == 0 && tail_in_first) || (fuzz::next_random(choices) & 1) != 0;
      const off_t end = j + 1 < nranges || sized ? bounds[f][j + 1] : -1;
      spans[f] = {batches[f].fd, bounds[f][j], end};
    }
    out->offset = range_start[j];
    out->pos = 0;
    merge_into(spans.data(), static_cast<int>(spans.size()), m, out.get(), "range merge");
    FUZZ_REQUIRE(out->offset == range_start[j + 1], "range %zu ended at %lld, not %lld", j,
                 static_cast<long long>(out->offset), static_cast<long long>(range_start[j + 1]));
  }
  fuzz::expect_same(fuzz::file_content(out->fd), whole, "range merges against the whole merge");
  ::close(out->fd);
}

void check_merges(const std::vector<Line> &lines, const std::vector<std::size_t> &order,
                  const std::string &tail, int nfiles, std::size_t buf_bytes, bool reverse_ranges,
                  fuzz::Cuts *choices) {
  // Now and then every line many times over, so that a merge writes out
  // its buffer before it may have to start again; read with the stage's
  // own buffers (small ones would only make the run slow).
  const unsigned copies = fuzz::next_random(choices) % kManyCopiesOdds == 0 ? kManyCopies : 1;
  if (copies > 1) buf_bytes = kIoChunk;
  const std::string want = records_in(lines, order, copies);
  const std::vector<Batch> batches =
      write_batches(lines, order, tail, static_cast<std::size_t>(nfiles), copies, choices);

  MergeScratch *const m = merge_scratch_new(nfiles, buf_bytes);
  FUZZ_REQUIRE(m != nullptr, "no merge scratch");
  std::vector<MergeSpan> spans;
  for (const Batch &b : batches) spans.push_back({b.fd, 0, -1});
  const std::string whole = merge_to_file(spans, m, "whole merge");
  fuzz::expect_same(whole, want, "whole merge against the sorted lines");

  check_half_merge(batches, want, buf_bytes, choices);
  check_range_merges(batches, sample_splitters(lines, choices), whole, !tail.empty(),
                     reverse_ranges, m, choices);
  merge_scratch_free(m);
  for (const Batch &b : batches) ::close(b.fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_environment();
  fuzz::make_scratch_work_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  fuzz::use_locale(data[0] % fuzz::kNumLocales);
  const int nfiles = 1 + static_cast<int>(data[1] & kFilesMask);
  const std::size_t buf_bytes = kMergeBuffers[(data[1] >> kBufferShift) & kBufferMask];
  const bool filler = (data[1] & kFillerBit) != 0;
  const bool reverse_ranges = (data[1] & kReverseRangesBit) != 0;
  fuzz::Cuts choices = fuzz::cuts_from(data[2]);
  const std::string text(reinterpret_cast<const char *>(data + kHeaderBytes), size - kHeaderBytes);

  // The line reader, with the text alone or behind a filler line that puts
  // the end of the first read up to kMaxReadOverlap bytes into it.
  std::string content = text;
  if (filler) {
    const std::size_t overlap = fuzz::next_random(&choices) % (kMaxReadOverlap + 1);
    content = std::string(kIoChunk - overlap - 1, 'f') + '\n' + text;
  }
  check_line_reader(content, split_lines(content));

  const std::vector<Line> lines = split_lines(text);
  const std::vector<std::size_t> order = sorted_order(lines);
  check_batches(lines, records_in(lines, order, 1), (fuzz::next_random(&choices) & 1) != 0,
                &choices);

  const std::size_t last_nl = text.rfind('\n');
  const std::string tail = last_nl == std::string::npos ? text : text.substr(last_nl + 1);
  check_merges(lines, order, tail, nfiles, buf_bytes, reverse_ranges, &choices);
  return 0;
}
