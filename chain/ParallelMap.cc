// The map stage of the chain. The submitting thread reads each input in
// turn (decompressing it, with -z, when it is compressed) in chunks that
// end where the sequential scan is at a character and word boundary;
// workers scan the chunks with a fresh scanner each, into memory; the
// chunks are committed in input order: their records written at the end of
// the map file, the line of an input shown when its last chunk is written.
// The records, the map files and the banners are those of the sequential
// stage, whatever the number of workers. A combining map counts a
// chunk's words in a table and writes one counted record per distinct
// word, in the order the words first occur there; a chunk whose first
// words barely repeat writes its plain records instead, and a table that
// reaches its bound is written out and starts again. The chunks are cut by
// input position alone and each choice is made from the chunk's own bytes,
// so these records too are the same for every number of workers.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ChainParallel.h"
#include "InputReader.h"
#include "Map.h"
#include "Ordered.h"
#include "Quoting.h"
#include "StageTimer.h"
#include "WordTable.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

namespace {

constexpr std::uint64_t kPercent = 100;

struct Chunk {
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
  long long records = 0;  // records written (fewer than words when combining)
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

// Where a piece's table is written out: after the records the chunk holds.
struct TableOut {
  Chunk *chunk;
  routing::LocalLoad *load;
};

// Appends one record per distinct word of t (a word too long for its count
// gets several) in the order the words first occurred, counts their
// occurrences for the reducer plan as the plain map does, and empties t.
void write_table(void *arg, WordTable *t) {
  TableOut *const to = static_cast<TableOut *>(arg);
  Chunk *const c = to->chunk;
  for (std::size_t i = 0; i < t->used; ++i) {
    const WordEntry e = word_table_entry(*t, i);
    std::uint64_t records = 0;
    c->out_len += map_counted_records(e.word, e.len, e.count, c->out.get() + c->out_len, &records);
    c->records += static_cast<long long>(records);
    routing::load_count_n(to->load, e.hash, static_cast<std::uint32_t>(e.count));
  }
  word_table_clear(t);
}

// The hash-residue counts of the records one thread scanned, and, when
// the map combines, the table it counts a chunk's words in.
struct ThreadLoad {
  routing::ZeroedArray<std::uint32_t> counts;
  routing::LocalLoad local;
  WordTable table;
  bool table_ready = false;

  ThreadLoad() = default;
  ThreadLoad(const ThreadLoad &) = delete;
  ThreadLoad &operator=(const ThreadLoad &) = delete;
  ThreadLoad(ThreadLoad &&other) noexcept
      : counts(std::move(other.counts)),
        local(other.local),
        table(other.table),
        table_ready(other.table_ready) {
    other.table_ready = false;
  }
  ThreadLoad &operator=(ThreadLoad &&) = delete;
  ~ThreadLoad() {
    if (table_ready) word_table_free(&table);
  }
};

class MapDriver {
 public:
  MapDriver(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
            std::vector<ChainInput> *inputs, const MapSettings &settings, routing::LoadTable *load,
            MapReport *report)
      : pool_(pool),
        tuning_(tuning),
        wd_(wd),
        inputs_(inputs),
        multiple_(settings.multiple),
        decompress_(settings.decompress),
        combine_(settings.combine),
        load_(load),
        report_(report) {
    build_scan_tables(&tables_, settings.rule);
    rules_ = count_rules(tables_);
    // A combining map's pieces are larger: fewer of a word's counted
    // records, the same for every number of workers.
    if (combine_) tuning_.map_chunk = tuning_.combine_chunk;
  }

  // A map file begun and not finished (the stage failed) is removed.
  ~MapDriver() {
    if (out_.fd >= 0) workfiles::abandon_work_file(wd_, out_name_, &out_);
  }
  MapDriver(const MapDriver &) = delete;
  MapDriver &operator=(const MapDriver &) = delete;

  int run(long long *records, StageFailure *failure);

 private:
  using ChunkPtr = std::shared_ptr<Chunk>;

  bool setup_loads();
  // Has the chunks the run will have in flight, their input buffers touched
  // by the workers at once, so that the reading thread then fills warm
  // memory. Returns 0, or -1 with *failure set (no memory).
  int warm_chunks(StageFailure *failure);
  ChunkPtr take_chunk();
  int scan(Chunk *c, ThreadLoad *load, MapScanner *scanner);
  int count_chunk(Chunk *c, ThreadLoad *load, MapScanner *scanner);
  int commit(const Chunk &c, StageFailure *failure);
  int map_input(int i, OrderedTasks *tasks, unsigned char *carry, MapScanner *seq_scanner);

  WorkerPool *pool_;
  ParallelTuning tuning_;
  workfiles::WorkDir wd_;
  std::vector<ChainInput> *inputs_;
  bool multiple_;
  bool decompress_;
  bool combine_;
  InputReader reader_;  // the input being read, on the submitting thread
  routing::LoadTable *load_;
  MapReport *report_;
  ScanTables tables_;
  CountRules rules_;
  std::vector<ThreadLoad> loads_;  // one per worker, and one for the reading thread
  std::mutex load_mu_;             // guards the flushes into *load_

  std::mutex chunks_mu_;
  std::vector<std::unique_ptr<Chunk>> free_;  // chunks to reuse, their memory kept

  // Owned by the commits (one at a time, in order).
  workfiles::WorkFileOut out_;
  char out_name_[workfiles::kMapStageNameBytes] = {};
  long long input_words_ = 0;
  long long total_words_ = 0;
  long long total_records_ = 0;
};

bool MapDriver::setup_loads() {
  loads_.resize(static_cast<std::size_t>(pool_->size()) + 1);
  for (ThreadLoad &w : loads_) {
    w.counts = routing::zeroed_counts<std::uint32_t>();
    if (!w.counts) return false;
    w.local.counts = w.counts.get();
    w.local.total = load_;
    if (combine_) {
      if (word_table_init(&w.table) != 0) return false;
      w.table_ready = true;
    }
  }
  return true;
}

MapDriver::ChunkPtr MapDriver::take_chunk() {
  std::unique_ptr<Chunk> c;
  {
    std::lock_guard<std::mutex> lock(chunks_mu_);
    if (!free_.empty()) {
      c = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!c) c.reset(new (std::nothrow) Chunk);
  if (!c) return nullptr;
  c->in_len = 0;
  c->out_len = 0;
  c->words = 0;
  c->records = 0;
  // Back to the free list once the last task holding it lets go.
  return ChunkPtr(c.release(), [this](Chunk *done) {
    std::lock_guard<std::mutex> lock(chunks_mu_);
    free_.emplace_back(done);
  });
}

int MapDriver::scan(Chunk *c, ThreadLoad *load, MapScanner *scanner) {
  // A chunk of n bytes holds at most n / 2 + 1 words: flush the 32-bit
  // counts before any of them could overflow.
  if (routing::load_local_full(load->local, c->in_len)) {
    std::lock_guard<std::mutex> lock(load_mu_);
    routing::load_flush(&load->local);
  }
  if (combine_) return count_chunk(c, load, scanner);
  MapOut out;
  out.buf = c->out.get();
  out.cap = c->out_cap;
  out.load = &load->local;
  map_scan(scanner, c->in.get(), c->in_len, c->last_of_input, &out);
  c->out_len = out.pos;
  c->words = out.words;
  c->records = out.words;
  return 0;
}

// The piece's first bytes are scanned as the plain map scans them, into
// the chunk's records, and their words counted in the thread's table from
// those records. When they hold more distinct words than the share the
// tuning allows, the piece is written plain: the scan goes on into plain
// records after them. Otherwise the piece is counted: its records give way
// to one record per distinct word (of the words that end in the piece) in
// the order the words first occur, the table written out and started again
// whenever it reaches its bound. Either way every occurrence is counted
// for the reducer plan. Returns 0, or -1 when the table ran out of memory.
int MapDriver::count_chunk(Chunk *c, ThreadLoad *load, MapScanner *scanner) {
  WordTable *const table = &load->table;
  const unsigned char *const data = c->in.get();
  const std::size_t sample = std::min(c->in_len, tuning_.combine_sample);
  MapOut out;
  out.buf = c->out.get();
  out.cap = c->out_cap;
  map_scan(scanner, data, sample, sample == c->in_len && c->last_of_input, &out);
  if (word_table_add_records(table, out.buf, out.pos) != 0) {
    word_table_clear(table);
    return -1;
  }
  const auto words = static_cast<std::uint64_t>(out.words);
  const auto skip = static_cast<std::uint64_t>(std::max(tuning_.combine_skip_percent, 0));
  if (words > 0 && table->used * kPercent > words * skip) {
    for (std::size_t i = 0; i < table->used; ++i) {
      const WordEntry e = word_table_entry(*table, i);
      routing::load_count_n(&load->local, e.hash, static_cast<std::uint32_t>(e.count));
    }
    word_table_clear(table);
    out.load = &load->local;
    map_scan(scanner, data + sample, c->in_len - sample, c->last_of_input, &out);
    c->out_len = out.pos;
    c->words = out.words;
    c->records = out.words;
    return 0;
  }
  TableOut to{c, &load->local};
  const TableBound bound{std::max<std::size_t>(tuning_.combine_table_words, 1), write_table, &to};
  std::uint64_t rest = 0;
  const int rc = count_scan(scanner, rules_, data + sample, c->in_len - sample, c->last_of_input,
                            table, &rest, &bound);
  if (rc == 0) {
    write_table(&to, table);
  } else {
    word_table_clear(table);
  }
  c->words = static_cast<long long>(words + rest);
  return rc;
}

int MapDriver::commit(const Chunk &c, StageFailure *failure) {
  const ChainInput &in = (*inputs_)[static_cast<std::size_t>(c.input)];
  if (c.first_of_input) {
    input_words_ = 0;
    if (multiple_) {
      map_output_name(out_name_, sizeof out_name_, true, c.input);
      if (map_begin_output(wd_, out_name_, &out_, failure) != 0) return -1;
    }
  }
  if (map_write_records(out_.fd, c.out.get(), c.out_len, failure) != 0) return -1;
  input_words_ += c.words;
  total_records_ += c.records;
  if (c.last_of_input) {
    total_words_ += input_words_;
    map_banner_input(input_words_, shell_quoted(in.name, Quoting::kWhenNeeded).c_str());
    if (multiple_ && map_finish_output(wd_, out_name_, &out_, failure) != 0) return -1;
  }
  return 0;
}

// Reads input i in chunks and submits them. Returns 0, or -1 once the
// tasks hold a failure (a failed open or read is recorded there, in order).
int MapDriver::map_input(int i, OrderedTasks *tasks, unsigned char *carry,
                         MapScanner *seq_scanner) {
  ChainInput &in = (*inputs_)[static_cast<std::size_t>(i)];
  const std::size_t chunk_bytes = tuning_.map_chunk;
  const std::size_t max_chunk_bytes = std::max(tuning_.map_max_chunk, chunk_bytes);
  StageFailure failure;
  if (reader_.open(&in, decompress_, &failure) != 0) {
    reader_.close();
    tasks->fail(failure);
    return -1;
  }
  const auto close_input = [this] { reader_.close(); };
  std::size_t carry_len = 0;
  bool first = true;
  bool eof = false;
  // A stretch without split points is scanned here, in order, its scanner
  // carried from chunk to chunk.
  bool sequential = false;
  while (!eof || carry_len > 0 || first) {
    ChunkPtr c = take_chunk();
    std::size_t want = std::max(chunk_bytes, carry_len);
    if (!c || !reserve_input(c.get(), want)) {
      out_of_memory(&failure);
      tasks->fail(failure);
      close_input();
      return -1;
    }
    std::memcpy(c->in.get(), carry, carry_len);
    c->in_len = carry_len;
    carry_len = 0;
    std::size_t split = 0;
    for (;;) {
      while (!eof && c->in_len < want) {
        const long got = reader_.read(c->in.get() + c->in_len, want - c->in_len, &failure);
        if (got < 0) {
          tasks->fail(failure);
          close_input();
          return -1;
        }
        if (got == 0) eof = true;
        c->in_len += static_cast<std::size_t>(got);
      }
      if (eof) break;
      split = map_last_split(c->in.get(), c->in_len, tables_);
      if (split > 0 || want >= max_chunk_bytes) break;
      want = std::min(max_chunk_bytes, want * 2);  // no split point yet: read on
      if (!reserve_input(c.get(), want)) {
        out_of_memory(&failure);
        tasks->fail(failure);
        close_input();
        return -1;
      }
    }
    if (!eof && split > 0) {
      carry_len = c->in_len - split;
      std::memcpy(carry, c->in.get() + split, carry_len);
      c->in_len = split;
    }
    if (!reserve_output(c.get())) {
      out_of_memory(&failure);
      tasks->fail(failure);
      close_input();
      return -1;
    }
    c->input = i;
    c->first_of_input = first;
    c->last_of_input = eof && carry_len == 0;
    first = false;
    const auto commit = [this, c](StageFailure *f) { return this->commit(*c, f); };
    const bool ends_at_split = c->last_of_input || split > 0;
    bool submitted = false;
    if (sequential || !ends_at_split) {
      // Its scan state goes on into the next chunk: scanned here, in order.
      if (!sequential) {
        map_scan_begin(seq_scanner, &tables_);
        sequential = true;
      }
      if (scan(c.get(), &loads_.back(), seq_scanner) != 0) {
        out_of_memory(&failure);
        tasks->fail(failure);
        close_input();
        return -1;
      }
      if (ends_at_split) sequential = false;  // the state is fresh again
      submitted = tasks->submit(nullptr, commit);
    } else {
      submitted = tasks->submit(
          [this, c](int worker, StageFailure *f) {
            MapScanner scanner;
            map_scan_begin(&scanner, &tables_);
            if (scan(c.get(), &loads_[static_cast<std::size_t>(worker)], &scanner) == 0) return 0;
            return out_of_memory(f);
          },
          commit);
    }
    if (!submitted) {
      close_input();
      return -1;
    }
  }
  const std::uint64_t bytes = reader_.file_bytes();
  close_input();
  // A regular file that ended before the size it had when it was checked,
  // or went on past it, was changing while it was read (when its size
  // tells its bytes at all: not a file of /proc or /sys).
  if (in.size_known && bytes != static_cast<std::uint64_t>(in.size) && report_ != nullptr) {
    report_->changed.push_back(in.name);
  }
  return 0;
}

int MapDriver::warm_chunks(StageFailure *failure) {
  const std::size_t chunk_bytes = tuning_.map_chunk;
  unsigned long long bytes = 0;
  for (const ChainInput &in : *inputs_) {
    bytes += in.regular ? static_cast<unsigned long long>(in.size) : chunk_bytes;
  }
  const std::size_t want =
      std::min<std::size_t>(static_cast<std::size_t>(pool_->size()) * kTasksPerWorker + 1,
                            static_cast<std::size_t>(bytes / chunk_bytes) + inputs_->size());
  // Every chunk is had before any worker touches one: a chunk is never let
  // go while a worker may still be writing into it.
  std::vector<std::unique_ptr<Chunk>> warm;
  warm.reserve(want);
  for (std::size_t i = 0; i < want; ++i) {
    std::unique_ptr<Chunk> c(new (std::nothrow) Chunk);
    if (!c || !reserve_input(c.get(), chunk_bytes)) return out_of_memory(failure);
    warm.push_back(std::move(c));
  }
  free_.reserve(free_.size() + warm.size());
  {
    // Waits for the workers however this block is left.
    struct WaitAll {
      WorkerPool *pool;
      ~WaitAll() { pool->wait_all(); }
    } const wait{pool_};
    for (const std::unique_ptr<Chunk> &c : warm) {
      Chunk *const raw = c.get();
      pool_->submit([raw, chunk_bytes](int) { std::memset(raw->in.get(), 0, chunk_bytes); });
    }
  }
  for (auto &c : warm) free_.push_back(std::move(c));
  return 0;
}

int MapDriver::run(long long *records, StageFailure *result) {
  const int n = static_cast<int>(inputs_->size());
  map_banner_start(n);
  const timespec start = stage_clock();
  if (!setup_loads()) {
    errno = ENOMEM;
    return setFailure(result, "[Map:verbamill_map] Out of memory for the reducer plan.\n");
  }
  if (!multiple_) {
    map_output_name(out_name_, sizeof out_name_, false, 0);
    if (map_begin_output(wd_, out_name_, &out_, result) != 0) return -1;
  }
  const std::size_t chunk_bytes = tuning_.map_chunk;
  const std::size_t max_chunk_bytes = std::max(tuning_.map_max_chunk, chunk_bytes);
  if (pool_->threads() > 0 && warm_chunks(result) != 0) return -1;
  // Bytes read but not yet given to a chunk: they start the next one.
  std::unique_ptr<unsigned char[]> carry(new (std::nothrow) unsigned char[max_chunk_bytes]);
  if (!carry) return out_of_memory(result);
  MapScanner seq_scanner;
  int rc = 0;
  {
    OrderedTasks tasks(pool_, OrderedTasks::CommitOn::kAnyThread);
    for (int i = 0; i < n; ++i) {
      if (map_input(i, &tasks, carry.get(), &seq_scanner) != 0) break;
    }
    rc = tasks.finish(result);
  }
  if (rc != 0) return -1;
  if (!multiple_ && map_finish_output(wd_, out_name_, &out_, result) != 0) return -1;
  for (ThreadLoad &w : loads_) routing::load_flush(&w.local);
  map_banner_end(total_words_, n, stage_seconds(start, stage_clock()));
  *records = total_words_;
  if (report_ != nullptr) report_->records = total_records_;
  return 0;
}

}  // namespace

int parallel_map(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                 std::vector<ChainInput> *inputs, const MapSettings &settings,
                 routing::LoadTable *load, long long *records, MapReport *report,
                 StageFailure *failure) {
  try {
    MapDriver driver(pool, tuning, wd, inputs, settings, load, report);
    return driver.run(records, failure);
  } catch (const std::bad_alloc &) {
    // Its tasks have ended (their owners wait for them as they go).
    errno = ENOMEM;
    return setFailure(failure, "[Map:verbamill_map] Out of memory.\n");
  }
}
