// Reduce stage: reads each reducer's sorted shuffle file and writes one result
// line per run of equal words with the sum of their counts.

#include "Reduce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Collate.h"
#include "FileIo.h"
#include "LineScan.h"
#include "ResultFile.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "WorkDir.h"
#include "WorkFiles.h"

namespace {

using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxLineBytes;

// Room for "%s %lld\n" with a word of 255 bytes.
constexpr int kResultLineBytes = kLineBytes + 24;
constexpr int kInputNameBytes = 128;
constexpr std::size_t kFirstMemoryBytes = 4096;
constexpr unsigned long long kDecimal = 10;

constexpr const char kWriteError[] =
    "[Reduce::reduce_process_file] Error writting reduce result.\n";
constexpr const char kFinalWriteError[] =
    "[Reduce::reduce_process_file] Error writting reduce result (final).\n";

enum class LineKind { kBlank, kRecord, kMalformed, kOutOfRange };

// Splits a shuffle line the way "%s %d" reads it: white space, the word, white
// space, an optionally signed decimal count (within s.range); anything after
// it is ignored. A word without a count is a map record whose count was cut
// off by the 255-byte line limit, and map records always count 1.
LineKind parse_line(const ReduceState &s, const char *line, const char **word, int *wlen,
                    long long *count) {
  auto is_blank = [&s](char c) { return s.blank[static_cast<unsigned char>(c)]; };
  const char *p = line;
  while (*p != '\0' && is_blank(*p)) ++p;
  if (*p == '\0') return LineKind::kBlank;
  *word = p;
  while (*p != '\0' && !is_blank(*p)) ++p;
  *wlen = static_cast<int>(p - *word);
  while (*p != '\0' && is_blank(*p)) ++p;
  if (*p == '\0') {
    *count = 1;
    return LineKind::kRecord;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return LineKind::kMalformed;
  const bool wide = s.range == CountRange::kInt64;
  // The magnitude, up to that of the range's least value.
  const unsigned long long most = wide ? static_cast<unsigned long long>(LLONG_MAX) + 1
                                       : static_cast<unsigned long long>(INT_MAX) + 1;
  unsigned long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const auto digit = static_cast<unsigned long long>(*p - '0');
    if (value > (most - digit) / kDecimal) return LineKind::kOutOfRange;
    value = value * kDecimal + digit;
  }
  if (!negative && value == most) return LineKind::kOutOfRange;
  *count = negative ? static_cast<long long>(0ULL - value) : static_cast<long long>(value);
  return LineKind::kRecord;
}

int write_out(ResultOut *o, const char *failure_text, StageFailure *failure) {
  if (o->pos > 0 && workfiles::write_full(o->fd, o->buf, o->pos) != 0) {
    return setFailure(failure, "%s", failure_text);
  }
  o->pos = 0;
  o->final_at = static_cast<std::size_t>(-1);
  return 0;
}

// Makes room for len more bytes: a file buffer is written out first, a
// memory buffer grows.
int reserve(ResultOut *o, std::size_t len, StageFailure *failure) {
  if (o->pos + len <= o->cap) return 0;
  if (o->fd >= 0) return write_out(o, kWriteError, failure);
  std::size_t cap = std::max(o->cap * 2, kFirstMemoryBytes);
  while (cap < o->pos + len) cap *= 2;
  char *const grown = static_cast<char *>(std::realloc(o->buf, cap));
  if (grown == nullptr) {
    errno = ENOMEM;
    return setFailure(failure, "[Reduce::reduce_process_file] Out of memory for the results.\n");
  }
  o->buf = grown;
  o->cap = cap;
  return 0;
}

// Writes the result line of the word being summed, when its total is
// positive and the watch, if any, keeps it.
int emit(ReduceState *s, ResultOut *out, bool final_line, StageFailure *failure) {
  if (s->sum <= 0) return 0;
  if (s->watch.take != nullptr &&
      !s->watch.take(s->watch.ctx, s->prev, static_cast<std::size_t>(s->prev_len), s->sum)) {
    return 0;
  }
  // "%.*s %lld\n": the word holds no NUL and the sum is positive.
  char line[kResultLineBytes];
  const std::size_t wlen = static_cast<std::size_t>(s->prev_len);
  std::memcpy(line, s->prev, wlen);
  line[wlen] = ' ';
  char *const end = std::to_chars(line + wlen + 1, line + sizeof line - 1, s->sum).ptr;
  *end = '\n';
  const std::size_t n = static_cast<std::size_t>(end + 1 - line);
  if (result_out_line(out, line, n, final_line, failure) != 0) return -1;
  ++s->results;
  return 0;
}

// Adds count times times to the running total, held at LLONG_MAX.
void add_times(ReduceState *s, long long count, unsigned long long times) {
  long long product = 0;
  long long sum = 0;
  const bool big = times > static_cast<unsigned long long>(LLONG_MAX) ||
                   __builtin_mul_overflow(count, static_cast<long long>(times), &product) ||
                   __builtin_add_overflow(s->sum, product, &sum);
  if (big) sum = (count < 0) ? LLONG_MIN : LLONG_MAX;
  s->sum = sum;
}

// The line in s->line (s->pos bytes, NUL-terminated), taken times times.
int handle_line(ReduceState *s, unsigned long long times, ResultOut *out, StageFailure *failure) {
  const int len = s->pos;
  // A line identical to the one before: its word and count are known.
  if (len == s->last_len &&
      workfiles::equal_bytes(s->line, s->last, static_cast<std::size_t>(len))) {
    add_times(s, s->last_count, times);
    return 0;
  }
  const char *word = nullptr;
  int wlen = 0;
  long long count = 0;
  switch (parse_line(*s, s->line, &word, &wlen, &count)) {
    case LineKind::kBlank:
      return 0;
    case LineKind::kMalformed:
      errno = EINVAL;
      return setFailure(failure,
                        "[Reduce::reduce_process_file] Malformed count in shuffle line.\n");
    case LineKind::kOutOfRange:
      errno = EINVAL;
      return setFailure(failure,
                        "[Reduce::reduce_process_file] Count out of range in shuffle line.\n");
    case LineKind::kRecord:
      break;
  }
  std::memcpy(s->last, s->line, static_cast<std::size_t>(len));
  s->last_len = len;
  s->last_count = count;
  if (s->prev_len == 0 || wlen != s->prev_len ||
      !workfiles::equal_bytes(word, s->prev, static_cast<std::size_t>(wlen))) {
    if (emit(s, out, false, failure) != 0) return -1;
    std::memcpy(s->prev, word, static_cast<std::size_t>(wlen));
    s->prev_len = wlen;
    s->sum = 0;
  }
  add_times(s, count, times);
  return 0;
}

// The word of a line as parse_line finds it; false for a blank line.
bool word_of(const ReduceState &s, const char *line, std::size_t len, const char **w,
             std::size_t *wlen) {
  std::size_t i = 0;
  while (i < len && line[i] != '\0' && s.blank[static_cast<unsigned char>(line[i])]) ++i;
  if (i == len || line[i] == '\0') return false;
  const std::size_t start = i;
  while (i < len && line[i] != '\0' && !s.blank[static_cast<unsigned char>(line[i])]) ++i;
  *w = line + start;
  *wlen = i - start;
  return true;
}

}  // namespace

int result_out_line(ResultOut *o, const char *line, std::size_t len, bool final_line,
                    StageFailure *failure) {
  if (reserve(o, kResultLineBytes, failure) != 0) return -1;
  if (final_line) o->final_at = o->pos;
  std::memcpy(o->buf + o->pos, line, len);
  o->pos += len;
  return 0;
}

int result_out_lines(ResultOut *o, const char *data, std::size_t n, std::size_t final_at,
                     StageFailure *failure) {
  if (o->fd < 0) {
    if (n > 0 && reserve(o, n, failure) != 0) return -1;
    if (final_at < n) o->final_at = o->pos + final_at;
    std::memcpy(o->buf + o->pos, data, n);
    o->pos += n;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    if (reserve(o, kResultLineBytes, failure) != 0) return -1;
    // Lines go in while they start at most this far into the buffer (the
    // room result_out_line asks for fits after it): up to the end of the
    // line that holds that byte.
    const std::size_t last_start = o->cap - kResultLineBytes - o->pos;
    std::size_t cut = n - done;
    if (last_start < cut) {
      const void *const nl = std::memchr(data + done + last_start, '\n', cut - last_start);
      if (nl != nullptr)
        cut = static_cast<std::size_t>(static_cast<const char *>(nl) - data) + 1 - done;
    }
    if (o->pos == 0 && done + cut < n) {
      // A whole buffer's worth, which the next line would send on its own:
      // straight from data, as one write.
      if (workfiles::write_full(o->fd, data + done, cut) != 0) {
        return setFailure(failure, "%s", kWriteError);
      }
    } else {
      if (final_at >= done && final_at < done + cut) o->final_at = o->pos + (final_at - done);
      std::memcpy(o->buf + o->pos, data + done, cut);
      o->pos += cut;
    }
    done += cut;
  }
  return 0;
}

void result_out_free(ResultOut *o) {
  std::free(o->buf);
  o->buf = nullptr;
  o->cap = 0;
  o->pos = 0;
}

int result_out_flush(ResultOut *o, StageFailure *failure) {
  if (o->fd < 0) return 0;
  // The first line waiting is the first whose write fails: "(final)" when
  // that is the last line of a file.
  const bool final_only = o->final_at == 0;
  return write_out(o, final_only ? kFinalWriteError : kWriteError, failure);
}

void reduce_begin(ReduceState *s, CountRange range) {
  for (int c = 0; c < 256; ++c) s->blank[c] = std::isspace(c) != 0;
  s->range = range;
  s->pos = 0;
  s->prev_len = 0;
  s->sum = 0;
  s->results = 0;
  s->last_len = -1;
  s->last_count = 0;
}

int reduce_feed(ReduceState *s, const char *data, std::size_t n, ResultOut *out,
                StageFailure *failure) {
  const char *p = data;
  const char *const end = data + n;
  while (p < end) {
    // Copies of the line before, one after another (a shuffle file holds
    // each word's lines together): counted without finding their ends.
    if (s->pos == 0 && s->last_len >= 0 && s->last_len < kMaxLineBytes) {
      const std::size_t step = static_cast<std::size_t>(s->last_len) + 1;
      unsigned long long repeats = 0;
      while (static_cast<std::size_t>(end - p) >= step && p[s->last_len] == '\n' &&
             workfiles::equal_bytes(p, s->last, static_cast<std::size_t>(s->last_len))) {
        p += step;
        ++repeats;
      }
      if (repeats > 0) {
        add_times(s, s->last_count, repeats);
        continue;
      }
    }
    const char *nul = nullptr;
    const char *const nl = workfiles::find_line_end(p, end, &nul);
    const char *const stop = nl != nullptr ? nl : end;
    if (s->pos == 0 && nl != nullptr) {
      // A whole line in the block: bytes past the 255th are dropped, and a
      // NUL ends it as "%s %d" would read it.
      std::size_t len =
          std::min(static_cast<std::size_t>(nl - p), static_cast<std::size_t>(kMaxLineBytes));
      if (nul != nullptr && static_cast<std::size_t>(nul - p) < len)
        len = static_cast<std::size_t>(nul - p);
      if (static_cast<int>(len) == s->last_len && workfiles::equal_bytes(p, s->last, len)) {
        add_times(s, s->last_count, 1);  // the line before once more
      } else {
        std::memcpy(s->line, p, len);
        s->line[len] = '\0';
        s->pos = static_cast<int>(len);
        if (handle_line(s, 1, out, failure) != 0) return -1;
        s->pos = 0;
      }
      p = nl + 1;
      continue;
    }
    // A line split across blocks: gathered piece by piece.
    const long take = std::min<long>(stop - p, kMaxLineBytes - s->pos);
    std::memcpy(s->line + s->pos, p, static_cast<std::size_t>(take));
    s->pos += static_cast<int>(take);
    if (nl == nullptr) break;
    s->line[s->pos] = '\0';
    s->pos = static_cast<int>(strnlen(s->line, static_cast<std::size_t>(s->pos)));
    if (handle_line(s, 1, out, failure) != 0) return -1;
    s->pos = 0;
    p = nl + 1;
  }
  return 0;
}

int reduce_feed_counted(ReduceState *s, const char *line, std::size_t len, unsigned long long times,
                        ResultOut *out, StageFailure *failure) {
  if (times == 0) return 0;
  const std::size_t keep = std::min(len, static_cast<std::size_t>(kMaxLineBytes));
  std::memcpy(s->line, line, keep);
  s->line[keep] = '\0';
  s->pos = static_cast<int>(strnlen(s->line, keep));
  const int rc = handle_line(s, times, out, failure);
  s->pos = 0;
  return rc;
}

int reduce_end(ReduceState *s, ResultOut *out, StageFailure *failure) {
  if (emit(s, out, true, failure) != 0) return -1;
  s->sum = 0;
  return result_out_flush(out, failure);
}

bool reduce_can_split(const ReduceState &s, const char *prev, std::size_t prev_len,
                      const char *next, std::size_t next_len) {
  if (prev_len > static_cast<std::size_t>(kMaxLineBytes) ||
      next_len > static_cast<std::size_t>(kMaxLineBytes)) {
    return false;
  }
  const char *a = nullptr;
  const char *b = nullptr;
  std::size_t alen = 0;
  std::size_t blen = 0;
  if (!word_of(s, prev, prev_len, &a, &alen) || !word_of(s, next, next_len, &b, &blen))
    return false;
  return alen != blen || std::memcmp(a, b, alen) != 0;
}

long reduce_read(int fd, char *buf, std::size_t n, StageFailure *failure) {
  const ssize_t got = workfiles::read_some(fd, buf, n);
  if (got < 0) {
    return setFailure(failure, "[Reduce::reduce_process_file] Error reading reducer input file.\n");
  }
  return static_cast<long>(got);
}

int cmp_words(const char *a, const char *b) { return line_order(a, b); }

long long reduce_process_file(int fd_in, int fd_out) {
  char buffer[kIoChunk];
  char outbuf[kIoChunk];
  ReduceState state;
  reduce_begin(&state);
  ResultOut out;
  out.fd = fd_out;
  out.buf = outbuf;
  out.cap = sizeof outbuf;
  StageFailure failure;
  for (;;) {
    const long n = reduce_read(fd_in, buffer, sizeof buffer, &failure);
    if (n < 0) raiseFailure(failure);
    if (n == 0) break;
    if (reduce_feed(&state, buffer, static_cast<std::size_t>(n), &out, &failure) != 0) {
      raiseFailure(failure);
    }
  }
  if (reduce_end(&state, &out, &failure) != 0) raiseFailure(failure);
  return state.results;
}

void reduce_banner_start(int n_reducers) {
  formatMessage(Msg, sizeof Msg, "[Reduce Stage]\tStart Reduceer to process %d input files.\n",
                n_reducers);
  print(Msg);
}

void reduce_banner_file(long long words, const char *name) {
  formatMessage(Msg, sizeof Msg, "\t\tReducer_%d processed %lld words from %s file.\n",
                static_cast<int>(getpid()), words, name);
  printMessage(Msg, COLOR_GREEN_L);
}

void reduce_banner_end(long long words, int n_reducers, float seconds) {
  formatMessage(Msg, sizeof Msg,
                "[Reduce Stage]\tReducer Done. Processed %lld diferent words "
                "with %d reducers in %.3f secs.\n",
                words, n_reducers, static_cast<double>(seconds));
  print(Msg);
}

namespace {

// Every shuffle file in order into fd_out; returns the result lines.
long long reduce_all(int fd_out, int n_reducers) {
  long long words = 0;
  stage_progress::begin(stage_progress::kReduce,
                        static_cast<std::uint64_t>(std::max(n_reducers, 0)));
  for (int i = 0; i < n_reducers; ++i) {
    char inputname[kInputNameBytes];
    workfiles::suffle_file_name(inputname, sizeof inputname, i);
    StageFailure failure;
    const int fd_in = reduce_open_input(workfiles::stage_work_dir(), inputname, &failure);
    if (fd_in < 0) raiseFailure(failure);
    const long long res = reduce_process_file(fd_in, fd_out);
    words += res;
    reduce_banner_file(res, inputname);
    workfiles::close_fd(fd_in);
    stage_progress::advance(1);
  }
  return words;
}

}  // namespace

int reduce_open_input(const workfiles::WorkDir &wd, const char *name, StageFailure *failure) {
  // Without waiting for a writer: a FIFO in a shuffle file's place is
  // refused below instead of hanging the run.
  const int fd = workfiles::open_work_file(wd, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    return setFailure(failure, "[Reduce::verbamill_reducer] Error opening reducer input file %s\n",
                      name);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    workfiles::close_fd(fd);
    errno = code;
    return setFailure(failure, "[Reduce::verbamill_reducer] Error opening reducer input file %s\n",
                      name);
  }
  if (!S_ISREG(st.st_mode)) {
    workfiles::close_fd(fd);
    errno = EINVAL;
    return setFailure(
        failure, "[Reduce::verbamill_reducer] Reducer input file %s is not a regular file\n", name);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void verbamill_reducer(const char *output_file, int n_reducers) {
  reduce_banner_start(n_reducers);
  const timespec start = stage_clock();

  // The result is a new file that replaces the earlier one only once every
  // shuffle file is reduced into it and it is on disk (ResultFile.h); a
  // device or FIFO gets the bytes at the end. Its directory must exist.
  ResultOptions opts;
  opts.make_dirs = false;
  opts.stream_dir_fd = workfiles::stage_work_dir().fd;
  int own_dir = -1;
  if (opts.stream_dir_fd < 0) {
    own_dir = workfiles::open_path(workfiles::kTmpDirName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    opts.stream_dir_fd = own_dir;
  }
  ResultFile result;
  std::string why;
  if (result_open(&result, output_file, opts, &why) != 0) {
    formatMessage(MsgError, sizeof MsgError,
                  "[Reduce::verbamill_reducer] Error opening reducer output "
                  "file %s\n",
                  output_file);
    Error(MsgError);
  }
  const long long words = reduce_all(result.fd, n_reducers);
  if (result_commit(&result, &why) != 0) {
    // A stream gets its lines here, with the stage's last write.
    if (result.stream) Error(kFinalWriteError);
    formatMessage(MsgError, sizeof MsgError,
                  "[Reduce::verbamill_reducer] Error closing reducer output file %s\n",
                  output_file);
    Error(MsgError);
  }
  result_close(&result);
  if (own_dir >= 0) workfiles::close_fd(own_dir);
  reduce_banner_end(words, n_reducers, stage_seconds(start, stage_clock()));
}
