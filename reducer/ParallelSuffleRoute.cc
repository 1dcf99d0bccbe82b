// The shuffle driver, routing: the map records are taken in the order
// the sequential driver takes them (the single map file from start to end,
// read in stretches by the workers themselves; or the map files one record
// from each in turn, read by the submitting thread) in chunks; workers
// route each chunk's records to their reducers, keeping each reducer's
// lines in a piece of its own. In chunk order, the pieces are cut into
// batches of exactly the records the sequential driver would put in each
// (records b * 262144 onward of a reducer, in arrival order), and workers
// build each batch's table of distinct lines and spill it. A failure is
// the first one the sequential driver would meet.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ParallelSuffle.h"
#include "StageProgress.h"

namespace suffle_driver {

using workfiles::kBatchRecords;
using workfiles::kLineBytes;
using workfiles::kMaxLineBytes;

namespace {

// How many records ahead a spill fetches the table slot of a record.
constexpr int kPrefetchRecords = 16;

// Routes the chunk's records (its data, or the lines read_stretch gave it)
// into one piece per reducer, hashed for a table that is counted or not.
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

}  // namespace

bool SuffleDriver::read_round_robin(RouteChunk *c, StageFailure *f) {
  c->data.clear();
  const auto take = [c](const char *line, int len, StageFailure *) {
    c->data.insert(c->data.end(), line, line + len);
    c->data.push_back('\n');
    return 0;
  };
  while (active_ > 0 && c->data.size() < tuning_.route_chunk) {
    if (map_files_pass(maps_.data(), nmappers_, name_list_, tuples_, &active_, take, f) != 0) {
      return false;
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
  if (stage_run()) {
    // The stage function's run: the module's own batches.
    run = suffle_route_run();
  } else {
    run.wd = wd_;
    run.nreducers = nreducers_;
    run.tables = tables.data();
    run.nlines = nlines;
    run.batch_count = batch_count_;
    run.sort = &w.sort;
    run.out = w.out.get();
  }
  run.routed = records_;
  int rc =
      route_map_files(&run, maps_.data(), nmappers_, name_list_, tuples_, &total_tuples_, failure);
  for (int r = 0; r < nreducers_ && rc == 0; ++r) rc = route_spill(&run, r, failure);
  if (run.batch_count != batch_count_) std::copy_n(run.batch_count, nreducers_, batch_count_);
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
    MapFile *const mf = &maps_[0];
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
    suffle_banner_map_file(tuples_[0], name_list_[0]);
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

}  // namespace suffle_driver
