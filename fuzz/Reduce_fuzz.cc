// Fuzz target of the reduce stage over arbitrary shuffle files, under the
// C, en_US.UTF-8, tr_TR.UTF-8 and es_ES.ISO-8859-1 locales (their white
// space). For every input:
//   - reduce_feed of the file in one block gives what a plain reference
//     gives ("%s %d"-like lines, words compared by their bytes, sums in 64
//     bits, lines cut at 255 bytes and at a NUL, blank lines skipped, a
//     missing count counting 1, the unfinished last line ignored), or fails
//     (malformed or out-of-range count, EINVAL) where the reference does;
//   - reduce_feed in blocks cut anywhere, into a result file through a
//     small buffer, gives the same bytes or the same failure;
//   - the stretches between the lines where reduce_can_split allows a cut,
//     each reduced afresh, give the same bytes or the same failure;
//   - reduce_feed_counted of each run of identical lines gives the same.
//
// Input: byte 0 picks the locale, byte 1 seeds the block cuts and the
// result buffer's size (fuzz::cuts_from), the rest is the shuffle file.

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Reduce.h"

namespace {

using workfiles::kMaxLineBytes;

constexpr std::size_t kHeaderBytes = 2;
// Sizes of the result buffer bound to a file: the least result_out_line
// takes (a whole line of 280 bytes), a little more, and the stage's own.
constexpr std::size_t kResultBuffers[] = {280, 281, 560, 4096, workfiles::kIoChunk};
constexpr std::size_t kNumResultBuffers = sizeof kResultBuffers / sizeof kResultBuffers[0];
constexpr long long kDigitCap = static_cast<long long>(INT_MAX) + 2;  // past any int

// What a reduce gave: the result bytes, or that (and how) it failed. The
// lines written before a failure are not compared: the stage ends the
// process on it, and where a stretch ended early its last word may have
// been written already.
struct Reduced {
  std::string out;
  bool failed = false;
  int code = 0;
  std::string msg;
};

void expect_same_reduce(const Reduced &got, const Reduced &want, const char *what) {
  FUZZ_REQUIRE(got.failed == want.failed, "%s: %s where the other %s", what,
               got.failed ? "failed" : "succeeded", want.failed ? "failed" : "succeeded");
  if (want.failed) {
    // The reference tells only that a reduce fails, the stage also how.
    FUZZ_REQUIRE(want.code == 0 || (got.code == want.code && got.msg == want.msg),
                 "%s: failure %d '%s', not %d '%s'", what, got.code, got.msg.c_str(), want.code,
                 want.msg.c_str());
    return;
  }
  fuzz::expect_same(got.out, want.out, what);
}

// One complete line of the file, without its newline.
struct Line {
  std::size_t start;
  std::string raw;
};

std::vector<Line> split_lines(const char *text, std::size_t n) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] != '\n') continue;
    lines.push_back({start, std::string(text + start, i - start)});
    start = i + 1;
  }
  return lines;
}

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The reduce by its plain rules. A failure carries no code or message:
// only that it happens.
Reduced reference_reduce(const std::vector<Line> &lines) {
  Reduced r;
  std::string word;  // the word being summed
  long long sum = 0;
  const auto emit = [&] {
    if (!word.empty() && sum > 0) r.out += word + ' ' + std::to_string(sum) + '\n';
  };
  for (const Line &l : lines) {
    std::string line = l.raw.substr(0, kMaxLineBytes);
    line = line.substr(0, line.find('\0'));
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) continue;
    const std::size_t wstart = i;
    while (i < line.size() && !blank(line[i])) ++i;
    const std::string w = line.substr(wstart, i - wstart);
    while (i < line.size() && blank(line[i])) ++i;
    long long count = 1;
    if (i < line.size()) {
      const bool negative = line[i] == '-';
      if (line[i] == '+' || line[i] == '-') ++i;
      if (i == line.size() || line[i] < '0' || line[i] > '9') {
        r.failed = true;
        return r;
      }
      long long value = 0;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = std::min(value * 10 + (line[i] - '0'), kDigitCap);
      }
      count = negative ? -value : value;
      if (count > INT_MAX || count < INT_MIN) {
        r.failed = true;
        return r;
      }
    }
    if (w != word) {
      emit();
      word = w;
      sum = 0;
    }
    sum += count;
  }
  emit();
  return r;
}

// Fails r with the stage's failure.
void take_failure(Reduced *r, const StageFailure &f) {
  r->failed = true;
  r->code = f.code;
  r->msg = f.msg;
}

// The reduce of text[0 .. n) in one reduce_feed, appended to *r (which is
// left alone once it has failed). Result lines stay in memory.
void reduce_whole(const char *text, std::size_t n, Reduced *r) {
  if (r->failed) return;
  ReduceState s;
  reduce_begin(&s);
  ResultOut out;
  StageFailure failure;
  if (reduce_feed(&s, text, n, &out, &failure) != 0 || reduce_end(&s, &out, &failure) != 0) {
    take_failure(r, failure);
  }
  r->out.append(out.buf != nullptr ? out.buf : "", out.pos);
  result_out_free(&out);
}

// The reduce of the text fed in blocks drawn from cuts, into a result file
// through a buffer of a size the cuts choose.
Reduced reduce_in_blocks(const char *text, std::size_t n, fuzz::Cuts *cuts) {
  const std::size_t cap = kResultBuffers[fuzz::next_random(cuts) % kNumResultBuffers];
  const std::unique_ptr<char[]> buf(new char[cap]);
  ResultOut out;
  out.fd = fuzz::memfd_with("", 0);
  out.buf = buf.get();
  out.cap = cap;
  ReduceState s;
  reduce_begin(&s);
  Reduced r;
  StageFailure failure;
  for (std::size_t at = 0; !r.failed;) {
    const std::size_t len = std::min(fuzz::next_cut(cuts), n - at);
    if (reduce_feed(&s, text + at, len, &out, &failure) != 0) take_failure(&r, failure);
    at += len;
    if (at == n) break;
  }
  if (!r.failed && reduce_end(&s, &out, &failure) != 0) take_failure(&r, failure);
  FUZZ_REQUIRE(out.pos <= cap, "%zu result bytes waiting in a buffer of %zu", out.pos, cap);
  r.out = fuzz::file_content(out.fd);
  if (r.failed) r.out.append(out.buf, out.pos);  // lines not yet written out
  ::close(out.fd);
  return r;
}

// The reduce of the runs of identical lines, each fed at once with its
// number of lines.
Reduced reduce_counted(const std::vector<Line> &lines) {
  ReduceState s;
  reduce_begin(&s);
  ResultOut out;
  Reduced r;
  StageFailure failure;
  for (std::size_t i = 0; i < lines.size() && !r.failed;) {
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].raw == lines[i].raw) ++j;
    if (reduce_feed_counted(&s, lines[i].raw.data(), lines[i].raw.size(), j - i, &out, &failure) !=
        0) {
      take_failure(&r, failure);
    }
    i = j;
  }
  if (!r.failed && reduce_end(&s, &out, &failure) != 0) take_failure(&r, failure);
  r.out.assign(out.buf != nullptr ? out.buf : "", out.pos);
  result_out_free(&out);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  fuzz::use_locale(data[0] % fuzz::kNumLocales);
  fuzz::Cuts cuts = fuzz::cuts_from(data[1]);
  const char *const text = reinterpret_cast<const char *>(data + kHeaderBytes);
  const std::size_t n = size - kHeaderBytes;
  const std::vector<Line> lines = split_lines(text, n);

  Reduced whole;
  reduce_whole(text, n, &whole);
  if (whole.failed) {
    FUZZ_REQUIRE(whole.code == EINVAL, "failure code %d, not EINVAL: %s", whole.code,
                 whole.msg.c_str());
  }
  const Reduced ref = reference_reduce(lines);
  expect_same_reduce(whole, ref, "one-block reduce against the reference");

  expect_same_reduce(reduce_in_blocks(text, n, &cuts), whole,
                     "reduce in blocks against the one-block reduce");

  // Stretches that start at every line reduce_can_split allows.
  ReduceState probe;
  reduce_begin(&probe);
  Reduced stretches;
  std::size_t from = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const Line &prev = lines[k - 1];
    const Line &next = lines[k];
    if (!reduce_can_split(probe, prev.raw.data(), prev.raw.size(), next.raw.data(),
                          next.raw.size())) {
      continue;
    }
    reduce_whole(text + from, next.start - from, &stretches);
    from = next.start;
  }
  reduce_whole(text + from, n - from, &stretches);
  expect_same_reduce(stretches, whole, "stretches between split lines against the whole reduce");

  expect_same_reduce(reduce_counted(lines), whole, "counted runs against the line-by-line reduce");
  return 0;
}
