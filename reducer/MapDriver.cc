// The map driver. Each input is cut into pieces by position
// alone: piece k is nominally the bytes [k*S, (k+1)*S) (S: the tuning's
// piece size), each boundary moved to the first split point at or after
// it (map_split_point), or to the input's end when that comes first. A
// boundary that finds neither within its reach (the largest piece less S)
// stays where it is: the scan goes on across it in order, the piece after
// it scanned, as it is committed, from the state the piece before left.
//
// A regular file whose size tells its bytes (MapSource::positional) is read
// by the workers: each reads its own piece with pread, finding the piece's
// boundaries from the bytes around them. Any other input (standard input, a
// pipe, a device, a file of /proc, a compressed one read decoded) is read
// in sequence by the submitting thread, which cuts it by the same rule as
// it reads. Workers scan the pieces that start at a split point with a
// fresh scanner each, into memory; the pieces are committed in input
// order: their records written at the end of the map file, the line of an
// input shown when its last piece is written. On a pool without threads
// every piece is read, scanned and committed on the calling thread, one
// after the other. A plain map's records are those of one scan of each
// whole input (map_process_file's), and the map files and the banners the
// same, whatever the number of workers and however an input is read.
//
// A combining map counts a piece's words in a table and writes one counted
// record per distinct word, in the order the words first occur there; a
// piece whose first words barely repeat writes its plain records instead,
// and a table that reaches its bound is written out and starts again. The
// pieces are cut by input position alone and each choice is made from the
// piece's own bytes, so these records too are the same for every number of
// workers.
//
// What a run sets up grows with the input, not with the threads: a
// worker's state (its counts for the reducer plan, its table, the buffer it
// reads into) is made when it takes its first piece, and every buffer is
// as large as its pieces need.

#include "MapDriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "FileIo.h"
#include "Map.h"
#include "Ordered.h"
#include "StageProgress.h"
#include "StageTimer.h"
#include "WordTable.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

namespace {

constexpr std::uint64_t kPercent = 100;

// Bytes read past a nominal boundary at first, to find the split point
// after it (nearly always a few bytes on); twice as many each time the
// search needs more.
constexpr std::size_t kCutReadAhead = std::size_t{4} << 10;

// Bytes before a position that map_split_point may look at, under every
// word rule.
constexpr std::uint64_t kLookBehind = kMaxCharBytes;

// The end of an input read in sequence, until its reading has met it.
constexpr std::uint64_t kUnknownEnd = UINT64_MAX;

// Bytes of a combining piece for each distinct word its table is made for
// at first: a piece of 2 MiB of the Bible holds one distinct word in 235
// bytes (8,900), of gen_text's Latin-1 text one in 75 (27,800); a small
// input's table stays at its least.
constexpr std::size_t kPieceBytesPerWord = 128;

// Bytes a counted record takes beyond its word: a space, at most 20 digits
// and a newline.
constexpr std::size_t kCountedRecordExtra =
    1 + std::numeric_limits<std::uint64_t>::digits10 + 1 + 1;

// The size of a huge page of the system's memory: a window of this size
// or more is mapped at such a boundary and marked for huge pages, so that
// its first touch costs a fault per 2 MiB instead of one per page (a
// worker's window is new memory the first time it reads a piece).
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Gives back a window's memory: mapped when bytes is not 0, else from new[].
struct WindowFree {
  std::size_t bytes = 0;
  void operator()(unsigned char *p) const {
    if (bytes != 0) {
      munmap(p, bytes);
    } else {
      delete[] p;
    }
  }
};
using WindowBuffer = std::unique_ptr<unsigned char[], WindowFree>;

// Memory for n bytes of a window, or null.
WindowBuffer window_memory(std::size_t n) {
  if (n < kHugePageBytes) return WindowBuffer(new (std::nothrow) unsigned char[n]);
  // Whole pages: those past the last huge page boundary are small ones.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = (n + page - 1) / page * page;
  // Mapped a huge page larger, then cut to start at a huge page boundary.
  const std::size_t mapped = bytes + kHugePageBytes;
  void *const m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return WindowBuffer();
  const auto at = reinterpret_cast<std::uintptr_t>(m);
  const std::size_t head = (kHugePageBytes - at % kHugePageBytes) % kHugePageBytes;
  auto *const p = static_cast<unsigned char *>(m) + head;
  if (head > 0) munmap(m, head);
  munmap(p + bytes, kHugePageBytes - head);
  // Advice only: without huge pages the window works the same.
  madvise(p, bytes, MADV_HUGEPAGE);
  return WindowBuffer(p, WindowFree{bytes});
}

// Bytes of one input from position base on: buf[0 .. len).
struct Window {
  WindowBuffer buf;
  std::size_t cap = 0;
  std::uint64_t base = 0;
  std::size_t len = 0;

  std::uint64_t end() const { return base + len; }
  // REQUIRES: base <= pos <= end().
  const unsigned char *at(std::uint64_t pos) const {
    return buf.get() + static_cast<std::size_t>(pos - base);
  }
};

// Empties w, its next bytes those from position base.
void window_start(Window *w, std::uint64_t base) {
  w->base = base;
  w->len = 0;
}

// Makes room for n bytes in w, keeping those it holds. A window grows by
// half again at least, so that pieces a few bytes larger each time do not
// make it anew each time.
bool window_reserve(Window *w, std::size_t n) {
  if (n <= w->cap) return true;
  std::size_t cap = std::max(n, w->cap + w->cap / 2);
  WindowBuffer buf = window_memory(cap);
  if (!buf) return false;
  if (buf.get_deleter().bytes != 0) cap = buf.get_deleter().bytes;
  if (w->len > 0) std::memcpy(buf.get(), w->buf.get(), w->len);
  w->buf = std::move(buf);
  w->cap = cap;
  return true;
}

// Where a search for a piece's boundary stands.
enum class CutSearch {
  kFound,  // the boundary
  kMore,   // the window ends before the next position to look at
  kNone,   // no boundary within reach
};

// Looks for a boundary from *at on, up to limit: the first position that
// is a split point, or the input's end (input_end; kUnknownEnd while not
// known). Returns kFound with the boundary in *at, kMore with *at the first
// position whose bytes the window does not hold yet, or kNone.
// REQUIRES: w starts at the input's start, or kLookBehind bytes or more
// before *at.
CutSearch search_cut(const Window &w, std::uint64_t *at, std::uint64_t limit,
                     std::uint64_t input_end, const ScanTables &t) {
  for (std::uint64_t p = *at; p <= limit; ++p) {
    if (p > w.end()) {
      *at = p;
      return CutSearch::kMore;
    }
    if (p == input_end || map_split_point(w.buf.get(), static_cast<std::size_t>(p - w.base), t)) {
      *at = p;
      return CutSearch::kFound;
    }
  }
  return CutSearch::kNone;
}

struct Chunk {
  int input = 0;
  bool first_of_input = false;  // its commit begins the input (and, with -m, its map file)
  bool closes_input = false;    // its commit ends the input: its line, its map file
  bool last_of_input = false;   // its bytes end the input: the scan's last
  bool skip = false;            // no bytes of its own: a piece before took them
  // It starts at a split point (or at the input's start) and its work
  // scans it with a fresh scanner; otherwise its commit scans it, from the
  // state the piece before left.
  bool fresh = true;
  bool carries = false;               // it ends where a boundary found no split point
  bool changed = false;               // its reading found the input changed in size
  MapScanner state;                   // fresh and carries: the scan's state after its bytes
  Window own;                         // its bytes, when it holds them itself
  const unsigned char *in = nullptr;  // the bytes it scans
  std::size_t in_len = 0;
  std::unique_ptr<char[]> out;
  std::size_t out_cap = 0;
  std::size_t out_len = 0;
  long long words = 0;
  long long records = 0;  // records written (fewer than words when combining)
};

// Makes room for n bytes of records, keeping the first keep bytes of those
// the chunk holds. Grows by an eighth more than asked at least, so that a
// piece a few bytes larger than the one before does not make it anew.
bool reserve_output(Chunk *c, std::size_t n, std::size_t keep) {
  if (n <= c->out_cap) return true;
  const std::size_t cap = std::max(n + n / 8, c->out_cap * 2);
  std::unique_ptr<char[]> out(new (std::nothrow) char[cap]);
  if (!out) return false;
  if (keep > 0) std::memcpy(out.get(), c->out.get(), keep);
  c->out = std::move(out);
  c->out_cap = cap;
  return true;
}

int out_of_memory(StageFailure *f) {
  errno = ENOMEM;
  return setFailure(f, "[Map:verbamill_map] Out of memory for the input chunks.\n");
}

int out_of_memory_for_plan(StageFailure *f) {
  errno = ENOMEM;
  return setFailure(f, "[Map:verbamill_map] Out of memory for the reducer plan.\n");
}

// Bytes the counted records of a word of len bytes found count times take
// at most (map_counted_records).
std::size_t counted_bytes(std::size_t len, std::uint64_t count) {
  const std::uint64_t most = counted_record_most(len);
  if (most == 0) return static_cast<std::size_t>(count) * (len + workfiles::kMapRecordSuffixLen);
  return static_cast<std::size_t>((count + most - 1) / most) * (len + kCountedRecordExtra);
}

// Where a piece's table is written out: after the records the chunk holds.
struct TableOut {
  Chunk *chunk;
  routing::LocalLoad *load;
  bool failed = false;  // no memory for the records
};

// Appends one record per distinct word of t (a word too long for its count
// gets several) in the order the words first occurred, counts their
// occurrences for the reducer plan (when there is one) as the plain map
// does, and empties t.
void write_table(void *arg, WordTable *t) {
  TableOut *const to = static_cast<TableOut *>(arg);
  Chunk *const c = to->chunk;
  for (std::size_t i = 0; i < t->used; ++i) {
    const WordEntry e = word_table_entry(*t, i);
    // A buffer too small for the records (a chunk's first table, usually)
    // grows once, to what the rest of the table's records take.
    if (c->out_len + counted_bytes(e.len, e.count) > c->out_cap) {
      std::size_t need = c->out_len;
      for (std::size_t k = i; k < t->used; ++k) {
        const WordEntry rest = word_table_entry(*t, k);
        need += counted_bytes(rest.len, rest.count);
      }
      if (!reserve_output(c, need, c->out_len)) {
        to->failed = true;
        break;
      }
    }
    std::uint64_t records = 0;
    c->out_len += map_counted_records(e.word, e.len, e.count, c->out.get() + c->out_len, &records);
    c->records += static_cast<long long>(records);
    if (to->load != nullptr) {
      routing::load_count_n(to->load, e.hash, static_cast<std::uint32_t>(e.count));
    }
  }
  word_table_clear(t);
}

// What one thread scans with: the hash-residue counts of the records it
// scanned (when the run counts them for a reducer plan), when the map
// combines the table it counts a piece's words in, and the window it reads
// its pieces into.
struct ThreadLoad {
  routing::ZeroedArray<std::uint32_t> counts;
  routing::LocalLoad local;
  routing::LocalLoad *plan = nullptr;  // &local, or nullptr: no plan counted
  WordTable table;
  bool table_ready = false;
  Window window;

  ThreadLoad() = default;
  ThreadLoad(const ThreadLoad &) = delete;
  ThreadLoad &operator=(const ThreadLoad &) = delete;
  ~ThreadLoad() {
    if (table_ready) word_table_free(&table);
  }
};

// Inputs held open at once, at most limit of them: the descriptor limit
// leaves room for those beside what the run holds open.
class OpenInputs {
 public:
  explicit OpenInputs(long limit) : limit_(std::max(limit, 1L)) {}

  // Waits until another input may be opened, and counts it.
  void take() {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [this] { return open_ < limit_; });
    ++open_;
  }

  // An input taken is closed.
  void give_back() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  long open_ = 0;
  const long limit_;
};

// A regular input read by position, shared by the tasks of its pieces:
// closed once the last of them lets go.
struct PieceFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::string quoted;       // the name as the stage's messages show it
  std::uint64_t shown = 0;  // bytes the progress display had before the pieces
  OpenInputs *open = nullptr;

  PieceFile() = default;
  PieceFile(const PieceFile &) = delete;
  PieceFile &operator=(const PieceFile &) = delete;
  ~PieceFile() {
    if (fd >= 0) workfiles::close_fd(fd);
    if (open != nullptr) open->give_back();
  }
};

// Reads the bytes of file up to position to into w. Returns 1; 0 when the
// file ends before (it is shorter than it was when checked); -1 with *f
// set (a failed read, or no memory).
int fill_window(const PieceFile &file, Window *w, std::uint64_t to, StageFailure *f) {
  if (to <= w->end()) return 1;
  if (!window_reserve(w, static_cast<std::size_t>(to - w->base))) return out_of_memory(f);
  while (w->end() < to) {
    const ssize_t got = workfiles::pread_some(file.fd, w->buf.get() + w->len,
                                              static_cast<std::size_t>(to - w->end()),
                                              static_cast<off_t>(w->end()));
    if (got < 0) {
      return setFailure(f, "[Map:map_process_file] Error reading mapper input file %s\n",
                        file.quoted.c_str());
    }
    if (got == 0) return 0;
    w->len += static_cast<std::size_t>(got);
  }
  return 1;
}

class MapDriver {
 public:
  MapDriver(WorkerPool *pool, const MapTuning &tuning, const workfiles::WorkDir &wd,
            MapSource *source, const MapSettings &settings, long open_limit,
            routing::LoadTable *load, MapReport *report)
      : pool_(pool),
        tuning_(tuning),
        wd_(wd),
        source_(source),
        multiple_(settings.multiple),
        decompress_(settings.decompress),
        combine_(settings.combine),
        write_block_(settings.write_block),
        load_(load),
        report_(report),
        open_inputs_(open_limit > 0 ? std::min(open_limit, tasks_in_flight(*pool))
                                    : tasks_in_flight(*pool)) {
    tables_status_ = build_scan_tables(&tables_, settings.rule);
    rules_ = count_rules(tables_);
    // A combining map's pieces are larger: fewer of a word's counted
    // records, the same for every number of workers.
    piece_ = std::max<std::size_t>(combine_ ? tuning_.combine_chunk : tuning_.map_chunk, 1);
    const std::size_t largest = std::max(tuning_.map_max_chunk, piece_);
    reach_ = largest - piece_;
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

  // Inputs whose pieces may be in flight at once: one more than the tasks.
  static long tasks_in_flight(const WorkerPool &pool) {
    return static_cast<long>(pool.size()) * kTasksPerWorker + 1;
  }

  // The state of thread slot (a worker's number, or kCommitSlot), made when
  // it is first needed; nullptr when there is no memory for it.
  ThreadLoad *load_of(std::size_t slot);
  std::size_t commit_slot() const { return loads_.size() - 1; }

  ChunkPtr take_chunk();
  int scan(Chunk *c, ThreadLoad *load, MapScanner *scanner);
  int count_chunk(Chunk *c, ThreadLoad *load, MapScanner *scanner);
  // The work of a chunk that starts at a split point: its scan with a
  // fresh scanner on worker.
  int scan_fresh(Chunk *c, int worker, StageFailure *f);
  int commit(Chunk *c, StageFailure *failure);
  // Writes n bytes of whole records at the end of the map file, through
  // the block when there is one. Returns 0, or -1 with *failure set.
  int write_records(const char *p, std::size_t n, StageFailure *failure);
  int flush_block(StageFailure *failure);

  // Finds the boundary of nominal position at of file, reading on into w as
  // the search needs: *cut receives it and *found true, or, none being
  // within reach, at itself and *found false. Returns 1, 0 when the file
  // ended early, or -1 with *f set.
  int cut_at(const PieceFile &file, Window *w, std::uint64_t at, std::uint64_t *cut, bool *found,
             StageFailure *f);
  // Reads piece k of file into the window of worker and scans it, or, when
  // it does not start at a split point, into the chunk for its commit to
  // scan. Returns 0, or -1 with *f set.
  int read_piece(const PieceFile &file, std::uint64_t k, Chunk *c, int worker, StageFailure *f);

  // Reads the stream being read into c's own window until it holds the
  // bytes up to position to, or the input ends (*eof). Returns 0, or -1
  // with *f set.
  int read_stream(Chunk *c, std::uint64_t to, bool *eof, StageFailure *f);

  // An input opened, or the failure of its opening.
  struct Opened {
    bool ready = false;  // open_input has opened it (or failed to)
    int rc = 0;
    StageFailure failure;
    bool positional = false;  // read by position: its size and the bytes shown
    std::uint64_t size = 0;
    std::uint64_t shown = 0;
  };
  // Opens input i, counting it among those open, into *o.
  void open_input(int i, Opened *o);
  // Reads input i (opened already when ahead_ holds it) and submits its
  // pieces. Returns 0, or -1 once the tasks hold a failure (a failed open
  // or read is recorded there, in order).
  int map_input(int i, OrderedTasks *tasks);
  int map_by_position(int i, const std::shared_ptr<PieceFile> &file, OrderedTasks *tasks);
  int map_stream(int i, OrderedTasks *tasks);
  bool submit(OrderedTasks *tasks, const ChunkPtr &c, OrderedTasks::Work work);

  WorkerPool *pool_;
  MapTuning tuning_;
  workfiles::WorkDir wd_;
  MapSource *source_;  // the inputs, read in sequence on the submitting thread
  bool multiple_;
  bool decompress_;
  bool combine_;
  std::size_t write_block_;
  std::size_t piece_ = 1;  // the nominal size of a piece
  std::size_t reach_ = 0;  // how far a boundary looks for a split point
  routing::LoadTable *load_;
  MapReport *report_;
  ScanTables tables_{};
  Status tables_status_;  // build_scan_tables: the stage does not run without its tables
  CountRules rules_;
  // One per worker, and one for the scans of the commits, each made when
  // first needed; a slot is only ever used by one thread at a time.
  std::vector<std::unique_ptr<ThreadLoad>> loads_;
  std::mutex load_mu_;  // guards the flushes into *load_
  OpenInputs open_inputs_;
  Opened ahead_;  // the input opened before the tasks were set up

  std::mutex chunks_mu_;
  std::vector<std::unique_ptr<Chunk>> free_;  // chunks to reuse, their memory kept

  // Owned by the commits (one at a time, in order).
  workfiles::WorkFileOut out_;
  char out_name_[workfiles::kMapStageNameBytes] = {};
  long long input_words_ = 0;
  long long total_words_ = 0;
  long long total_records_ = 0;
  bool input_changed_ = false;
  std::unique_ptr<char[]> block_;  // with a write block: the records gathered
  std::size_t block_cap_ = 0;
  std::size_t block_len_ = 0;
  MapScanner carry_;          // the scan going on across a boundary without a split point
  bool carry_valid_ = false;  // carry_ holds the state the last piece committed left
};

ThreadLoad *MapDriver::load_of(std::size_t slot) {
  std::unique_ptr<ThreadLoad> &l = loads_[slot];
  if (l) return l.get();
  std::unique_ptr<ThreadLoad> made(new (std::nothrow) ThreadLoad);
  if (!made) return nullptr;
  if (load_ != nullptr) {
    made->counts = routing::zeroed_counts<std::uint32_t>();
    if (!made->counts) return nullptr;
    made->local.counts = made->counts.get();
    made->local.total = load_;
    made->plan = &made->local;
  }
  l = std::move(made);
  return l.get();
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
  c->first_of_input = false;
  c->closes_input = false;
  c->last_of_input = false;
  c->skip = false;
  c->fresh = true;
  c->carries = false;
  c->changed = false;
  window_start(&c->own, 0);
  c->in = nullptr;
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
  if (load->plan != nullptr && routing::load_local_full(load->local, c->in_len)) {
    std::lock_guard<std::mutex> lock(load_mu_);
    routing::load_flush(load->plan);
  }
  if (combine_) return count_chunk(c, load, scanner);
  if (!reserve_output(c, map_chunk_output_bytes(c->in_len), 0)) return -1;
  MapOut out;
  out.buf = c->out.get();
  out.cap = c->out_cap;
  out.load = load->plan;
  map_scan(scanner, c->in, c->in_len, c->last_of_input, &out);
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
// for the reducer plan. Returns 0, or -1 when the table or the records ran
// out of memory.
int MapDriver::count_chunk(Chunk *c, ThreadLoad *load, MapScanner *scanner) {
  WordTable *const table = &load->table;
  if (!load->table_ready) {
    // Made with the thread's first piece, for the words a piece of its size
    // holds: a table that grew as they came would make its slots anew each
    // time it doubled.
    if (word_table_init_for(table, c->in_len / kPieceBytesPerWord) != 0) return -1;
    load->table_ready = true;
  }
  const unsigned char *const data = c->in;
  const std::size_t sample = std::min(c->in_len, tuning_.combine_sample);
  if (!reserve_output(c, map_chunk_output_bytes(sample), 0)) return -1;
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
    for (std::size_t i = 0; i < table->used && load->plan != nullptr; ++i) {
      const WordEntry e = word_table_entry(*table, i);
      routing::load_count_n(load->plan, e.hash, static_cast<std::uint32_t>(e.count));
    }
    word_table_clear(table);
    if (!reserve_output(c, map_chunk_output_bytes(c->in_len), out.pos)) return -1;
    out.buf = c->out.get();
    out.cap = c->out_cap;
    out.load = load->plan;
    map_scan(scanner, data + sample, c->in_len - sample, c->last_of_input, &out);
    c->out_len = out.pos;
    c->words = out.words;
    c->records = out.words;
    return 0;
  }
  TableOut to{c, load->plan};
  const TableBound bound{std::max<std::size_t>(tuning_.combine_table_words, 1), write_table, &to};
  std::uint64_t rest = 0;
  int rc = count_scan(scanner, rules_, data + sample, c->in_len - sample, c->last_of_input, table,
                      &rest, &bound);
  if (rc == 0) {
    write_table(&to, table);
  } else {
    word_table_clear(table);
  }
  if (to.failed) rc = -1;
  c->words = static_cast<long long>(words + rest);
  return rc;
}

int MapDriver::scan_fresh(Chunk *c, int worker, StageFailure *f) {
  ThreadLoad *const load = load_of(static_cast<std::size_t>(worker));
  if (load == nullptr) return out_of_memory_for_plan(f);
  MapScanner scanner;
  map_scan_begin(&scanner, &tables_);
  if (scan(c, load, &scanner) != 0) return out_of_memory(f);
  if (c->carries) c->state = scanner;
  return 0;
}

int MapDriver::commit(Chunk *c, StageFailure *failure) {
  if (c->first_of_input) {
    input_words_ = 0;
    input_changed_ = false;
    carry_valid_ = false;
    if (multiple_) {
      map_output_name(out_name_, sizeof out_name_, true, c->input);
      if (map_begin_output(wd_, out_name_, &out_, failure) != 0) return -1;
    }
  }
  input_changed_ = input_changed_ || c->changed;
  if (!c->skip) {
    if (!c->fresh) {
      // The scan goes on from where the piece before left it (afresh when
      // that piece ended at a split point after all: the file changed).
      ThreadLoad *const load = load_of(commit_slot());
      if (load == nullptr) return out_of_memory_for_plan(failure);
      if (!carry_valid_) map_scan_begin(&carry_, &tables_);
      if (scan(c, load, &carry_) != 0) return out_of_memory(failure);
    } else if (c->carries) {
      carry_ = c->state;
    }
    carry_valid_ = c->carries;
  }
  if (write_records(c->out.get(), c->out_len, failure) != 0) return -1;
  input_words_ += c->words;
  total_records_ += c->records;
  if (c->closes_input) {
    if (flush_block(failure) != 0) return -1;
    total_words_ += input_words_;
    map_banner_input(input_words_, source_->shown_name(c->input).c_str());
    if (multiple_ && map_finish_output(wd_, out_name_, &out_, failure) != 0) return -1;
    // A regular file that ended before the size it had when it was checked,
    // or went on past it, was changing while it was read.
    if (input_changed_ && report_ != nullptr) report_->changed.push_back(source_->name(c->input));
  }
  return 0;
}

int MapDriver::write_records(const char *p, std::size_t n, StageFailure *failure) {
  if (!block_) return map_write_records(out_.fd, p, n, failure);
  while (n > 0) {
    // The records that fit what the block has left, the next one in a new
    // block (a record never reaches the size of a block).
    std::size_t take = n;
    if (block_len_ + n > block_cap_) {
      const void *const nl = ::memrchr(p, '\n', block_cap_ - block_len_);
      take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nl) - p) + 1 : 0;
    }
    std::memcpy(block_.get() + block_len_, p, take);
    block_len_ += take;
    p += take;
    n -= take;
    if (n > 0 && flush_block(failure) != 0) return -1;
  }
  return 0;
}

int MapDriver::flush_block(StageFailure *failure) {
  if (block_len_ == 0) return 0;
  const std::size_t n = block_len_;
  block_len_ = 0;
  return map_write_records(out_.fd, block_.get(), n, failure);
}

bool MapDriver::submit(OrderedTasks *tasks, const ChunkPtr &c, OrderedTasks::Work work) {
  return tasks->submit(std::move(work),
                       [this, c](StageFailure *f) { return this->commit(c.get(), f); });
}

int MapDriver::cut_at(const PieceFile &file, Window *w, std::uint64_t at, std::uint64_t *cut,
                      bool *found, StageFailure *f) {
  const std::uint64_t limit = at + reach_;
  std::uint64_t p = at;
  std::uint64_t ahead = kCutReadAhead;
  for (;;) {
    switch (search_cut(*w, &p, limit, file.size, tables_)) {
      case CutSearch::kFound:
        *cut = p;
        *found = true;
        return 1;
      case CutSearch::kNone:
        *cut = at;
        *found = false;
        return 1;
      case CutSearch::kMore:
        break;
    }
    const int got = fill_window(file, w, std::min({p + ahead, limit, file.size}), f);
    if (got <= 0) return got;
    ahead *= 2;
  }
}

int MapDriver::read_piece(const PieceFile &file, std::uint64_t k, Chunk *c, int worker,
                          StageFailure *f) {
  ThreadLoad *const load = load_of(static_cast<std::size_t>(worker));
  if (load == nullptr) return out_of_memory_for_plan(f);
  Window *const w = &load->window;
  const std::uint64_t from = k * piece_;
  const std::uint64_t to = std::min<std::uint64_t>(from + piece_, file.size);
  window_start(w, from > kLookBehind ? from - kLookBehind : 0);
  // A file shorter than it was when checked: the run ends once the stage
  // is done, this piece scanning nothing.
  const auto shrank = [c] {
    c->changed = true;
    c->skip = true;
    return 0;
  };
  int got = fill_window(file, w, std::min<std::uint64_t>(to + kCutReadAhead, file.size), f);
  if (got <= 0) return got < 0 ? -1 : shrank();
  std::uint64_t start = 0;
  bool fresh = true;
  if (k > 0) {
    got = cut_at(file, w, from, &start, &fresh, f);
    if (got <= 0) return got < 0 ? -1 : shrank();
  }
  if (start >= to) {
    c->skip = true;  // the piece before reaches past this one
    return 0;
  }
  std::uint64_t end = file.size;
  bool split_end = true;
  if (to < file.size) {
    got = cut_at(file, w, to, &end, &split_end, f);
    if (got <= 0) return got < 0 ? -1 : shrank();
  }
  c->fresh = fresh;
  c->carries = !split_end;
  c->last_of_input = end == file.size;
  if (c->last_of_input) {
    // A byte past the size it had when it was checked: the file grew.
    unsigned char past = 0;
    const ssize_t n = workfiles::pread_some(file.fd, &past, 1, static_cast<off_t>(file.size));
    if (n < 0) {
      return setFailure(f, "[Map:map_process_file] Error reading mapper input file %s\n",
                        file.quoted.c_str());
    }
    c->changed = n > 0;
  }
  // The bytes the progress display had already (those that told the
  // input's kind) count once.
  const std::uint64_t counted_from = std::max(start, std::min(file.shown, end));
  stage_progress::advance(end - counted_from);
  c->in_len = static_cast<std::size_t>(end - start);
  if (fresh) {
    c->in = w->at(start);
    const int rc = scan_fresh(c, worker, f);
    c->in = nullptr;  // the window is the worker's next piece's
    return rc;
  }
  // Scanned by its commit, from its own copy of its bytes.
  if (!window_reserve(&c->own, c->in_len)) return out_of_memory(f);
  window_start(&c->own, start);
  std::memcpy(c->own.buf.get(), w->at(start), c->in_len);
  c->own.len = c->in_len;
  c->in = c->own.buf.get();
  return 0;
}

int MapDriver::read_stream(Chunk *c, std::uint64_t to, bool *eof, StageFailure *f) {
  Window *const w = &c->own;
  while (!*eof && w->end() < to) {
    if (!window_reserve(w, static_cast<std::size_t>(to - w->base))) return out_of_memory(f);
    const long got =
        source_->read(w->buf.get() + w->len, static_cast<std::size_t>(to - w->end()), f);
    if (got < 0) return -1;
    if (got == 0) *eof = true;
    w->len += static_cast<std::size_t>(got);
  }
  return 0;
}

void MapDriver::open_input(int i, Opened *o) {
  o->ready = true;
  open_inputs_.take();
  o->rc = source_->open(i, decompress_, &o->failure);
  if (o->rc != 0) {
    source_->close();
    open_inputs_.give_back();
    return;
  }
  o->positional = source_->positional(&o->size, &o->shown);
}

int MapDriver::map_input(int i, OrderedTasks *tasks) {
  Opened opened;
  Opened *const o = ahead_.ready ? &ahead_ : &opened;
  if (!o->ready) {
    // The room for another open input may wait for the pieces submitted.
    tasks->start_held();
    open_input(i, o);
  }
  o->ready = false;
  if (o->rc != 0) {
    tasks->fail(o->failure);
    return -1;
  }
  if (o->positional) {
    StageFailure failure;
    std::shared_ptr<PieceFile> file;
    try {
      file = std::make_shared<PieceFile>();
      file->quoted = source_->shown_name(i);
    } catch (const std::bad_alloc &) {
      source_->close();
      open_inputs_.give_back();
      out_of_memory(&failure);
      tasks->fail(failure);
      return -1;
    }
    file->size = o->size;
    file->shown = o->shown;
    file->fd = source_->release();
    file->open = &open_inputs_;
    return map_by_position(i, file, tasks);
  }
  const int rc = map_stream(i, tasks);
  source_->close();
  open_inputs_.give_back();
  return rc;
}

int MapDriver::map_by_position(int i, const std::shared_ptr<PieceFile> &file, OrderedTasks *tasks) {
  const std::uint64_t pieces = (file->size + piece_ - 1) / piece_;
  for (std::uint64_t k = 0; k < pieces; ++k) {
    ChunkPtr c = take_chunk();
    if (!c) {
      StageFailure failure;
      out_of_memory(&failure);
      tasks->fail(failure);
      return -1;
    }
    c->input = i;
    c->first_of_input = k == 0;
    c->closes_input = k + 1 == pieces;
    const bool submitted = submit(tasks, c, [this, c, file, k](int worker, StageFailure *f) {
      return read_piece(*file, k, c.get(), worker, f);
    });
    if (!submitted) return -1;
  }
  return 0;
}

int MapDriver::map_stream(int i, OrderedTasks *tasks) {
  StageFailure failure;
  const auto fail = [&] {
    tasks->fail(failure);
    return -1;
  };
  const auto no_memory = [&] {
    out_of_memory(&failure);
    return fail();
  };
  ChunkPtr c = take_chunk();
  if (!c) return no_memory();
  std::uint64_t start = 0;
  bool fresh = true;
  bool first = true;
  bool eof = false;
  for (;;) {
    Window *const w = &c->own;
    const std::uint64_t to = (start / piece_ + 1) * piece_;
    if (read_stream(c.get(), to + kCutReadAhead, &eof, &failure) != 0) return fail();
    std::uint64_t end = 0;
    bool split_end = true;
    if (eof && w->end() <= to) {
      end = w->end();
    } else {
      const std::uint64_t limit = to + reach_;
      std::uint64_t p = to;
      std::uint64_t ahead = kCutReadAhead;
      for (;;) {
        const CutSearch r = search_cut(*w, &p, limit, eof ? w->end() : kUnknownEnd, tables_);
        if (r == CutSearch::kFound) {
          end = p;
          break;
        }
        if (r == CutSearch::kNone) {
          end = to;
          split_end = false;
          break;
        }
        if (read_stream(c.get(), std::min(p + ahead, limit), &eof, &failure) != 0) return fail();
        ahead *= 2;
      }
    }
    const bool last = eof && end == w->end();
    ChunkPtr next;
    if (!last) {
      // The next piece's window starts with the bytes read past this one's
      // end, and the few before it that its first split point looks at.
      next = take_chunk();
      if (!next) return no_memory();
      const std::uint64_t keep_from = std::max(w->base, end > kLookBehind ? end - kLookBehind : 0);
      const std::size_t keep = static_cast<std::size_t>(w->end() - keep_from);
      if (!window_reserve(&next->own, keep)) return no_memory();
      window_start(&next->own, keep_from);
      std::memcpy(next->own.buf.get(), w->at(keep_from), keep);
      next->own.len = keep;
    }
    c->input = i;
    c->first_of_input = first;
    c->closes_input = last;
    c->last_of_input = last;
    c->fresh = fresh;
    c->carries = !split_end;
    c->in = w->at(start);
    c->in_len = static_cast<std::size_t>(end - start);
    // An input whose bytes are not the size it had when it was checked was
    // changing while it was read (MapSource::changed).
    if (last) c->changed = source_->changed();
    OrderedTasks::Work work;
    if (fresh) {
      work = [this, c](int worker, StageFailure *f) { return scan_fresh(c.get(), worker, f); };
    }
    if (!submit(tasks, c, std::move(work))) return -1;
    if (last) return 0;
    start = end;
    fresh = split_end;
    first = false;
    c = std::move(next);
  }
}

int MapDriver::run(long long *records, StageFailure *result) {
  if (!tables_status_.ok()) {
    *result = tables_status_;
    return -1;
  }
  const int n = source_->count();
  map_banner_start(n);
  const timespec start = stage_clock();
  loads_.resize(static_cast<std::size_t>(pool_->size()) + 1);
  if (write_block_ > 0) {
    block_.reset(new (std::nothrow) char[write_block_]);
    if (!block_) return out_of_memory(result);
    block_cap_ = write_block_;
  }
  if (!multiple_) {
    map_output_name(out_name_, sizeof out_name_, false, 0);
    if (map_begin_output(wd_, out_name_, &out_, result) != 0) return -1;
  }
  int rc = 0;
  {
    // A run of one piece in all (one regular input no larger than a piece)
    // reads and scans it on this thread: a worker started for it, and the
    // hand-overs to it and back, would cost more than the piece.
    WorkerPool here(0);
    WorkerPool *pool = pool_;
    if (n == 1) {
      open_input(0, &ahead_);
      if (ahead_.rc == 0 && ahead_.positional && ahead_.size <= piece_) pool = &here;
    }
    OrderedTasks tasks(pool, OrderedTasks::CommitOn::kAnyThread);
    for (int i = 0; i < n; ++i) {
      if (map_input(i, &tasks) != 0) break;
    }
    rc = tasks.finish(result);
  }
  if (rc != 0) return -1;
  if (!multiple_ && map_finish_output(wd_, out_name_, &out_, result) != 0) return -1;
  if (load_ != nullptr) {
    std::uint64_t residues = 0;
    for (const std::unique_ptr<ThreadLoad> &w : loads_) {
      if (w) residues += routing::load_local_residues(w->local);
    }
    routing::load_prepare(load_, residues);
  }
  for (const std::unique_ptr<ThreadLoad> &w : loads_) {
    if (w && w->plan != nullptr) routing::load_flush(w->plan);
  }
  map_banner_end(total_words_, n, stage_seconds(start, stage_clock()));
  *records = total_words_;
  if (report_ != nullptr) report_->records = total_records_;
  return 0;
}

}  // namespace

int map_run(WorkerPool *pool, const MapTuning &tuning, const workfiles::WorkDir &wd,
            MapSource *source, const MapSettings &settings, long open_limit,
            routing::LoadTable *load, long long *records, MapReport *report,
            StageFailure *failure) {
  try {
    MapDriver driver(pool, tuning, wd, source, settings, open_limit, load, report);
    return driver.run(records, failure);
  } catch (const std::bad_alloc &) {
    // Its tasks have ended (their owners wait for them as they go).
    errno = ENOMEM;
    return setFailure(failure, "[Map:verbamill_map] Out of memory.\n");
  }
}
