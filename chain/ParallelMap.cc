// The map stage on several threads. One thread reads each input in turn in
// chunks that end where the sequential scan is at a character and word
// boundary; workers scan the chunks with a fresh scanner each, into memory;
// whoever finishes the chunk next in input order writes it, and every chunk
// after it that is ready, to the map file. The records, the map files and
// the banners are those of the sequential stage.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ChainParallel.h"
#include "Map.h"
#include "StageTimer.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

namespace {

// Chunks in flight for each worker.
constexpr int kChunksPerWorker = 2;

struct Chunk {
  std::size_t seq = 0;
  int input = 0;
  bool first_of_input = false;
  bool last_of_input = false;
  std::unique_ptr<unsigned char[]> in;
  std::size_t in_cap = 0;
  std::size_t in_len = 0;
  std::unique_ptr<char[]> out;
  std::size_t out_cap = 0;
  std::size_t out_len = 0;
  long long words = 0;
  bool done = false;
};

// Makes room for n bytes of input, keeping those the chunk holds.
bool reserve_input(Chunk *c, std::size_t n) {
  if (n <= c->in_cap) return true;
  std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[n]);
  if (!in) return false;
  if (c->in_len > 0) std::memcpy(in.get(), c->in.get(), c->in_len);
  c->in = std::move(in);
  c->in_cap = n;
  return true;
}

// Makes room for the records of the chunk's input.
bool reserve_output(Chunk *c) {
  const std::size_t out = map_chunk_output_bytes(c->in_len);
  if (out <= c->out_cap) return true;
  c->out.reset(new (std::nothrow) char[out]);
  if (!c->out) return false;
  c->out_cap = out;
  return true;
}

int out_of_memory(StageFailure *f) {
  errno = ENOMEM;
  return setFailure(f, "[Map:verbamill_map] Out of memory for the input chunks.\n");
}

// Per-worker state: the hash-residue counts of the records it scanned.
struct WorkerLoad {
  routing::ZeroedArray<std::uint32_t> counts;
  routing::LocalLoad local;
};

class ParallelMapper {
 public:
  ParallelMapper(WorkerPool *pool, const ParallelTuning &tuning, std::vector<ChainInput> *inputs,
                 bool multiple, WordRule rule, routing::LoadTable *load)
      : pool_(pool), tuning_(tuning), inputs_(inputs), multiple_(multiple), load_(load) {
    build_scan_tables(&tables_, rule);
  }

  int run(long long *records, StageFailure *failure);

 private:
  void scan(Chunk *c, int worker);
  void finished(Chunk *c);
  void write_ready();
  int write_chunk(Chunk *c);
  std::unique_ptr<Chunk> take_chunk();
  void submit(std::unique_ptr<Chunk> c);
  void queue_done(std::unique_ptr<Chunk> c);
  void drain();
  bool setup_loads();
  int fail_in_order(const StageFailure &f, StageFailure *out);

  WorkerPool *pool_;
  // Bytes of input one chunk takes; a chunk grows up to map_max_chunk when
  // it holds no split point, and past that its scan goes on on the reading
  // thread with the state carried from chunk to chunk.
  ParallelTuning tuning_;
  std::vector<ChainInput> *inputs_;
  bool multiple_;
  routing::LoadTable *load_;
  ScanTables tables_;
  std::vector<WorkerLoad> loads_;  // one per worker, and one for this thread
  std::mutex load_mu_;

  std::mutex mu_;
  std::condition_variable ready_;               // a chunk was written or freed
  std::deque<std::unique_ptr<Chunk>> pending_;  // submitted, in order, not yet written
  std::vector<std::unique_ptr<Chunk>> free_;
  bool writing_ = false;
  bool write_failed_ = false;
  StageFailure write_failure_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;

  // Owned by whoever writes (one at a time).
  int fd_out_ = -1;
  char out_name_[workfiles::kMapStageNameBytes] = {};
  long long input_words_ = 0;
  long long total_words_ = 0;
};

bool ParallelMapper::setup_loads() {
  loads_.resize(static_cast<std::size_t>(pool_->size()) + 1);
  for (WorkerLoad &w : loads_) {
    w.counts = routing::zeroed_counts<std::uint32_t>();
    if (!w.counts) return false;
    w.local.counts = w.counts.get();
    w.local.total = load_;
  }
  return true;
}

void ParallelMapper::scan(Chunk *c, int worker) {
  WorkerLoad &w = loads_[static_cast<std::size_t>(worker)];
  // A chunk of n bytes holds at most n / 2 + 1 words: flush the 32-bit
  // counts before any of them could overflow.
  if (routing::load_local_full(w.local, c->in_len)) {
    std::lock_guard<std::mutex> lock(load_mu_);
    routing::load_flush(&w.local);
  }
  MapScanner scanner;
  map_scan_begin(&scanner, &tables_);
  MapOut out;
  out.buf = c->out.get();
  out.cap = c->out_cap;
  out.load = &w.local;
  map_scan(&scanner, c->in.get(), c->in_len, c->last_of_input, &out);
  c->out_len = out.pos;
  c->words = out.words;
}

int ParallelMapper::write_chunk(Chunk *c) {
  const ChainInput &in = (*inputs_)[static_cast<std::size_t>(c->input)];
  if (c->first_of_input) {
    input_words_ = 0;
    if (multiple_) {
      map_output_name(out_name_, sizeof out_name_, true, c->input);
      fd_out_ = map_open_output(out_name_, &write_failure_);
      if (fd_out_ < 0) return -1;
    }
  }
  if (map_write_records(fd_out_, c->out.get(), c->out_len, &write_failure_) != 0) return -1;
  input_words_ += c->words;
  if (c->last_of_input) {
    total_words_ += input_words_;
    map_banner_input(input_words_, in.name.c_str());
    if (multiple_ && workfiles::close_fd(fd_out_) != 0) {
      setFailure(&write_failure_, "[Map:verbamill_map] Error closing mapper output file %s\n",
                 out_name_);
      return -1;
    }
  }
  return 0;
}

// Writes every chunk that is next in order and ready, one writer at a time.
void ParallelMapper::write_ready() {
  std::unique_lock<std::mutex> lock(mu_);
  if (writing_) return;
  writing_ = true;
  while (!pending_.empty() && pending_.front()->done && !write_failed_) {
    Chunk *const c = pending_.front().get();
    lock.unlock();
    const int rc = write_chunk(c);
    lock.lock();
    if (rc != 0) write_failed_ = true;
    free_.push_back(std::move(pending_.front()));
    pending_.pop_front();
    --in_flight_;
    ready_.notify_all();
  }
  writing_ = false;
  ready_.notify_all();
}

void ParallelMapper::finished(Chunk *c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    c->done = true;
  }
  write_ready();
}

std::unique_ptr<Chunk> ParallelMapper::take_chunk() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [this] { return in_flight_ < max_in_flight_ || write_failed_; });
  if (write_failed_) return nullptr;
  std::unique_ptr<Chunk> c;
  if (!free_.empty()) {
    c = std::move(free_.back());
    free_.pop_back();
    c->in_len = 0;
    c->done = false;
  } else {
    c.reset(new (std::nothrow) Chunk);
  }
  if (c) ++in_flight_;
  return c;
}

void ParallelMapper::submit(std::unique_ptr<Chunk> c) {
  Chunk *const chunk = c.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(c));
  }
  pool_->submit([this, chunk](int worker) {
    scan(chunk, worker);
    finished(chunk);
  });
}

// A chunk scanned on this thread: it waits its turn to be written.
void ParallelMapper::queue_done(std::unique_ptr<Chunk> c) {
  Chunk *const chunk = c.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(c));
  }
  finished(chunk);
}

void ParallelMapper::drain() {
  pool_->wait_all();
  write_ready();
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [this] { return !writing_ && (pending_.empty() || write_failed_); });
}

// Gives f once every chunk before the failure is written, unless a write
// failed first: the failure the sequential stage would have met.
int ParallelMapper::fail_in_order(const StageFailure &f, StageFailure *out) {
  drain();
  std::lock_guard<std::mutex> lock(mu_);
  *out = write_failed_ ? write_failure_ : f;
  return -1;
}

int ParallelMapper::run(long long *records, StageFailure *result) {
  const int n = static_cast<int>(inputs_->size());
  map_banner_start(n);
  const timespec start = stage_clock();
  max_in_flight_ = static_cast<std::size_t>(pool_->size()) * kChunksPerWorker;
  StageFailure failure;
  if (!setup_loads()) {
    errno = ENOMEM;
    return setFailure(result, "[Map:verbamill_map] Out of memory for the reducer plan.\n");
  }
  if (!multiple_) {
    map_output_name(out_name_, sizeof out_name_, false, 0);
    fd_out_ = map_open_output(out_name_, result);
    if (fd_out_ < 0) return -1;
  }
  const std::size_t chunk_bytes = tuning_.map_chunk;
  const std::size_t max_chunk_bytes = std::max(tuning_.map_max_chunk, chunk_bytes);
  // The chunks the run will have in flight, their input buffers touched by
  // the workers at once: the reading thread then fills warm memory.
  {
    unsigned long long bytes = 0;
    for (const ChainInput &in : *inputs_)
      bytes += in.regular ? static_cast<unsigned long long>(in.size) : chunk_bytes;
    const std::size_t want = std::min<std::size_t>(
        max_in_flight_, static_cast<std::size_t>(bytes / chunk_bytes) + inputs_->size());
    for (std::size_t i = 0; i < want; ++i) {
      std::unique_ptr<Chunk> c(new (std::nothrow) Chunk);
      if (!c || !reserve_input(c.get(), chunk_bytes)) return out_of_memory(result);
      Chunk *const raw = c.get();
      pool_->submit([raw, chunk_bytes](int) { std::memset(raw->in.get(), 0, chunk_bytes); });
      free_.push_back(std::move(c));
    }
    pool_->wait_all();
  }
  std::size_t seq = 0;
  WorkerLoad &own_load = loads_.back();
  // Bytes read but not yet given to a chunk: they start the next one.
  std::unique_ptr<unsigned char[]> carry(new (std::nothrow) unsigned char[max_chunk_bytes]);
  if (!carry) return out_of_memory(result);
  for (int i = 0; i < n; ++i) {
    ChainInput &in = (*inputs_)[static_cast<std::size_t>(i)];
    int fd = in.fd;
    if (fd < 0) fd = workfiles::open_path(in.name.c_str(), O_RDONLY | O_CLOEXEC);
    in.fd = -1;
    if (fd < 0) {
      setFailure(&failure, "[Map:verbamill_map] Error opening mapper input file %s\n",
                 in.name.c_str());
      return fail_in_order(failure, result);
    }
    std::size_t carry_len = 0;
    bool first = true;
    bool eof = false;
    // The scanner of a stretch without split points, carried across chunks
    // that this thread scans itself, in order.
    bool sequential = false;
    MapScanner seq_scanner;
    while (!eof || carry_len > 0 || first) {
      std::unique_ptr<Chunk> owned = take_chunk();
      Chunk *const c = owned.get();
      if (c == nullptr) {
        if (!write_failed_) out_of_memory(&failure);
        return fail_in_order(failure, result);
      }
      std::size_t want = std::max(chunk_bytes, carry_len);
      if (!reserve_input(c, want)) {
        out_of_memory(&failure);
        return fail_in_order(failure, result);
      }
      std::memcpy(c->in.get(), carry.get(), carry_len);
      c->in_len = carry_len;
      carry_len = 0;
      std::size_t split = 0;
      for (;;) {
        while (!eof && c->in_len < want) {
          const long got = map_read_input(fd, in.name.c_str(), c->in.get() + c->in_len,
                                          want - c->in_len, &failure);
          if (got < 0) {
            if (fd != STDIN_FILENO) workfiles::close_fd(fd);
            return fail_in_order(failure, result);
          }
          if (got == 0) eof = true;
          c->in_len += static_cast<std::size_t>(got);
        }
        if (eof) break;
        split = map_last_split(c->in.get(), c->in_len, tables_);
        if (split > 0 || want >= max_chunk_bytes) break;
        want = std::min(max_chunk_bytes, want * 2);  // no split point yet: read on
        if (!reserve_input(c, want)) {
          out_of_memory(&failure);
          return fail_in_order(failure, result);
        }
      }
      if (!eof && split > 0) {
        carry_len = c->in_len - split;
        std::memcpy(carry.get(), c->in.get() + split, carry_len);
        c->in_len = split;
      }
      if (!reserve_output(c)) {
        out_of_memory(&failure);
        return fail_in_order(failure, result);
      }
      c->seq = seq++;
      c->input = i;
      c->first_of_input = first;
      c->last_of_input = eof && carry_len == 0;
      first = false;
      // A chunk without a split point at its end leaves its scan state to
      // the next one: such stretches are scanned here, in order.
      const bool ends_at_split = c->last_of_input || split > 0;
      if (sequential || !ends_at_split) {
        if (!sequential) {
          map_scan_begin(&seq_scanner, &tables_);
          sequential = true;
        }
        if (routing::load_local_full(own_load.local, c->in_len)) {
          std::lock_guard<std::mutex> lock(load_mu_);
          routing::load_flush(&own_load.local);
        }
        MapOut out;
        out.buf = c->out.get();
        out.cap = c->out_cap;
        out.load = &own_load.local;
        map_scan(&seq_scanner, c->in.get(), c->in_len, c->last_of_input, &out);
        c->out_len = out.pos;
        c->words = out.words;
        if (ends_at_split) sequential = false;  // the state is fresh again
        queue_done(std::move(owned));
      } else {
        submit(std::move(owned));
      }
    }
    if (fd != STDIN_FILENO) workfiles::close_fd(fd);
  }
  drain();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (write_failed_) {
      *result = write_failure_;
      return -1;
    }
  }
  if (!multiple_ && workfiles::close_fd(fd_out_) != 0) {
    return setFailure(result, "[Map:verbamill_map] Error closing mapper output file %s\n",
                      out_name_);
  }
  for (WorkerLoad &w : loads_) routing::load_flush(&w.local);
  map_banner_end(total_words_, n, stage_seconds(start, stage_clock()));
  *records = total_words_;
  return 0;
}

}  // namespace

int parallel_map(WorkerPool *pool, const ParallelTuning &tuning, std::vector<ChainInput> *inputs,
                 bool multiple, WordRule rule, routing::LoadTable *load, long long *records,
                 StageFailure *failure) {
  ParallelMapper mapper(pool, tuning, inputs, multiple, rule, load);
  return mapper.run(records, failure);
}
