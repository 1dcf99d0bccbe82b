// The shuffle stage of the chain.
//
// Routing: the map records are taken in the order the sequential driver
// takes them (the single map file from start to end, read in stretches by
// the workers themselves; or the map files one record from each in turn,
// read by the submitting thread) in chunks; workers route each chunk's
// records to their reducers, keeping each reducer's lines in a piece of its
// own. In chunk order, the pieces are cut into batches of exactly the
// records the sequential driver would put in each (records b * 262144
// onward of a reducer, in arrival order), and workers build each batch's
// table of distinct lines and spill it.
//
// Merge: each reducer's batch files are merged by one worker, or, when there
// are fewer reducers than workers, by several at once, each taking the lines
// between two splitter lines from every batch and writing them at the
// offset that the lines before them fill. A reducer with more batch files
// than one merge reads at once (128, or fewer when descriptors are short)
// is merged in passes first: groups of its files into sorted runs, then
// groups of runs, until one merge takes them all. Identical lines are
// identical bytes, so the shuffle file is the one a single merge writes.
//
// Everything is committed in the order of the sequential driver, and the
// first failure in that order is the one reported.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ChainParallel.h"
#include "Collate.h"
#include "Ordered.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "SuffleState.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

using workfiles::kBatchRecords;
using workfiles::kLineBytes;
using workfiles::kMaxBatchFiles;
using workfiles::kMaxLineBytes;
using workfiles::kMaxMapFiles;
using workfiles::kMaxReducers;
using workfiles::kStageNameBytes;

namespace {

// Buffer of one batch reader in a merge (128 of them per worker).
constexpr std::size_t kMergeBuffer = std::size_t{16} << 10;
// Lines sampled from each batch file to choose splitters (one fewer: the
// beginnings of each share but the first).
constexpr int kSamplesPerBatch = 64;
// Ranges a reducer's merge is cut into for each worker, in proportion to
// its share of the records, when there are fewer reducers than workers:
// enough that the ranges' differences even out over the workers.
constexpr int kRangesPerWorker = 4;
// Descriptors a process is taken to hold when it cannot count them.
constexpr long kAssumedOpenDescriptors = 64;
// How many records ahead a spill fetches the table slot of a record.
constexpr int kPrefetchRecords = 16;

// Where something stands in the order the sequential driver meets things:
// major, then minor, smallest first.
struct Order {
  std::uint64_t major = UINT64_MAX;
  std::uint64_t minor = UINT64_MAX;
  bool operator<(const Order &o) const {
    return major != o.major ? major < o.major : minor < o.minor;
  }
};

void set_no_memory(StageFailure *f, const char *what) {
  errno = ENOMEM;
  setFailure(f, "[Suffle:%s] Out of memory.\n", what);
}

// The records of one reducer from one chunk, in arrival order: their lines
// (each ended by a newline), lengths and the hashes their batch's table
// files them under (batch_table_hash).
struct Piece {
  std::vector<char> bytes;
  std::vector<unsigned char> lens;
  std::vector<unsigned int> hashes;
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
  // Frees the pieces and buffers kept for another use.
  void release() {
    std::vector<std::unique_ptr<Piece>> pieces;
    std::vector<std::vector<char>> buffers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pieces.swap(free_);
      buffers.swap(buffers_);
    }
  }

 private:
  void put(Piece *q) {
    q->bytes.clear();
    q->lens.clear();
    q->hashes.clear();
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
  BatchSamples samples;  // taken by the spill when the merge will want them
};

// Per-worker state of the spills and merges.
struct WorkerState {
  BatchTable table;
  SortScratch sort;
  std::unique_ptr<OutBuf> out;
  MergeScratch *merge = nullptr;
};

void route(RouteChunk *c, int nreducers, bool counted, PieceRecycler *recycler) {
  c->pieces.clear();
  for (int r = 0; r < nreducers; ++r) {
    c->pieces.push_back(recycler->get());
    if (nreducers == 1) {
      Piece &all = *c->pieces.back();
      all.bytes.reserve(c->data.size());
    }
  }
  c->reducers.clear();
  Piece *pieces[kMaxReducers];
  for (int r = 0; r < nreducers; ++r) pieces[r] = c->pieces[static_cast<std::size_t>(r)].get();
  const routing::ReducerOf reducer_of(nreducers);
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
    const int r = reducer_of(h.word);
    Piece &piece = *pieces[r];
    piece.bytes.insert(piece.bytes.end(), p, p + h.len);
    piece.bytes.push_back('\n');
    piece.lens.push_back(static_cast<unsigned char>(h.len));
    piece.hashes.push_back(batch_table_hash(counted, p, h));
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
  if (workfiles::line_start_at(fd, size, x, at) != 0) {
    return setFailure(failure, "%s", kMapReadError);
  }
  return 0;
}

// Reads the lines that start in the chunk's stretch of the map file; a
// last line without a newline is never delivered.
int read_stretch(RouteChunk *c, StageFailure *failure) {
  off_t begin = 0;
  off_t end = 0;
  if (line_start_at(c->fd, c->size, c->from, &begin, failure) != 0) return -1;
  if (c->to >= c->size) {
    end = c->size;
  } else if (line_start_at(c->fd, c->size, c->to, &end, failure) != 0) {
    return -1;
  }
  c->data.resize(static_cast<std::size_t>(std::max<off_t>(0, end - begin)));
  const long n = read_map_at(c->fd, c->data.data(), c->data.size(), begin, failure);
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

int spill(const workfiles::WorkDir &wd, BatchJob *job, WorkerState *s, StageFailure *failure) {
  for (const Span &span : job->spans) {
    const Piece &piece = *span.piece;
    const char *p = piece.bytes.data();
    for (int i = 0; i < span.from; ++i) p += piece.lens[static_cast<std::size_t>(i)] + 1;
    for (int i = span.from; i < span.to; ++i) {
      // The slot of a record some records ahead is fetched while this one
      // is added: most lines of a batch of distinct words miss the caches.
      if (i + kPrefetchRecords < span.to) {
        batch_table_prefetch(&s->table,
                             piece.hashes[static_cast<std::size_t>(i + kPrefetchRecords)]);
      }
      const std::size_t len = piece.lens[static_cast<std::size_t>(i)];
      const unsigned int hash = piece.hashes[static_cast<std::size_t>(i)];
      if (batch_table_add_hashed(&s->table, p, len, hash) != 0) {
        set_no_memory(failure, "flush_batch");
        return -1;
      }
      p += len + 1;
    }
  }
  return spill_batch(wd, &s->table, job->reducer, job->batch, &s->sort, s->out.get(), failure,
                     job->samples.shares > 0 ? &job->samples : nullptr);
}

// Where, among all records of chunk c, the k-th record of reducer r came.
std::uint64_t arrival_of(const RouteChunk &c, int r, int k) {
  if (c.reducers.empty()) return static_cast<std::uint64_t>(k);  // one reducer
  int seen = 0;
  for (std::size_t i = 0; i < c.reducers.size(); ++i) {
    if (c.reducers[i] == r && seen++ == k) return i;
  }
  return c.reducers.size();
}

// One range of one reducer's merge.
struct RangeTask {
  int reducer = 0;
  std::vector<int> fds;  // the reducer's batch files
  std::vector<off_t> sizes;
  std::shared_ptr<std::string> low;   // splitter: lines from here on; null: from the start
  std::shared_ptr<std::string> high;  // lines before this; null: to the end
  int out_fd = -1;
  bool counted = false;  // counted records, in record_order
  // The lines each batch's spill sampled and where they are, by batch
  // (null when the inputs are runs, or some batch kept none).
  const std::vector<BatchSamples> *samples = nullptr;
};

// Offset of the first line of batch file b of the task that does not come
// before key, searched between the samples of the batch around it when
// there are samples. Returns 0, or -1 with *failure set.
int range_bound(const RangeTask &t, std::size_t b, const std::string &key, off_t *at,
                StageFailure *failure) {
  off_t lo = 0;
  off_t hi = t.sizes[b];
  if (t.samples != nullptr) {
    const BatchSamples &kept = (*t.samples)[b];
    const auto first_not_before = std::partition_point(
        kept.lines.begin(), kept.lines.end(),
        [&](const std::string &s) { return order_of(t.counted, s.c_str(), key.c_str()) < 0; });
    const auto i = static_cast<std::size_t>(first_not_before - kept.lines.begin());
    // Lines before a sample come before it, the line where it is does not.
    if (i < kept.lines.size()) hi = kept.offsets[i];
    if (i > 0) lo = kept.offsets[i - 1];
    if (i < kept.lines.size() && kept.lines[i] == key) lo = hi;
    if (lo == hi) {
      *at = lo;
      return 0;
    }
  }
  return batch_lower_bound_within(t.fds[b], t.sizes[b], lo, hi, key.c_str(), at, failure,
                                  t.counted);
}

int merge_range(const RangeTask &t, MergeScratch *m, OutBuf *out, StageFailure *failure) {
  const std::size_t n = t.fds.size();
  std::vector<MergeSpan> spans(n);
  off_t at = 0;
  for (std::size_t b = 0; b < n; ++b) {
    off_t begin = 0;
    off_t end = -1;
    if (t.low && range_bound(t, b, *t.low, &begin, failure) != 0) return -1;
    if (t.high && range_bound(t, b, *t.high, &end, failure) != 0) return -1;
    spans[b] = {t.fds[b], begin, end};
    at += begin;
  }
  out->fd = t.out_fd;
  out->offset = at;
  out->pos = 0;
  if (merge_spans(spans.data(), static_cast<int>(n), m, out, failure) != 0) return -1;
  return outbuf_flush(out, failure);
}

// The splitters of a reducer's merge in k ranges: of the lines sampled
// from every batch, in line order, k - 1 evenly spaced.
void pick_splitters(std::vector<std::string> *samples, int k, bool counted,
                    std::vector<std::string> *splitters) {
  std::sort(samples->begin(), samples->end(),
            [counted](const std::string &a, const std::string &b) {
              return order_of(counted, a.c_str(), b.c_str()) < 0;
            });
  samples->erase(std::unique(samples->begin(), samples->end()), samples->end());
  for (int j = 1; j < k && !samples->empty(); ++j) {
    const std::string &s =
        (*samples)[samples->size() * static_cast<std::size_t>(j) / static_cast<std::size_t>(k)];
    if (splitters->empty() || splitters->back() != s) splitters->push_back(s);
  }
}

// Samples lines of every batch file at evenly spaced places. Returns 0, or
// -1 with *failure set.
int read_samples(const std::vector<int> &fds, const std::vector<off_t> &sizes,
                 std::vector<std::string> *samples, StageFailure *failure) {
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
      if (rc == 1) samples->emplace_back(line);
    }
  }
  return 0;
}

// How wide the merges are and how many may hold their files at once.
struct MergeWidth {
  int width = kMaxBatchFiles;  // files one merge reads
  int lookahead = 0;           // merge tasks in flight (0: the pool's default)
};

}  // namespace

long open_descriptors() {
  DIR *const d = ::opendir("/proc/self/fd");
  if (d == nullptr) return kAssumedOpenDescriptors;
  long n = 0;
  while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n - 1;  // the directory's own
}

long descriptor_limit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(std::min<rlim_t>(lim.rlim_cur, LONG_MAX / 2));
}

namespace {

// The widest merges the descriptor limit allows (raised to its hard limit
// first): 128 files and a full pool when there is room for them all, fewer
// merges at once, or at last narrower ones one at a time, when there is
// not. A merge task holds its inputs and its output; the submitter may be
// opening the next one's while lookahead tasks hold theirs. forced (tests)
// narrows the width. Returns false when not even two files fit.
bool merge_width_for(int workers, int forced, MergeWidth *w) {
  *w = MergeWidth{};
  if (forced > 0) w->width = std::clamp(forced, 2, kMaxBatchFiles);
  const long limit = descriptor_limit();
  if (limit < 0) return true;
  const long room = limit - open_descriptors() - kSpareDescriptors;
  const long per_task = w->width + 1;
  const long tasks = static_cast<long>(workers) * kTasksPerWorker;
  if (room >= (tasks + 1) * per_task) return true;
  if (room >= 2 * per_task) {
    w->lookahead = static_cast<int>(room / per_task - 1);
    return true;
  }
  w->width = static_cast<int>(std::min<long>(w->width, room / 2 - 1));
  w->lookahead = 1;
  return w->width >= 2;
}

// How many batch tasks may be in flight, each holding the batch file it
// spills: as many as the pool keeps busy (0) when the descriptor limit
// leaves room for them beside what is open now (the map files), fewer
// when it does not, and at least one.
int spill_lookahead(int workers) {
  const long limit = descriptor_limit();
  if (limit < 0) return 0;
  const long room = limit - open_descriptors() - kSpareDescriptors;
  if (room >= static_cast<long>(workers) * kTasksPerWorker) return 0;
  return static_cast<int>(std::max<long>(1, room));
}

// Merges the whole files inputs of wd into the sorted run out_name, then
// removes the inputs when they are runs themselves.
int merge_into_run(const workfiles::WorkDir &wd, const std::vector<std::string> &inputs,
                   bool remove_inputs, const std::string &out_name, MergeScratch *m, OutBuf *out,
                   StageFailure *failure) {
  std::vector<MergeSpan> spans;
  int rc = 0;
  for (const std::string &name : inputs) {
    const int fd = open_merge_input(wd, name.c_str(), failure);
    if (fd < 0) {
      rc = -1;
      break;
    }
    spans.push_back({fd, 0, -1});
  }
  workfiles::WorkFileOut file;
  if (rc == 0) rc = begin_merge_output(wd, out_name.c_str(), &file, failure);
  if (rc == 0) {
    out->fd = file.fd;
    out->offset = -1;
    out->pos = 0;
    rc = merge_spans(spans.data(), static_cast<int>(spans.size()), m, out, failure);
    if (rc == 0) rc = outbuf_flush(out, failure);
    if (rc == 0) {
      rc = finish_merge_output(wd, out_name.c_str(), &file, failure);
    } else {
      workfiles::abandon_work_file(wd, out_name.c_str(), &file);
    }
  }
  for (const MergeSpan &span : spans) workfiles::close_fd(span.fd);
  if (rc == 0 && remove_inputs) {
    for (const std::string &name : inputs) workfiles::remove_work_file(wd, name.c_str());
  }
  return rc;
}

// Removes every sorted run in wd: those an earlier run of the chain left
// when it ended before it could, or this run's own when it fails.
void remove_runs(const workfiles::WorkDir &wd) {
  const int fd = wd.fd >= 0 ? ::fcntl(wd.fd, F_DUPFD_CLOEXEC, 0)
                            : workfiles::open_path(workfiles::kTmpDirName,
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR *const d = ::fdopendir(fd);
  if (d == nullptr) {
    workfiles::close_fd(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(d)) {
    int a = 0;
    int b = 0;
    if (workfiles::classify_work_file_name(e->d_name, &a, &b) == workfiles::WorkFileKind::kRun) {
      names.emplace_back(e->d_name);
    }
  }
  for (const std::string &n : names) ::unlinkat(::dirfd(d), n.c_str(), 0);
  ::closedir(d);
}

// A reducer's batch files (or runs), open during its merge, and its
// shuffle file.
struct ReducerMerge {
  int reducer = 0;
  std::vector<std::string> inputs;  // their names
  bool runs = false;                // the inputs are runs, removed once merged
  std::vector<int> fds;
  std::vector<off_t> sizes;
  workfiles::WorkFileOut out;
  std::atomic<int> left{0};  // ranges not yet merged
  bool failed = false;
};

class SuffleDriver {
 public:
  SuffleDriver(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
               int nmappers, int nreducers, bool counted)
      : pool_(pool),
        tuning_(tuning),
        wd_(wd),
        nmappers_(nmappers),
        nreducers_(nreducers),
        counted_(counted) {}
  ~SuffleDriver();
  int run(StageFailure *failure);

 private:
  int setup(StageFailure *failure);
  int route_all(StageFailure *failure);
  int route_here(StageFailure *failure);
  bool read_round_robin(RouteChunk *c, StageFailure *f);
  void assemble(RouteChunk *c, OrderedTasks *batches);
  void submit_batch(OrderedTasks *batches, BatchJob job);
  int merge_all(StageFailure *failure);
  int merge_passes(const MergeWidth &width, StageFailure *failure);
  int merge_reducer(int r, OrderedTasks *merges, long long total, StageFailure *failure);

  WorkerPool *pool_;
  ParallelTuning tuning_;
  workfiles::WorkDir wd_;
  int nmappers_;
  int nreducers_;
  bool counted_;            // counted records, in record_order
  PieceRecycler recycler_;  // before what holds pieces: destroyed after it
  std::vector<WorkerState> workers_;

  // The map files and what was read of them.
  char names_[kMaxMapFiles][kStageNameBytes] = {};
  std::vector<std::unique_ptr<MapFile>> maps_;
  int active_ = 0;
  long long tuples_[kMaxMapFiles] = {};
  long long total_tuples_ = 0;

  // Routed chunks, cut into batches in order (by the submitting thread).
  struct Pending {
    std::vector<Span> spans;
    int records = 0;
  };
  Pending pending_[kMaxReducers];
  int batch_count_[kMaxReducers] = {};
  long long records_[kMaxReducers] = {};  // routed to each reducer
  std::size_t routes_committed_ = 0;
  std::vector<Order> batch_orders_;  // of the batches submitted, in order
  std::size_t batches_committed_ = 0;
  // The lines each batch's spill sampled, by reducer and batch (when the
  // merge cuts ranges).
  std::vector<BatchSamples> batch_samples_[kMaxReducers];

  // What each reducer's final merge reads: its batch files, or the runs of
  // its last pass.
  std::vector<std::string> inputs_[kMaxReducers];
  bool inputs_are_runs_[kMaxReducers] = {};
  bool merged_ = false;  // every shuffle file written, its runs removed
  std::vector<std::unique_ptr<ReducerMerge>> merges_;
};

SuffleDriver::~SuffleDriver() {
  for (WorkerState &s : workers_) {
    batch_table_free(&s.table);
    sort_scratch_free(&s.sort);
    merge_scratch_free(s.merge);
  }
  for (auto &m : merges_) {
    for (int fd : m->fds) workfiles::close_fd(fd);
    if (m->out.fd >= 0) {
      char name[kStageNameBytes];
      workfiles::suffle_file_name(name, sizeof name, m->reducer);
      workfiles::abandon_work_file(wd_, name, &m->out);
    }
  }
  for (auto &mf : maps_) workfiles::close_fd(mf->fd);
  // A run that failed takes its sorted runs with it (one that succeeded
  // has none left).
  if (!merged_ && std::any_of(std::begin(inputs_are_runs_), std::end(inputs_are_runs_),
                              [](bool runs) { return runs; })) {
    remove_runs(wd_);
  }
}

bool SuffleDriver::read_round_robin(RouteChunk *c, StageFailure *f) {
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

void SuffleDriver::submit_batch(OrderedTasks *batches, BatchJob job) {
  const Order order = job.order;
  // A reducer merged in ranges cuts them at lines its batches' spills keep.
  if (nreducers_ < pool_->size()) job.samples.shares = kSamplesPerBatch;
  auto shared = std::make_shared<BatchJob>(std::move(job));
  const bool submitted = batches->submit(
      [this, shared](int worker, StageFailure *f) {
        int rc = -1;
        try {
          rc = spill(wd_, shared.get(), &workers_[static_cast<std::size_t>(worker)], f);
        } catch (const std::bad_alloc &) {
          set_no_memory(f, "flush_batch");
        }
        shared->spans.clear();
        return rc;
      },
      [this, shared](StageFailure *) {
        ++batches_committed_;
        if (shared->samples.taken) {
          std::vector<BatchSamples> &kept = batch_samples_[shared->reducer];
          const auto b = static_cast<std::size_t>(shared->batch);
          if (kept.size() <= b) kept.resize(b + 1);
          kept[b] = std::move(shared->samples);
        }
        return 0;
      });
  if (submitted) batch_orders_.push_back(order);
}

// Cuts the chunk's pieces into batches, in the order records arrived.
void SuffleDriver::assemble(RouteChunk *c, OrderedTasks *batches) {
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
        job.batch = batch_count_[r]++;
        job.order = {c->index, arrival_of(*c, r, from - 1)};
        job.spans.swap(p.spans);
        p.records = 0;
        filled.push_back(std::move(job));
      }
    }
  }
  std::sort(filled.begin(), filled.end(),
            [](const BatchJob &a, const BatchJob &b) { return a.order < b.order; });
  for (BatchJob &job : filled) submit_batch(batches, std::move(job));
  c->pieces.clear();
  c->reducers = std::vector<unsigned char>();
}

int SuffleDriver::route_here(StageFailure *failure) {
  // On the calling thread the records go straight into each reducer's
  // batch as they are read, as the stage's own driver routes them.
  WorkerState &w = workers_[0];
  std::vector<BatchTable> tables(static_cast<std::size_t>(nreducers_));
  for (BatchTable &t : tables) {
    batch_table_init(&t, nullptr, 0);
    t.counted = counted_;
  }
  int nlines[kMaxReducers] = {};
  RouteRun run;
  run.wd = wd_;
  run.nreducers = nreducers_;
  run.tables = tables.data();
  run.nlines = nlines;
  run.batch_count = batch_count_;
  run.routed = records_;
  run.sort = &w.sort;
  run.out = w.out.get();
  std::vector<MapFile> readers(static_cast<std::size_t>(nmappers_));
  const char *names[kMaxMapFiles];
  for (int i = 0; i < nmappers_; ++i) {
    readers[static_cast<std::size_t>(i)] = *maps_[static_cast<std::size_t>(i)];
    names[i] = names_[i];
  }
  long long file_tuples[kMaxMapFiles] = {};
  int rc =
      route_map_files(&run, readers.data(), nmappers_, names, file_tuples, &total_tuples_, failure);
  for (int r = 0; r < nreducers_ && rc == 0; ++r) rc = route_spill(&run, r, failure);
  for (BatchTable &t : tables) batch_table_free(&t);
  return rc;
}

int SuffleDriver::route_all(StageFailure *failure) {
  if (pool_->threads() == 0) return route_here(failure);
  OrderedTasks batches(pool_, OrderedTasks::CommitOn::kAnyThread, spill_lookahead(pool_->size()));
  // The routes commit on this thread: cutting them into batches submits
  // batch tasks, which may wait for room.
  OrderedTasks routes(pool_, OrderedTasks::CommitOn::kSubmitter);
  const auto next = [&](const std::shared_ptr<RouteChunk> &c) {
    RouteChunk *const raw = c.get();
    // The commit (cutting into batches) is set here, where the batches are.
    return routes.submit(
        [this, c](int, StageFailure *f) {
          try {
            if (c->fd >= 0 && read_stretch(c.get(), f) != 0) return -1;
            route(c.get(), nreducers_, counted_, &recycler_);
          } catch (const std::bad_alloc &) {
            set_no_memory(f, "add_line");
            return -1;
          }
          stage_progress::advance(static_cast<std::uint64_t>(c->records));
          return 0;
        },
        [this, raw, c, &batches](StageFailure *) {
          total_tuples_ += raw->records;
          ++routes_committed_;
          try {
            assemble(raw, &batches);
          } catch (const std::bad_alloc &) {
            StageFailure f;
            set_no_memory(&f, "add_line");
            batches.fail(f);
          }
          return 0;
        });
  };
  if (nmappers_ == 1) {
    // One map file: workers read stretches of it themselves, each from the
    // first line that starts in its stretch.
    MapFile *const mf = maps_[0].get();
    struct stat st;
    const off_t size = ::fstat(mf->fd, &st) == 0 ? st.st_size : 0;
    const off_t step = static_cast<off_t>(std::max<std::size_t>(tuning_.route_chunk, 1));
    const std::size_t chunks = static_cast<std::size_t>((size + step - 1) / step);
    for (std::size_t k = 0; k < chunks; ++k) {
      auto c = std::make_shared<RouteChunk>();
      c->data = recycler_.buffer();
      c->index = k;
      c->fd = mf->fd;
      c->size = size;
      c->from = static_cast<off_t>(k) * step;
      c->to = c->from + step;
      if (!next(c) || batches.failed()) break;
    }
  } else {
    StageFailure read_failure;
    std::size_t index = 0;
    while (active_ > 0 && !batches.failed()) {
      auto c = std::make_shared<RouteChunk>();
      c->data = recycler_.buffer();
      c->index = index++;
      if (!read_round_robin(c.get(), &read_failure)) {
        routes.fail(read_failure);
        break;
      }
      if (!next(c)) break;
    }
  }
  StageFailure route_failure;
  const bool route_failed = routes.finish(&route_failure) != 0;
  if (!route_failed && nmappers_ == 1) {
    tuples_[0] = total_tuples_;
    suffle_banner_map_file(tuples_[0], names_[0]);
  }
  // The last batch of every reducer, in reducer order.
  for (int r = 0; r < nreducers_ && !route_failed && !batches.failed(); ++r) {
    Pending &p = pending_[r];
    if (p.records == 0) continue;
    BatchJob job;
    job.reducer = r;
    job.batch = batch_count_[r]++;
    job.order = {UINT64_MAX - 1, static_cast<std::uint64_t>(r)};
    job.spans.swap(p.spans);
    p.records = 0;
    submit_batch(&batches, std::move(job));
  }
  StageFailure batch_failure;
  const bool batch_failed = batches.finish(&batch_failure) != 0;
  if (!route_failed && !batch_failed) return 0;
  // The earlier of the two, as the sequential driver would meet them: a
  // route fails at the start of its chunk, a batch at the record that
  // fills it.
  const Order route_at{routes_committed_, 0};
  const Order batch_at =
      batches_committed_ < batch_orders_.size() ? batch_orders_[batches_committed_] : Order{};
  if (route_failed && (!batch_failed || route_at < batch_at)) {
    *failure = route_failure;
  } else {
    *failure = batch_failure;
  }
  return -1;
}

int SuffleDriver::merge_reducer(int r, OrderedTasks *merges, long long total,
                                StageFailure *failure) {
  auto red = std::make_unique<ReducerMerge>();
  red->reducer = r;
  red->inputs = inputs_[r];
  red->runs = inputs_are_runs_[r];
  ReducerMerge *const rp = red.get();
  merges_.push_back(std::move(red));
  for (const std::string &name : rp->inputs) {
    const int fd = open_merge_input(wd_, name.c_str(), failure);
    if (fd < 0) return -1;
    struct stat st;
    rp->fds.push_back(fd);
    rp->sizes.push_back(::fstat(fd, &st) == 0 ? st.st_size : 0);
  }
  if (begin_suffle_file(wd_, r, &rp->out, failure) != 0) return -1;
  std::vector<std::string> splitters;
  const std::vector<BatchSamples> *kept_samples = nullptr;
  off_t bytes = 0;
  for (off_t size : rp->sizes) bytes += size;
  const int workers = pool_->size();
  if (nreducers_ < workers && bytes >= tuning_.merge_min_split && total > 0) {
    const int k =
        static_cast<int>(std::max<long long>(1, records_[r] * workers * kRangesPerWorker / total));
    // The lines the spills kept, when each batch kept its own; the runs of
    // passes, or batches without them, are sampled here.
    const std::vector<BatchSamples> &kept = batch_samples_[r];
    const bool spilled =
        !rp->runs && kept.size() == rp->inputs.size() &&
        std::all_of(kept.begin(), kept.end(), [](const BatchSamples &b) { return b.taken; });
    std::vector<std::string> samples;
    if (spilled) {
      for (const BatchSamples &b : kept) {
        samples.insert(samples.end(), b.lines.begin(), b.lines.end());
      }
      kept_samples = &kept;
    } else if (read_samples(rp->fds, rp->sizes, &samples, failure) != 0) {
      return -1;
    }
    pick_splitters(&samples, k, counted_, &splitters);
  }
  const int ranges = static_cast<int>(splitters.size()) + 1;
  rp->left.store(ranges);
  std::vector<std::shared_ptr<std::string>> bounds;
  for (const std::string &s : splitters) bounds.push_back(std::make_shared<std::string>(s));
  for (int j = 0; j < ranges; ++j) {
    auto task = std::make_shared<RangeTask>();
    task->reducer = r;
    task->fds = rp->fds;
    task->sizes = rp->sizes;
    if (j > 0) task->low = bounds[static_cast<std::size_t>(j - 1)];
    if (j + 1 < ranges) task->high = bounds[static_cast<std::size_t>(j)];
    task->out_fd = rp->out.fd;
    task->counted = counted_;
    task->samples = kept_samples;
    const bool last = j + 1 == ranges;
    const bool submitted = merges->submit(
        [this, task](int worker, StageFailure *f) {
          WorkerState &w = workers_[static_cast<std::size_t>(worker)];
          return merge_range(*task, w.merge, w.out.get(), f);
        },
        [this, rp, last](StageFailure *f) {
          if (!last) return 0;
          // The reducer's last range: its shuffle file is complete.
          for (int fd : rp->fds) workfiles::close_fd(fd);
          rp->fds.clear();
          if (finish_suffle_file(wd_, rp->reducer, &rp->out, f) != 0) return -1;
          if (rp->runs) {
            for (const std::string &name : rp->inputs) {
              workfiles::remove_work_file(wd_, name.c_str());
            }
          }
          stage_progress::advance(1);
          return 0;
        });
    if (!submitted) return 0;  // the merges hold the failure
  }
  return 0;
}

// The passes of the reducers with more files than one merge reads: pass p
// merges each such reducer's files in groups of nearly equal size (the
// fewest groups of at most width files, in file order) into runs, all
// reducers' groups at once, until every reducer has at most width files.
int SuffleDriver::merge_passes(const MergeWidth &width, StageFailure *failure) {
  const auto wide = static_cast<std::size_t>(width.width);
  for (int pass = 0;; ++pass) {
    bool any = false;
    OrderedTasks groups(pool_, OrderedTasks::CommitOn::kAnyThread, width.lookahead);
    for (int r = 0; r < nreducers_ && !groups.failed(); ++r) {
      std::vector<std::string> &inputs = inputs_[r];
      if (inputs.size() <= wide) continue;
      any = true;
      const std::size_t n = inputs.size();
      const std::size_t k = (n + wide - 1) / wide;
      std::vector<std::string> runs;
      for (std::size_t g = 0; g < k; ++g) {
        auto group = std::make_shared<std::vector<std::string>>(
            inputs.begin() + static_cast<std::ptrdiff_t>(n * g / k),
            inputs.begin() + static_cast<std::ptrdiff_t>(n * (g + 1) / k));
        char name[kStageNameBytes];
        workfiles::run_file_name(name, sizeof name, r, pass, static_cast<int>(g));
        runs.emplace_back(name);
        const bool remove = inputs_are_runs_[r];
        if (!groups.submit(
                [this, group, remove, out = runs.back()](int worker, StageFailure *f) {
                  WorkerState &w = workers_[static_cast<std::size_t>(worker)];
                  return merge_into_run(wd_, *group, remove, out, w.merge, w.out.get(), f);
                },
                {})) {
          break;
        }
      }
      inputs.swap(runs);
      inputs_are_runs_[r] = true;
    }
    if (groups.finish(failure) != 0) return -1;
    if (!any) return 0;
  }
}

int SuffleDriver::merge_all(StageFailure *out_failure) {
  stage_progress::begin(stage_progress::kMerge, static_cast<std::uint64_t>(nreducers_));
  long long total = 0;
  for (int r = 0; r < nreducers_; ++r) total += records_[r];
  MergeWidth width;
  if (!merge_width_for(pool_->size(), tuning_.merge_width, &width)) {
    errno = EMFILE;
    return setFailure(out_failure,
                      "[Suffle:merge_batchs] Too few file descriptors for a merge (ulimit -n)");
  }
  // Readers for as many files as the widest merge reads.
  int most = 1;
  for (int r = 0; r < nreducers_; ++r) {
    most = std::max(most, std::min(batch_count_[r], width.width));
    char name[kStageNameBytes];
    for (int b = 0; b < batch_count_[r]; ++b) {
      workfiles::batch_file_name(name, sizeof name, r, b);
      inputs_[r].emplace_back(name);
    }
  }
  for (WorkerState &w : workers_) {
    w.merge = merge_scratch_new(most, kMergeBuffer);
    if (w.merge == nullptr) {
      errno = ENOMEM;
      return setFailure(out_failure, "[Suffle:merge_batchs] Out of memory in merge_batchs");
    }
    merge_scratch_set_counted(w.merge, counted_);
  }
  remove_runs(wd_);
  if (merge_passes(width, out_failure) != 0) return -1;
  OrderedTasks merges(pool_, OrderedTasks::CommitOn::kAnyThread, width.lookahead);
  for (int r = 0; r < nreducers_; ++r) {
    StageFailure failure;
    if (merge_reducer(r, &merges, total, &failure) != 0) {
      merges.fail(failure);
      break;
    }
    if (merges.failed()) break;
  }
  return merges.finish(out_failure);
}

int SuffleDriver::setup(StageFailure *failure) {
  workers_.resize(static_cast<std::size_t>(pool_->size()));
  for (WorkerState &s : workers_) {
    batch_table_init(&s.table, nullptr, 0);
    s.table.counted = counted_;
    s.sort.counted = counted_;
    s.out.reset(new (std::nothrow) OutBuf);
    if (!s.out) {
      set_no_memory(failure, "verbamill_suffle");
      return -1;
    }
  }
  suffle_map_file_names(nmappers_, names_);
  for (int i = 0; i < nmappers_; ++i) {
    auto mf = std::make_unique<MapFile>();
    mf->fd = open_map_for_suffle(wd_, names_[i], failure);
    if (mf->fd < 0) return -1;
    mf->pos = mf->end = 0;
    mf->active = 1;
    mf->mapfile = i;
    mf->tuples = 0;
    maps_.push_back(std::move(mf));
  }
  active_ = nmappers_;
  return 0;
}

int SuffleDriver::run(StageFailure *failure) {
  suffle_banner_start(nmappers_, nreducers_);
  const timespec start = stage_clock();
  if (check_suffle_counts(nmappers_, nreducers_, failure) != 0) return -1;
  if (setup(failure) != 0 || route_all(failure) != 0) return -1;
  for (auto &mf : maps_) workfiles::close_fd(mf->fd);
  maps_.clear();
  // The spills are done: their tables, sort scratch and pieces go, and the
  // memory goes back to the system on a worker while the merges run (the
  // merges' own buffers are mapped apart and go back as they are freed).
  for (WorkerState &s : workers_) {
    batch_table_free(&s.table);
    sort_scratch_free(&s.sort);
  }
  recycler_.release();
  // (A pool that has started no worker ran a small stage: not worth one.)
  if (pool_->threads() == 0 || pool_->started()) pool_->submit([](int) { ::malloc_trim(0); });
  if (merge_all(failure) != 0) return -1;
  merged_ = true;
  suffle_banner_end(total_tuples_, stage_seconds(start, stage_clock()));
  return 0;
}

}  // namespace

bool run_descriptors_fit(const RunDescriptors &run, long *need, long *limit) {
  *limit = descriptor_limit();
  // The result's (and the chart's): each its directory and its new file.
  constexpr long kPerOutput = 2;
  const long outputs = kPerOutput * (run.plot ? 2 : 1);
  // What each stage holds at once at the least.
  constexpr long kMap = 2;  // the input being read and its map file
  const long route = static_cast<long>(run.map_files) + 1;
  // Two files and the output, twice, and what merge_width_for keeps free.
  constexpr long kNarrowestMerges = 2 * (2 + 1) + kSpareDescriptors;
  const long reduce = run.reducers;
  *need = open_descriptors() + outputs + std::max({kMap, route, kNarrowestMerges, reduce});
  return *limit < 0 || *limit >= *need;
}

int parallel_shuffle(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                     int nmappers, int nreducers, bool counted, StageFailure *failure) {
  try {
    SuffleDriver driver(pool, tuning, wd, nmappers, nreducers, counted);
    return driver.run(failure);
  } catch (const std::bad_alloc &) {
    // Its tasks have ended, its unfinished files are gone.
    set_no_memory(failure, "verbamill_suffle");
    return -1;
  }
}
