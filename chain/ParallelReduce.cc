// The reduce stage of the chain. Each shuffle file is reduced in one or
// more stretches; a stretch begins where the word changes, so its reduce,
// started afresh, gives exactly the lines the reduce of the whole file gives
// there. Stretches are reduced into memory by workers and committed in
// order, through the same buffering rule as the sequential stage. With a
// tally, each stretch counts (and filters) its own words as it writes their
// lines; its commit adds them to its reducer's tally, and the reducers'
// tallies make the run's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ChainParallel.h"
#include "FileIo.h"
#include "Ordered.h"
#include "Reduce.h"
#include "ResultWords.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "WorkDir.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxLineBytes;

namespace {

constexpr int kInputNameBytes = 128;
// The result's writeback is started every this many bytes, whole pages.
constexpr off_t kWritebackStep = off_t{8} << 20;
constexpr off_t kPageBytes = 4096;

// Reads up to len bytes at off (less at the end of the file). Returns the
// count or -1 with the reduce read error in *failure.
long read_at(int fd, char *buf, std::size_t len, off_t off, StageFailure *failure) {
  const long n = workfiles::pread_full(fd, buf, len, off);
  if (n < 0) {
    return setFailure(failure, "[Reduce::reduce_process_file] Error reading reducer input file.\n");
  }
  return n;
}

// Reads the lines of a shuffle file one after another from any line start,
// through a window of the file.
class LineCursor {
 public:
  LineCursor(int fd, off_t size) : fd_(fd), size_(size), buf_(kWindow) {}

  // The line that starts at start: *line (its first bytes, in the window),
  // *len (its length without the newline) and *next (where the next line
  // starts). Returns 1, 0 when no newline ends it before the end of the
  // file, or -1 with *failure set.
  int line_at(off_t start, const char **line, off_t *len, off_t *next, StageFailure *failure) {
    if (start < off_ || start + kLineBytes + 1 > off_ + static_cast<off_t>(have_)) {
      if (fill(start, failure) != 0) return -1;
    }
    const char *const p = buf_.data() + (start - off_);
    const std::size_t avail = have_ - static_cast<std::size_t>(start - off_);
    const void *nl = std::memchr(p, '\n', avail);
    *line = p;
    if (nl != nullptr) {
      *len = static_cast<const char *>(nl) - p;
      *next = start + *len + 1;
      return 1;
    }
    // A line longer than the window: only its end matters.
    off_t at = off_ + static_cast<off_t>(have_);
    while (at < size_) {
      if (fill(at, failure) != 0) return -1;
      if (have_ == 0) break;
      nl = std::memchr(buf_.data(), '\n', have_);
      if (nl != nullptr) {
        const off_t end = at + (static_cast<const char *>(nl) - buf_.data());
        *line = nullptr;
        *len = end - start;
        *next = end + 1;
        return 1;
      }
      at += static_cast<off_t>(have_);
    }
    return 0;
  }

 private:
  static constexpr std::size_t kWindow = 2 * kIoChunk;

  int fill(off_t at, StageFailure *failure) {
    const long n = read_at(fd_, buf_.data(), buf_.size(), at, failure);
    if (n < 0) return -1;
    off_ = at;
    have_ = static_cast<std::size_t>(n);
    return 0;
  }

  int fd_;
  off_t size_;
  std::vector<char> buf_;
  off_t off_ = 0;
  std::size_t have_ = 0;
};

// True when a line identical to the len bytes of text starts at o (> 0) of
// the file: a newline before it and one after it. Returns 1, 0, or -1 with
// *failure set.
int identical_line_at(int fd, off_t size, off_t o, const char *text, off_t len,
                      StageFailure *failure) {
  if (o <= 0 || o + len >= size) return 0;
  char window[kLineBytes + 2];
  const std::size_t want = static_cast<std::size_t>(len) + 2;
  const long n = read_at(fd, window, want, o - 1, failure);
  if (n < 0) return -1;
  return static_cast<std::size_t>(n) == want && window[0] == '\n' && window[len + 1] == '\n' &&
                 std::memcmp(window + 1, text, static_cast<std::size_t>(len)) == 0
             ? 1
             : 0;
}

// The start of the last line of the run of identical lines (len bytes of
// text each) that has a line starting at start: probed at strides of
// doubling length, then halved between the last line found and the first
// place that is none. A shuffle file is sorted, so identical lines stand
// together and every line between two of them is one too; runs of millions
// of "the 1" are crossed in a few dozen reads instead of line by line.
int last_identical_line(int fd, off_t size, off_t start, const char *text, off_t len, off_t *last,
                        StageFailure *failure) {
  const off_t stride = len + 1;
  off_t good = 0;  // in strides from start: a line identical to text starts there
  off_t bad = 1;   // none does
  for (;;) {
    const int rc = identical_line_at(fd, size, start + bad * stride, text, len, failure);
    if (rc < 0) return -1;
    if (rc == 0) break;
    good = bad;
    bad *= 2;
  }
  while (bad - good > 1) {
    const off_t mid = good + (bad - good) / 2;
    const int rc = identical_line_at(fd, size, start + mid * stride, text, len, failure);
    if (rc < 0) return -1;
    if (rc == 1) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  *last = start + good * stride;
  return 0;
}

// The first place at or after x where a stretch may begin (size when none):
// a line start whose line holds another word than the line before it.
int stretch_start(int fd, off_t size, off_t x, const ReduceState &rules, off_t *at,
                  StageFailure *failure) {
  if (x <= 0 || x >= size) {
    *at = x <= 0 ? 0 : size;
    return 0;
  }
  // The start of the line that holds byte x - 1: after the newline before
  // it, looked for as far back as a line of 255 bytes reaches.
  char back[kLineBytes];
  const off_t from = std::max<off_t>(0, x - 1 - kLineBytes);
  const long n = read_at(fd, back, static_cast<std::size_t>(x - 1 - from), from, failure);
  if (n < 0) return -1;
  const void *const nl = ::memrchr(back, '\n', static_cast<std::size_t>(n));
  LineCursor cursor(fd, size);
  const char *line = nullptr;
  off_t len = 0;
  off_t next = 0;
  off_t start = 0;
  if (nl != nullptr) {
    start = from + (static_cast<const char *>(nl) - back) + 1;
  } else if (from > 0) {
    // That line is longer than any stage writes: no stretch begins right
    // after it; look from the line after it on.
    const int rc = cursor.line_at(x - 1, &line, &len, &next, failure);
    if (rc < 0) return -1;
    if (rc == 0) {
      *at = size;
      return 0;
    }
    start = next;
  }
  std::string prev;
  off_t prev_len = 0;
  int rc = cursor.line_at(start, &line, &len, &next, failure);
  if (rc < 0) return -1;
  while (rc == 1 && next < size) {
    prev_len = len;
    prev.assign(line != nullptr ? line : "",
                line != nullptr ? static_cast<std::size_t>(std::min<off_t>(len, kLineBytes)) : 0);
    const off_t candidate = next;
    rc = cursor.line_at(candidate, &line, &len, &next, failure);
    if (rc < 0) return -1;
    if (rc == 0) break;
    if (line != nullptr && len == prev_len && len <= kMaxLineBytes &&
        std::memcmp(line, prev.data(), static_cast<std::size_t>(len)) == 0) {
      // The same line again: no stretch begins before the run of it ends.
      off_t last = candidate;
      if (last_identical_line(fd, size, candidate, prev.data(), len, &last, failure) != 0) {
        return -1;
      }
      if (last != candidate) {
        rc = cursor.line_at(last, &line, &len, &next, failure);
        if (rc < 0) return -1;
      }
      continue;
    }
    if (line != nullptr && prev_len <= kLineBytes &&
        reduce_can_split(rules, prev.data(), static_cast<std::size_t>(prev_len), line,
                         static_cast<std::size_t>(len))) {
      *at = candidate;
      return 0;
    }
  }
  *at = size;
  return 0;
}

struct Stretch {
  int reducer = 0;
  int fd = -1;
  off_t size = 0;
  off_t from = 0;  // nominal bounds; the stretch starts where the word changes
  off_t to = 0;
  bool first_of_reducer = false;
  bool last_of_reducer = false;
  ResultOut out;  // freed by the commit, or here when the run fails first
  long long results = 0;
  bool tallied = false;  // words go through tally
  ResultTally tally;
  StageFailure failure;

  Stretch() = default;
  Stretch(const Stretch &) = delete;
  Stretch &operator=(const Stretch &) = delete;
  ~Stretch() { result_out_free(&out); }
};

int reduce_stretch(Stretch *s) {
  // The chain's own shuffle files: any 64-bit count is read.
  ReduceState state;
  reduce_begin(&state, CountRange::kInt64);
  if (s->tallied) state.watch = tally_watch(&s->tally);
  off_t begin = 0;
  off_t end = 0;
  if (stretch_start(s->fd, s->size, s->from, state, &begin, &s->failure) != 0 ||
      stretch_start(s->fd, s->size, s->to, state, &end, &s->failure) != 0) {
    return -1;
  }
  std::vector<char> buf(kIoChunk);
  for (off_t at = begin; at < end;) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - at, kIoChunk));
    const long n = read_at(s->fd, buf.data(), want, at, &s->failure);
    if (n < 0) return -1;
    if (n == 0) break;
    if (reduce_feed(&state, buf.data(), static_cast<std::size_t>(n), &s->out, &s->failure) != 0) {
      return -1;
    }
    at += n;
  }
  if (reduce_end(&state, &s->out, &s->failure) != 0) return -1;
  s->results = state.results;
  return 0;
}

// Writes the result lines of a stretch through the stage's file buffer;
// the last line of a reducer's last stretch is the last of its file.
int write_stretch(const Stretch &s, ResultOut *file, bool last_stretch, StageFailure *failure) {
  const std::size_t n = s.out.pos;
  std::size_t final_at = n;
  if (last_stretch && n > 0) {
    const void *const nl = n > 1 ? ::memrchr(s.out.buf, '\n', n - 1) : nullptr;
    final_at =
        nl != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nl) - s.out.buf) + 1 : 0;
  }
  return result_out_lines(file, s.out.buf, n, final_at, failure);
}

class ReduceDriver {
 public:
  ReduceDriver(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
               int fd_out, int nreducers, ResultTally *tally)
      : pool_(pool),
        tuning_(tuning),
        wd_(wd),
        fd_out_(fd_out),
        nreducers_(nreducers),
        tally_(tally) {}
  ~ReduceDriver() {
    for (int fd : fds_) workfiles::close_fd(fd);
  }
  int run(StageFailure *failure);

 private:
  int commit(Stretch *s, StageFailure *failure);
  // Starts writing the result's lines written out so far to the disk, a
  // step at a time (all of them with all), so that the fsync that puts
  // the result in place has little left to wait for.
  void start_writeback(bool all);

  WorkerPool *pool_;
  ParallelTuning tuning_;
  workfiles::WorkDir wd_;
  int fd_out_;
  int nreducers_;
  ResultTally *tally_;  // the run's, or nullptr
  std::vector<int> fds_;
  std::vector<ResultTally> reducer_tallies_;  // one per reducer, added to by its commits

  // Owned by the commits (one at a time, in order).
  ResultOut file_;
  std::unique_ptr<char[]> file_buf_;
  long long words_ = 0;
  long long file_words_ = 0;
  off_t base_ = -1;   // where the result's lines begin in its file (-1: not a file)
  off_t handed_ = 0;  // bytes of lines handed to the result's buffer
  off_t synced_ = 0;  // bytes whose writeback has been started
};

// Writes a stretch's result lines at the end of the result, in order, and
// ends its reducer's file after its last stretch.
void ReduceDriver::start_writeback(bool all) {
  if (base_ < 0) return;
  const off_t written = handed_ - static_cast<off_t>(file_.pos);
  const off_t upto = all ? written : written / kPageBytes * kPageBytes;
  if (upto - synced_ < (all ? 1 : kWritebackStep)) return;
  // A hint: errors of the writes show in the result's fsync.
  ::sync_file_range(fd_out_, base_ + synced_, upto - synced_, SYNC_FILE_RANGE_WRITE);
  synced_ = upto;
}

int ReduceDriver::commit(Stretch *s, StageFailure *failure) {
  if (s->first_of_reducer) {
    file_ = ResultOut{};
    file_.fd = fd_out_;
    file_.buf = file_buf_.get();
    file_.cap = kIoChunk;
    file_words_ = 0;
  }
  handed_ += static_cast<off_t>(s->out.pos);
  const int rc = write_stretch(*s, &file_, s->last_of_reducer, failure);
  result_out_free(&s->out);
  if (rc != 0) return -1;
  start_writeback(false);
  if (s->tallied) tally_merge(&reducer_tallies_[static_cast<std::size_t>(s->reducer)], &s->tally);
  file_words_ += s->results;
  if (!s->last_of_reducer) return 0;
  if (result_out_flush(&file_, failure) != 0) return -1;
  start_writeback(s->reducer + 1 == nreducers_);
  char name[kInputNameBytes];
  workfiles::suffle_file_name(name, sizeof name, s->reducer);
  words_ += file_words_;
  reduce_banner_file(file_words_, name);
  stage_progress::advance(1);
  return 0;
}

int ReduceDriver::run(StageFailure *failure) {
  reduce_banner_start(nreducers_);
  const timespec start = stage_clock();
  stage_progress::begin(stage_progress::kReduce,
                        static_cast<std::uint64_t>(std::max(nreducers_, 0)));
  file_buf_.reset(new (std::nothrow) char[kIoChunk]);
  if (!file_buf_) {
    errno = ENOMEM;
    return setFailure(failure, "[Reduce::reduce_process_file] Out of memory.\n");
  }
  struct stat out_st;
  if (::fstat(fd_out_, &out_st) == 0 && S_ISREG(out_st.st_mode)) {
    base_ = ::lseek(fd_out_, 0, SEEK_CUR);
  }
  // Every shuffle file in order, cut into stretches. A file that cannot be
  // opened ends the run once the files before it are written.
  StageFailure open_failure;
  bool open_failed = false;
  std::vector<off_t> sizes;
  for (int r = 0; r < nreducers_; ++r) {
    char name[kInputNameBytes];
    workfiles::suffle_file_name(name, sizeof name, r);
    const int fd = reduce_open_input(wd_, name, &open_failure);
    if (fd < 0) {
      open_failed = true;
      break;
    }
    struct stat st;
    fds_.push_back(fd);
    sizes.push_back(::fstat(fd, &st) == 0 ? st.st_size : 0);
  }
  off_t total = 0;
  for (off_t s : sizes) total += s;
  const off_t per_task = std::max<off_t>(
      std::max<off_t>(1, tuning_.reduce_min_stretch),
      std::min<off_t>(tuning_.reduce_stretch, total / (pool_->size() * kTasksPerWorker) + 1));
  if (tally_ != nullptr) {
    reducer_tallies_.resize(fds_.size());
    for (ResultTally &t : reducer_tallies_) tally_like(*tally_, &t);
  }
  int rc = 0;
  {
    OrderedTasks tasks(pool_, OrderedTasks::CommitOn::kAnyThread);
    for (std::size_t r = 0; r < fds_.size(); ++r) {
      const off_t size = sizes[r];
      const off_t n = std::max<off_t>(1, (size + per_task - 1) / per_task);
      bool submitted = true;
      for (off_t k = 0; k < n && submitted; ++k) {
        auto s = std::make_shared<Stretch>();
        s->reducer = static_cast<int>(r);
        s->fd = fds_[r];
        s->size = size;
        s->from = size * k / n;
        s->to = k + 1 == n ? size : size * (k + 1) / n;
        s->first_of_reducer = k == 0;
        s->last_of_reducer = k + 1 == n;
        if (tally_ != nullptr) {
          s->tallied = true;
          tally_like(*tally_, &s->tally);
        }
        submitted = tasks.submit(
            [s](int, StageFailure *f) {
              if (reduce_stretch(s.get()) == 0) return 0;
              *f = s->failure;
              return -1;
            },
            [this, s](StageFailure *f) { return commit(s.get(), f); });
      }
      if (!submitted) break;
    }
    if (open_failed) tasks.fail(open_failure);
    rc = tasks.finish(failure);
  }
  if (rc != 0) return -1;
  for (ResultTally &t : reducer_tallies_) tally_merge(tally_, &t);
  reduce_banner_end(words_, nreducers_, stage_seconds(start, stage_clock()));
  return 0;
}

}  // namespace

int parallel_reduce(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                    int fd_out, int nreducers, ResultTally *tally, StageFailure *failure) {
  try {
    ReduceDriver driver(pool, tuning, wd, fd_out, nreducers, tally);
    return driver.run(failure);
  } catch (const std::bad_alloc &) {
    // Its tasks have ended; the result is not committed.
    errno = ENOMEM;
    return setFailure(failure, "[Reduce::reduce_process_file] Out of memory.\n");
  }
}
