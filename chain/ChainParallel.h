// The stages of VerbamillChain over a pool of workers: the same algorithms
// as the stage modules' functions over process-wide state (the scan, the
// batch table and its spill, the span merge, the reduce), each run over a
// state of its own per thread, batch and reducer, their results committed
// in order (Ordered.h). A plain run's work files, result and console lines
// are the bytes the stage functions give, for a pool of any size; a
// combining run's work files are its own (ParallelTuning says what decides
// them), the same for a pool of any size, and its result the plain run's.
// A failure is reported as a run on one thread would report it (the first
// in input order), once no worker is running any more.

#ifndef VERBAMILL_CHAIN_CHAINPARALLEL_H_
#define VERBAMILL_CHAIN_CHAINPARALLEL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "ChainInputs.h"
#include "Errors.h"
#include "Map.h"
#include "MapDriver.h"
#include "Routing.h"
#include "SuffleDriver.h"
#include "WorkDir.h"
#include "WorkFiles.h"

class WorkerPool;
struct ResultTally;

// Sizes of the pieces of work the threaded stages hand out, and the
// choices of the combining map. The defaults are what a run uses; tests
// choose small ones to put many cuts into small inputs, or to force a
// combining choice.
//
// What a tuning changes, and what it never does:
// - the result of any run: never;
// - a plain run's work files: never (its map records are those of one
//   scan of each whole input, wherever that is cut; the batches, shuffle
//   files and result follow from them);
// - a combining run's work files: yes. Its map pieces are cut by
//   combine_chunk and map_max_chunk (piece k nominally from
//   k * combine_chunk on, each boundary moved to the first split point at
//   or after it, within map_max_chunk - combine_chunk bytes), and the
//   words one piece holds are the words counted together into its
//   records; the combine_* choices decide how each piece is written. Those
//   fields, and only those, change its map files, and with them its batch
//   and shuffle files (other counted records, the same sums) and the
//   shuffle's counts of the records it read on the console.
// Whatever the tuning, every choice depends on the input's positions and
// bytes alone, so each run's files are the same for every number of
// threads.
struct ParallelTuning : MapTuning, SuffleTuning {  // the map's pieces and choices
                                                   //   (MapDriver.h), the shuffle's
                                                   //   pieces (SuffleDriver.h)
  long long reduce_stretch = 8LL << 20;            // shuffle bytes a reduce stretch takes
                                                   //   at most
  long long reduce_min_stretch = 64LL << 10;       //   and at least
};

// Each returns 0, or -1 with *failure set once every task has ended (the
// caller stops the pool, then reports it). Work files are those of wd.

// The map stage over inputs (their kept descriptors are used and closed)
// as settings say, counting every word's occurrences in load (also when it
// combines). Regular files whose sizes tell their bytes are read by the
// workers, each piece by position; other inputs, and compressed ones, in
// sequence by the calling thread. At most as many inputs are open at once
// as the descriptor limit leaves room for beside the map file. *records
// receives the number of words found, *report (when not null) what changed
// under it.
int parallel_map(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                 std::vector<ChainInput> *inputs, const MapSettings &settings,
                 routing::LoadTable *load, long long *records, MapReport *report,
                 StageFailure *failure);

// The shuffle stage over nmappers map files into nreducers shuffle files
// (suffle_drive, SuffleDriver.h, with the tuning's shuffle pieces).
inline int parallel_shuffle(WorkerPool *pool, const ParallelTuning &tuning,
                            const workfiles::WorkDir &wd, int nmappers, int nreducers, bool counted,
                            StageFailure *failure) {
  return suffle_drive(pool, tuning, wd, nmappers, nreducers, counted, failure);
}

// The reduce stage of nreducers shuffle files into the result open on fd_out.
// With a tally (not nullptr), every word goes through it (tally_watch): its
// filter decides which lines are written, and what the reduce counted is
// added to it once the stage has succeeded.
int parallel_reduce(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                    int fd_out, int nreducers, ResultTally *tally, StageFailure *failure);

#endif  // VERBAMILL_CHAIN_CHAINPARALLEL_H_
