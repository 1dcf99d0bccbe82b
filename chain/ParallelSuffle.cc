// The shuffle stage on several threads.
//
// Routing: one thread reads the map records in the order the sequential
// driver takes them (the single map file from start to end, or the map
// files one record from each in turn) and cuts them into chunks; workers
// route each chunk's records to their reducers, keeping each reducer's
// lines in a piece of their own. In chunk order, the pieces are cut into
// batches of exactly the records the sequential driver would put in each
// (records b * 262144 onward of a reducer, in arrival order), and workers
// build each batch's table of distinct lines and spill it.
//
// Merge: each reducer's batch files are merged by one worker, or, when there
// are fewer reducers than workers, by several at once, each taking the lines
// between two splitter lines from every batch and writing them at the
// offset that the lines before them fill.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ChainParallel.h"
#include "Collate.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "Suffle.h"
#include "SuffleState.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

using workfiles::kBatchRecords;
using workfiles::kIoChunk;
using workfiles::kLineBytes;
using workfiles::kMaxBatchFiles;
using workfiles::kMaxLineBytes;
using workfiles::kMaxMapFiles;
using workfiles::kMaxReducers;
using workfiles::kStageNameBytes;

namespace {

// Tasks in flight for each worker.
constexpr int kTasksPerWorker = 2;
// Buffer of one batch reader in a merge (128 of them per worker).
constexpr std::size_t kMergeBuffer = std::size_t{16} << 10;
// Lines sampled from each batch file to choose splitters.
constexpr int kSamplesPerBatch = 64;
// Descriptors kept free of the merges' open batch files.
constexpr rlim_t kSpareDescriptors = 64;

// Where a failure stands in the order the sequential driver meets things:
// major, then minor, smallest first.
struct Order {
  std::uint64_t major = UINT64_MAX;
  std::uint64_t minor = UINT64_MAX;
  bool operator<(const Order &o) const {
    return major != o.major ? major < o.major : minor < o.minor;
  }
};

// The first failure in that order, from any thread.
class FirstFailure {
 public:
  void add(const Order &at, const StageFailure &f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_ || at < at_) {
      at_ = at;
      failure_ = f;
      failed_ = true;
    }
    any_.store(true, std::memory_order_relaxed);
  }
  bool any() const { return any_.load(std::memory_order_relaxed); }
  // True, with *f set, when a failure before limit has been recorded.
  bool before(const Order &limit, StageFailure *f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_ || !(at_ < limit)) return false;
    *f = failure_;
    return true;
  }
  // The first failure. REQUIRES: any().
  StageFailure first() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  bool failed_ = false;
  std::atomic<bool> any_{false};
  Order at_;
  StageFailure failure_;
};

void set_no_memory(StageFailure *f, const char *what) {
  errno = ENOMEM;
  setFailure(f, "[Suffle:%s] Out of memory.\n", what);
}

// The records of one reducer from one chunk, in arrival order: their lines
// (each ended by a newline), line hashes, lengths and places in the chunk.
struct Piece {
  std::vector<char> bytes;
  std::vector<unsigned char> lens;
  int records() const { return static_cast<int>(lens.size()); }
};

// Pieces and line buffers are handed out again once their last holder lets
// go of them, with their memory kept: a run then allocates (and touches) only
// as much as it holds at once, whatever the size of its input.
class PieceRecycler {
 public:
  // An empty piece; it comes back here when the last holder drops it.
  std::shared_ptr<Piece> get() {
    Piece *p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        p = free_.back().release();
        free_.pop_back();
      }
    }
    if (p == nullptr) p = new Piece;
    return std::shared_ptr<Piece>(p, [this](Piece *q) { put(q); });
  }
  // An empty line buffer, its capacity kept from an earlier use.
  std::vector<char> buffer() {
    std::lock_guard<std::mutex> lock(mu_);
    if (buffers_.empty()) return {};
    std::vector<char> b = std::move(buffers_.back());
    buffers_.pop_back();
    return b;
  }
  void give_back(std::vector<char> &&b) {
    b.clear();
    std::lock_guard<std::mutex> lock(mu_);
    buffers_.push_back(std::move(b));
  }

 private:
  void put(Piece *q) {
    q->bytes.clear();
    q->lens.clear();
    std::lock_guard<std::mutex> lock(mu_);
    free_.emplace_back(q);
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<Piece>> free_;
  std::vector<std::vector<char>> buffers_;
};

struct RouteChunk {
  std::size_t index = 0;
  std::vector<char> data;                      // whole lines, each ended by a newline
  std::vector<std::shared_ptr<Piece>> pieces;  // one per reducer
  std::vector<unsigned char> reducers;         // with several: each record's, in arrival order
  long long records = 0;
  // A stretch of the single map file the worker reads itself: the lines
  // that start in [from, to) of the file's size bytes.
  int fd = -1;
  off_t from = 0;
  off_t to = 0;
  off_t size = 0;
  bool routed = false;
  bool failed = false;       // out of memory
  bool read_failed = false;  // *read_failure says why
  StageFailure read_failure;
};

// Records [from, to) of a piece.
struct Span {
  std::shared_ptr<Piece> piece;
  int from;
  int to;
};

struct BatchJob {
  int reducer;
  int batch;
  Order order;
  std::vector<Span> spans;
};

// Per-worker state of the spills.
struct SpillState {
  BatchTable table;
  SortScratch sort;
  std::unique_ptr<OutBuf> out;
};

void route(RouteChunk *c, int nreducers, PieceRecycler *recycler) {
  c->pieces.clear();
  for (int r = 0; r < nreducers; ++r) {
    c->pieces.push_back(recycler->get());
    if (nreducers == 1) {
      Piece &all = *c->pieces.back();
      all.bytes.reserve(c->data.size());
    }
  }
  c->reducers.clear();
  const char *p = c->data.data();
  const char *const end = p + c->data.size();
  long long records = 0;
  while (p < end) {
    const char *const nl =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const std::size_t len = static_cast<std::size_t>(nl - p);
    // As the map-file reader: at most 255 bytes, and a NUL ends the line.
    const LineHashes h =
        hash_record_line(p, std::min(len, static_cast<std::size_t>(kMaxLineBytes)));
    const int r = routing::reducer_of(h.word, nreducers);
    Piece &piece = *c->pieces[static_cast<std::size_t>(r)];
    piece.bytes.insert(piece.bytes.end(), p, p + h.len);
    piece.bytes.push_back('\n');
    piece.lens.push_back(static_cast<unsigned char>(h.len));
    if (nreducers > 1) c->reducers.push_back(static_cast<unsigned char>(r));
    ++records;
    p = nl + 1;
  }
  c->records = records;
  recycler->give_back(std::move(c->data));  // the pieces hold the lines now
  c->data = std::vector<char>();
}

constexpr const char kMapReadError[] = "[Suffle:read_line_map] Error reading map file.\n";

// Reads up to len bytes at off (less at the end of the file). Returns the
// count, or -1 with the map read error in *failure.
long read_map_at(int fd, char *buf, std::size_t len, off_t off, StageFailure *failure) {
  const long n = workfiles::pread_full(fd, buf, len, off);
  if (n < 0) return setFailure(failure, "%s", kMapReadError);
  return n;
}

// The first line start at or after x (size when none). Returns 0, or -1.
int line_start_at(int fd, off_t size, off_t x, off_t *at, StageFailure *failure) {
  if (workfiles::line_start_at(fd, size, x, at) != 0)
    return setFailure(failure, "%s", kMapReadError);
  return 0;
}

// Reads the lines that start in the chunk's stretch of the map file; a
// last line without a newline is never delivered.
int read_stretch(RouteChunk *c) {
  off_t begin = 0;
  off_t end = 0;
  if (line_start_at(c->fd, c->size, c->from, &begin, &c->read_failure) != 0) return -1;
  if (c->to >= c->size) {
    end = c->size;
  } else if (line_start_at(c->fd, c->size, c->to, &end, &c->read_failure) != 0) {
    return -1;
  }
  c->data.resize(static_cast<std::size_t>(std::max<off_t>(0, end - begin)));
  const long n = read_map_at(c->fd, c->data.data(), c->data.size(), begin, &c->read_failure);
  if (n < 0) return -1;
  c->data.resize(static_cast<std::size_t>(n));
  const void *const last =
      c->data.empty() ? nullptr : ::memrchr(c->data.data(), '\n', c->data.size());
  c->data.resize(last != nullptr
                     ? static_cast<std::size_t>(static_cast<const char *>(last) - c->data.data()) +
                           1
                     : 0);
  return 0;
}

int spill(const BatchJob &job, SpillState *s, StageFailure *failure) {
  for (const Span &span : job.spans) {
    const Piece &piece = *span.piece;
    const char *p = piece.bytes.data();
    for (int i = 0; i < span.from; ++i) p += piece.lens[static_cast<std::size_t>(i)] + 1;
    for (int i = span.from; i < span.to; ++i) {
      const std::size_t len = piece.lens[static_cast<std::size_t>(i)];
      const LineHashes h = hash_record_line(p, len);
      if (batch_table_add(&s->table, p, h) != 0) {
        set_no_memory(failure, "flush_batch");
        return -1;
      }
      p += len + 1;
    }
  }
  return spill_batch(&s->table, job.reducer, job.batch, &s->sort, s->out.get(), failure);
}

class ParallelShuffler {
 public:
  ParallelShuffler(WorkerPool *pool, const ParallelTuning &tuning, int nmappers, int nreducers)
      : pool_(pool), tuning_(tuning), nmappers_(nmappers), nreducers_(nreducers) {}
  int run(StageFailure *failure);

 private:
  int route_all(StageFailure *failure);
  bool read_round_robin(RouteChunk *c, StageFailure *f);
  void submit_route(std::shared_ptr<RouteChunk> c);
  void assemble(RouteChunk *c);
  void submit_batch(BatchJob job);
  int merge_all(StageFailure *failure);
  void throttle();

  WorkerPool *pool_;
  ParallelTuning tuning_;
  int nmappers_;
  int nreducers_;
  FirstFailure failures_;
  PieceRecycler recycler_;  // before what holds pieces: destroyed after it
  std::vector<SpillState> spill_states_;
  std::vector<MergeScratch *> merge_scratch_;

  // The map files and what was read of them.
  char names_[kMaxMapFiles][kStageNameBytes] = {};
  std::vector<std::unique_ptr<MapFile>> maps_;
  int active_ = 0;
  long long tuples_[kMaxMapFiles] = {};
  long long total_tuples_ = 0;

  // Routed chunks, assembled in order.
  std::mutex mu_;
  std::condition_variable routed_;
  struct Pending {
    std::vector<Span> spans;
    int records = 0;
  };
  Pending pending_[kMaxReducers];
  long long records_[kMaxReducers] = {};  // routed to each reducer
};

void ParallelShuffler::throttle() { pool_->wait_below(pool_->size() * kTasksPerWorker); }

bool ParallelShuffler::read_round_robin(RouteChunk *c, StageFailure *f) {
  c->data.clear();
  char line[kLineBytes];
  while (active_ > 0 && c->data.size() < tuning_.route_chunk) {
    for (int i = 0; i < nmappers_; ++i) {
      MapFile *const mf = maps_[static_cast<std::size_t>(i)].get();
      if (mf->active == 0) continue;
      int len = 0;
      const int rc = read_map_line(mf, line, &len, f);
      if (rc < 0) return false;
      if (rc == 1) {
        c->data.insert(c->data.end(), line, line + len);
        c->data.push_back('\n');
        ++tuples_[i];
        continue;
      }
      mf->active = 0;
      --active_;
      suffle_banner_map_file(tuples_[i], names_[mf->mapfile]);
    }
  }
  return true;
}

void ParallelShuffler::submit_route(std::shared_ptr<RouteChunk> c) {
  pool_->submit([this, c](int) {
    bool ok = true;
    bool read_ok = true;
    try {
      if (c->fd >= 0) read_ok = read_stretch(c.get()) == 0;
      if (read_ok) route(c.get(), nreducers_, &recycler_);
    } catch (const std::bad_alloc &) {
      ok = false;
    }
    stage_progress::advance(static_cast<std::uint64_t>(c->records));
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->routed = true;
      c->failed = !ok;
      c->read_failed = !read_ok;
    }
    routed_.notify_all();
  });
}

void ParallelShuffler::submit_batch(BatchJob job) {
  throttle();
  auto shared = std::make_shared<BatchJob>(std::move(job));
  pool_->submit([this, shared](int worker) {
    StageFailure failure;
    int rc = -1;
    try {
      rc = spill(*shared, &spill_states_[static_cast<std::size_t>(worker)], &failure);
    } catch (const std::bad_alloc &) {
      set_no_memory(&failure, "flush_batch");
    }
    if (rc != 0) failures_.add(shared->order, failure);
    shared->spans.clear();
  });
}

// Cuts the chunk's pieces into batches, in the order records arrived.
// Where, among all records of chunk c, the k-th record of reducer r came.
std::uint64_t arrival_of(const RouteChunk &c, int r, int k) {
  if (c.reducers.empty()) return static_cast<std::uint64_t>(k);  // one reducer
  int seen = 0;
  for (std::size_t i = 0; i < c.reducers.size(); ++i) {
    if (c.reducers[i] == r && seen++ == k) return i;
  }
  return c.reducers.size();
}

void ParallelShuffler::assemble(RouteChunk *c) {
  // Batches that fill within this chunk, ordered by the record that fills
  // them, as the sequential driver spills them.
  std::vector<BatchJob> filled;
  for (int r = 0; r < nreducers_; ++r) {
    const std::shared_ptr<Piece> &piece = c->pieces[static_cast<std::size_t>(r)];
    int from = 0;
    const int n = piece->records();
    records_[r] += n;
    while (from < n) {
      Pending &p = pending_[r];
      const int take = std::min(n - from, kBatchRecords - p.records);
      p.spans.push_back({piece, from, from + take});
      p.records += take;
      from += take;
      if (p.records == kBatchRecords) {
        BatchJob job;
        job.reducer = r;
        job.batch = batch_count[r]++;
        job.order = {c->index, arrival_of(*c, r, from - 1)};
        job.spans.swap(p.spans);
        p.records = 0;
        filled.push_back(std::move(job));
      }
    }
  }
  std::sort(filled.begin(), filled.end(),
            [](const BatchJob &a, const BatchJob &b) { return a.order < b.order; });
  for (BatchJob &job : filled) submit_batch(std::move(job));
  c->pieces.clear();
  c->reducers = std::vector<unsigned char>();
}

int ParallelShuffler::route_all(StageFailure *failure) {
  std::vector<std::shared_ptr<RouteChunk>> window;  // submitted, not assembled
  bool stopped = false;  // a chunk failed: the chunks after it count no more
  const auto assemble_front = [&]() {
    std::shared_ptr<RouteChunk> c = window.front();
    {
      std::unique_lock<std::mutex> lock(mu_);
      routed_.wait(lock, [&c] { return c->routed; });
    }
    if (stopped) {
      // nothing: the run ends at the earlier failure
    } else if (c->read_failed) {
      failures_.add({c->index, 0}, c->read_failure);
      stopped = true;
    } else if (c->failed) {
      StageFailure f;
      set_no_memory(&f, "add_line");
      failures_.add({c->index, 0}, f);
      stopped = true;
    } else {
      total_tuples_ += c->records;
      assemble(c.get());
    }
    window.erase(window.begin());
  };
  const auto submit_chunk = [&](std::shared_ptr<RouteChunk> c) {
    throttle();
    window.push_back(c);
    submit_route(c);
    while (window.size() > static_cast<std::size_t>(pool_->size())) assemble_front();
  };
  if (nmappers_ == 1) {
    // One map file: workers read stretches of it themselves, each from the
    // first line that starts in its stretch.
    MapFile *const mf = maps_[0].get();
    struct stat st;
    const off_t size = ::fstat(mf->fd, &st) == 0 ? st.st_size : 0;
    const off_t step = static_cast<off_t>(std::max<std::size_t>(tuning_.route_chunk, 1));
    const std::size_t chunks = static_cast<std::size_t>((size + step - 1) / step);
    for (std::size_t k = 0; k < chunks && !failures_.any(); ++k) {
      auto c = std::make_shared<RouteChunk>();
      c->data = recycler_.buffer();
      c->index = k;
      c->fd = mf->fd;
      c->size = size;
      c->from = static_cast<off_t>(k) * step;
      c->to = c->from + step;
      submit_chunk(c);
    }
    while (!window.empty()) assemble_front();
    if (!failures_.any()) {
      tuples_[0] = total_tuples_;
      suffle_banner_map_file(tuples_[0], names_[0]);
    }
  } else {
    StageFailure read_failure;
    std::size_t next_index = 0;
    while (active_ > 0 && !failures_.any()) {
      auto c = std::make_shared<RouteChunk>();
      c->data = recycler_.buffer();
      c->index = next_index++;
      if (!read_round_robin(c.get(), &read_failure)) {
        failures_.add({c->index, 0}, read_failure);
        break;
      }
      submit_chunk(c);
    }
    while (!window.empty()) assemble_front();
  }
  // The last batch of every reducer, in reducer order.
  for (int r = 0; r < nreducers_ && !failures_.any(); ++r) {
    Pending &p = pending_[r];
    if (p.records == 0) continue;
    BatchJob job;
    job.reducer = r;
    job.batch = batch_count[r]++;
    job.order = {UINT64_MAX - 1, static_cast<std::uint64_t>(r)};
    job.spans.swap(p.spans);
    p.records = 0;
    submit_batch(std::move(job));
  }
  pool_->wait_all();
  if (!failures_.any()) return 0;
  *failure = failures_.first();
  return -1;
}

// One range of one reducer's merge.
struct RangeTask {
  int reducer = 0;
  std::vector<int> fds;  // the reducer's batch files
  std::vector<off_t> sizes;
  std::shared_ptr<std::string> low;   // splitter: lines from here on; null: from the start
  std::shared_ptr<std::string> high;  // lines before this; null: to the end
  int out_fd = -1;
};

int merge_range(const RangeTask &t, MergeScratch *m, OutBuf *out, StageFailure *failure) {
  const std::size_t n = t.fds.size();
  std::vector<MergeSpan> spans(n);
  off_t at = 0;
  for (std::size_t b = 0; b < n; ++b) {
    off_t begin = 0;
    off_t end = -1;
    if (t.low && batch_lower_bound(t.fds[b], t.sizes[b], t.low->c_str(), &begin, failure) != 0) {
      return -1;
    }
    if (t.high && batch_lower_bound(t.fds[b], t.sizes[b], t.high->c_str(), &end, failure) != 0) {
      return -1;
    }
    spans[b] = {t.fds[b], begin, end};
    at += begin;
  }
  out->fd = t.out_fd;
  out->offset = at;
  out->pos = 0;
  if (merge_spans(spans.data(), static_cast<int>(n), m, out, failure) != 0) return -1;
  return outbuf_flush(out, failure);
}

// The splitters of a reducer's merge in k ranges: lines sampled from every
// batch, in line order, k - 1 of them evenly spaced.
int choose_splitters(const std::vector<int> &fds, const std::vector<off_t> &sizes, int k,
                     std::vector<std::string> *splitters, StageFailure *failure) {
  std::vector<std::string> samples;
  char line[kLineBytes];
  for (std::size_t b = 0; b < fds.size(); ++b) {
    for (int s = 1; s < kSamplesPerBatch; ++s) {
      off_t start = 0;
      if (batch_next_line_start(fds[b], sizes[b], sizes[b] * s / kSamplesPerBatch, &start,
                                failure) != 0) {
        return -1;
      }
      off_t next = 0;
      const int rc = batch_line_at(fds[b], sizes[b], start, line, &next, failure);
      if (rc < 0) return -1;
      if (rc == 1) samples.emplace_back(line);
    }
  }
  std::sort(samples.begin(), samples.end(), [](const std::string &a, const std::string &b) {
    return line_order(a.c_str(), b.c_str()) < 0;
  });
  samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
  for (int j = 1; j < k && !samples.empty(); ++j) {
    const std::string &s =
        samples[samples.size() * static_cast<std::size_t>(j) / static_cast<std::size_t>(k)];
    if (splitters->empty() || splitters->back() != s) splitters->push_back(s);
  }
  return 0;
}

int ParallelShuffler::merge_all(StageFailure *out_failure) {
  stage_progress::begin(stage_progress::kMerge, static_cast<std::uint64_t>(nreducers_));
  // The first reducer with more batch files than one merge takes: the
  // reducers before it are merged, then the run ends there.
  int stop = nreducers_;
  StageFailure limit_failure;
  for (int r = 0; r < nreducers_; ++r) {
    if (check_batch_limit(batch_count[r], &limit_failure) != 0) {
      stop = r;
      break;
    }
  }
  // The records of each reducer, to share the workers out.
  long long total = 0;
  for (int r = 0; r < stop; ++r) total += records_[r];
  const int workers = pool_->size();
  struct Reducer {
    std::vector<int> fds;
    std::vector<off_t> sizes;
    int out_fd = -1;
    std::atomic<int> left{0};
  };
  std::vector<std::unique_ptr<Reducer>> reducers;
  for (int r = 0; r < stop && !failures_.any(); ++r) {
    auto red = std::make_unique<Reducer>();
    StageFailure failure;
    bool ok = true;
    for (int b = 0; b < batch_count[r] && ok; ++b) {
      const int fd = open_batch_for_merge(r, b, &failure);
      if (fd < 0) {
        ok = false;
        break;
      }
      struct stat st;
      red->fds.push_back(fd);
      red->sizes.push_back(::fstat(fd, &st) == 0 ? st.st_size : 0);
    }
    if (ok) {
      red->out_fd = create_suffle_file(r, &failure);
      ok = red->out_fd >= 0;
    }
    std::vector<std::string> splitters;
    int k = 1;
    off_t bytes = 0;
    for (off_t size : red->sizes) bytes += size;
    if (ok && nreducers_ < workers && bytes >= tuning_.merge_min_split && total > 0) {
      k = static_cast<int>(std::max<long long>(1, records_[r] * workers * kTasksPerWorker / total));
      if (choose_splitters(red->fds, red->sizes, k, &splitters, &failure) != 0) ok = false;
    }
    if (!ok) {
      failures_.add({static_cast<std::uint64_t>(r), 0}, failure);
      for (int fd : red->fds) workfiles::close_fd(fd);
      break;
    }
    const int ranges = static_cast<int>(splitters.size()) + 1;
    red->left.store(ranges);
    Reducer *const rp = red.get();
    std::vector<std::shared_ptr<std::string>> bounds;
    for (const std::string &s : splitters) bounds.push_back(std::make_shared<std::string>(s));
    for (int j = 0; j < ranges; ++j) {
      auto task = std::make_shared<RangeTask>();
      task->reducer = r;
      task->fds = rp->fds;
      task->sizes = rp->sizes;
      if (j > 0) task->low = bounds[static_cast<std::size_t>(j - 1)];
      if (j + 1 < ranges) task->high = bounds[static_cast<std::size_t>(j)];
      task->out_fd = rp->out_fd;
      throttle();
      pool_->submit([this, task, rp, j](int worker) {
        StageFailure f;
        int rc = -1;
        try {
          rc = merge_range(*task, merge_scratch_[static_cast<std::size_t>(worker)],
                           spill_states_[static_cast<std::size_t>(worker)].out.get(), &f);
        } catch (const std::bad_alloc &) {
          set_no_memory(&f, "merge_batchs");
        }
        if (rc != 0) {
          failures_.add({static_cast<std::uint64_t>(task->reducer), static_cast<std::uint64_t>(j)},
                        f);
        }
        if (rp->left.fetch_sub(1) == 1) {
          char name[kStageNameBytes];
          workfiles::suffle_file_name(name, sizeof name, task->reducer);
          StageFailure cf;
          if (close_written(rp->out_fd, name, &cf) != 0) {
            failures_.add({static_cast<std::uint64_t>(task->reducer), UINT64_MAX}, cf);
          }
          for (int fd : rp->fds) workfiles::close_fd(fd);
          stage_progress::advance(1);
        }
      });
    }
    reducers.push_back(std::move(red));
  }
  pool_->wait_all();
  if (failures_.any()) {
    *out_failure = failures_.first();
    return -1;
  }
  if (stop < nreducers_) {
    *out_failure = limit_failure;
    return -1;
  }
  return 0;
}

int ParallelShuffler::run(StageFailure *failure) {
  if (nmappers_ < 0 || nmappers_ > kMaxMapFiles || nreducers_ < 1 || nreducers_ > kMaxReducers) {
    verbamill_suffle(nmappers_, nreducers_);  // reports the counts it cannot take
    return 0;
  }
  suffle_banner_start(nmappers_, nreducers_);
  const timespec start = stage_clock();
  suffle_reset(nreducers_);
  const std::size_t workers = static_cast<std::size_t>(pool_->size());
  // Merges of many batch files at once need descriptors: take what the
  // system allows, and merge on one thread when that is too little.
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const rlim_t needed =
      static_cast<rlim_t>(kMaxBatchFiles) * workers * kTasksPerWorker + kSpareDescriptors;
  const bool parallel_merge = ::getrlimit(RLIMIT_NOFILE, &lim) != 0 ||
                              lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= needed;
  spill_states_.resize(workers);
  for (SpillState &s : spill_states_) {
    batch_table_init(&s.table, nullptr, 0);
    s.out.reset(new (std::nothrow) OutBuf);
    if (!s.out) {
      set_no_memory(failure, "verbamill_suffle");
      return -1;
    }
  }
  suffle_map_file_names(nmappers_, names_);
  for (int i = 0; i < nmappers_; ++i) {
    auto mf = std::make_unique<MapFile>();
    mf->fd = workfiles::open_work_file(names_[i], O_RDONLY);
    if (mf->fd < 0) {
      setFailure(failure, "[Suffle:suffle_process_files] Error opening suffle input file %s.\n",
                 names_[i]);
      return -1;
    }
    mf->pos = mf->end = 0;
    mf->active = 1;
    mf->mapfile = i;
    mf->tuples = 0;
    maps_.push_back(std::move(mf));
  }
  active_ = nmappers_;
  int rc = route_all(failure);
  for (auto &mf : maps_) workfiles::close_fd(mf->fd);
  if (rc == 0 && parallel_merge) {
    // Readers for as many batches as the largest reducer has.
    int most = 1;
    for (int r = 0; r < nreducers_; ++r)
      most = std::max(most, std::min(batch_count[r], kMaxBatchFiles));
    merge_scratch_.resize(workers, nullptr);
    for (MergeScratch *&m : merge_scratch_) {
      m = merge_scratch_new(most, kMergeBuffer);
      if (m == nullptr) {
        errno = ENOMEM;
        rc = setFailure(failure, "[Suffle:merge_batchs] Out of memory in merge_batchs");
        break;
      }
    }
  }
  if (rc == 0) {
    if (parallel_merge) {
      rc = merge_all(failure);
    } else {
      for (int r = 0; r < nreducers_; ++r) merge_batchs(r);
    }
  }
  for (MergeScratch *m : merge_scratch_) merge_scratch_free(m);
  for (SpillState &s : spill_states_) {
    batch_table_free(&s.table);
    sort_scratch_free(&s.sort);
  }
  if (rc != 0) return -1;
  suffle_banner_end(total_tuples_, stage_seconds(start, stage_clock()));
  return 0;
}

}  // namespace

int parallel_shuffle(WorkerPool *pool, const ParallelTuning &tuning, int nmappers, int nreducers,
                     StageFailure *failure) {
  ParallelShuffler shuffler(pool, tuning, nmappers, nreducers);
  return shuffler.run(failure);
}
