// The shuffle driver inside (SuffleDriver.h): what its routing
// (ParallelSuffleRoute.cc), its merges (ParallelSuffleMerge.cc), the
// descriptor budget of both (ParallelSuffleBudget.cc) and the driver that
// runs them (ParallelSuffle.cc) share. Private to those files.

#ifndef VERBAMILL_REDUCER_PARALLELSUFFLE_H_
#define VERBAMILL_REDUCER_PARALLELSUFFLE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileIo.h"
#include "LineScan.h"
#include "Ordered.h"
#include "SuffleDriver.h"
#include "SuffleState.h"
#include "WorkDir.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

namespace suffle_driver {

using workfiles::kMaxBatchFiles;
using workfiles::kMaxMapFiles;
using workfiles::kMaxReducers;
using workfiles::kStageNameBytes;

// Buffer of one batch reader in a merge (128 of them per worker).
inline constexpr std::size_t kMergeBuffer = std::size_t{16} << 10;
// Lines sampled from each batch file to choose splitters (one fewer: the
// beginnings of each share but the first).
inline constexpr int kSamplesPerBatch = 64;

// Where something stands in the order the sequential driver meets things:
// major, then minor, smallest first.
struct Order {
  std::uint64_t major = UINT64_MAX;
  std::uint64_t minor = UINT64_MAX;
  bool operator<(const Order &o) const {
    return major != o.major ? major < o.major : minor < o.minor;
  }
};

// Fails with errno ENOMEM and the stage's out-of-memory message for the
// step what.
void set_no_memory(StageFailure *f, const char *what);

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

// How wide the merges are and how many may hold their files at once.
struct MergeWidth {
  int width = kMaxBatchFiles;  // files one merge reads
  int lookahead = 0;           // merge tasks in flight (0: the pool's default)
};

// The widest merges the descriptor limit allows (raised to its hard limit
// first): 128 files and a full pool when there is room for them all, fewer
// merges at once, or at last narrower ones one at a time, when there is
// not. A merge task holds its inputs and its output; the submitter may be
// opening the next one's while lookahead tasks hold theirs. forced (tests)
// narrows the width. Returns false when not even two files fit.
bool merge_width_for(int workers, int forced, MergeWidth *w);

// How many batch tasks may be in flight, each holding the batch file it
// spills: as many as the pool keeps busy (0) when the descriptor limit
// leaves room for them beside what is open now (the map files), fewer
// when it does not, and at least one.
int spill_lookahead(int workers);

// Removes every sorted run in wd: those an earlier run of the chain left
// when it ended before it could, or this run's own when it fails.
void remove_runs(const workfiles::WorkDir &wd);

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

// One run of the shuffle over nmappers map files into nreducers shuffle
// files of wd, on pool: run() routes and spills every record, then
// merges every reducer (0, or -1 with *failure set: the first failure in
// the sequential driver's order). Destroying it closes what it holds and,
// after a failure, removes its unfinished shuffle files and sorted runs.
//
// With stage_names (the map files' names as the stage function's caller
// gives them), it is the stage's own run over its process-wide state
// (suffle_drive_stage): no banners but the map files' lines, the records
// routed into the module's batches, each reducer's batch files merged
// whole in one merge (never in passes: more than one merge reads fail),
// the map files held until the merges end, and the descriptor limit left
// as it is. REQUIRES: with stage_names, a pool without threads.
class SuffleDriver {
 public:
  SuffleDriver(WorkerPool *pool, const SuffleTuning &tuning, const workfiles::WorkDir &wd,
               int nmappers, int nreducers, bool counted, const char *const *stage_names = nullptr)
      : pool_(pool),
        tuning_(tuning),
        wd_(wd),
        nmappers_(nmappers),
        nreducers_(nreducers),
        counted_(counted),
        stage_names_(stage_names) {}
  ~SuffleDriver();
  int run(StageFailure *failure);
  // The records routed, once run() has returned 0.
  long long tuples() const { return total_tuples_; }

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
  int merge_whole(StageFailure *failure);
  bool stage_run() const { return stage_names_ != nullptr; }

  WorkerPool *pool_;
  SuffleTuning tuning_;
  workfiles::WorkDir wd_;
  int nmappers_;
  int nreducers_;
  bool counted_;                    // counted records, in record_order
  const char *const *stage_names_;  // the stage function's map files (else null)
  PieceRecycler recycler_;          // before what holds pieces: destroyed after it
  std::vector<WorkerState> workers_;

  // The map files and what was read of them.
  char names_[kMaxMapFiles][kStageNameBytes] = {};
  const char *name_list_[kMaxMapFiles] = {};  // names_ as a list of names
  std::vector<MapFile> maps_;                 // each open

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

}  // namespace suffle_driver

#endif  // VERBAMILL_REDUCER_PARALLELSUFFLE_H_
