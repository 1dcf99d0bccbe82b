// The driver of the shuffle stage: it routes the map records to their
// reducers in chunks, has the workers of a pool spill each batch and merge
// each reducer's batch files into its shuffle file, committing everything
// in the order one thread meets it, with the stage's banners. The stage
// functions over process-wide state (suffle_process_files,
// verbamill_suffle, Suffle.h) run it on a pool without threads; the chain
// (parallel_shuffle, ChainParallel.h) on its pool of workers. The
// batch files, shuffle files and banners are the same for a pool of any
// size. Also the descriptor budget every stage of a run shares.

#ifndef VERBAMILL_REDUCER_SUFFLEDRIVER_H_
#define VERBAMILL_REDUCER_SUFFLEDRIVER_H_

#include <cstddef>

#include "Errors.h"
#include "WorkDir.h"
#include "WorkFiles.h"

class WorkerPool;

// Sizes of the shuffle's pieces of work (what they change of a run's
// files: nothing; ParallelTuning, ChainParallel.h).
struct SuffleTuning {
  std::size_t route_chunk = std::size_t{1} << 20;  // map-record bytes a routing chunk takes
  long long merge_min_split = 1LL << 20;           // batch bytes a reducer needs to be
                                                   //   merged in several ranges
  int merge_width = 0;  // files one merge reads at once (2..128); 0: 128, or fewer when
                        //   descriptors are short. More files are merged in passes
};

// The shuffle stage over nmappers map files of wd into nreducers shuffle
// files, on pool; with counted, the map records are counted ones ("word
// N"), kept in record_order (Collate.h) so that the lines of one word stay
// adjacent. Returns 0, or -1 with *failure set (the first failure in the
// order one thread meets things) once every task has ended; its unfinished
// shuffle files and sorted runs are then gone.
int suffle_drive(WorkerPool *pool, const SuffleTuning &tuning, const workfiles::WorkDir &wd,
                 int nmappers, int nreducers, bool counted, StageFailure *failure);

// The shuffle as the stage's functions over process-wide state run it
// (suffle_process_files, Suffle.h), on the calling thread: routed into the
// module's batches (buffer, nlines, batch_count, num_reducers) from the map
// files map_files[0 .. num_maps-1] of the stage's work directory, as
// named, with no banner but each map file's line; each reducer's batch
// files merged whole, in one merge that opens and reads them all before
// it begins the shuffle file (more than 128 fail with "Too many batch
// files"); the descriptor limit left as it is. *tuples receives the
// records read. Returns 0, or -1 with *failure set: the batch and shuffle
// files written before the failure stay.
int suffle_drive_stage(int num_maps, const char *const *map_files, int nreducers, long long *tuples,
                       StageFailure *failure);

// What a run holds open at once, besides the descriptors open when it is
// checked (the standard ones, the work directory, inputs kept open).
struct RunDescriptors {
  bool plot = false;  // a chart beside the result (each holds its directory and its new file)
  int map_files = 1;  // the shuffle reads every map file at once
  int reducers = workfiles::kMaxReducers;  // the reduce holds every shuffle file
};

// Descriptors the stages keep free of the files they hold open (the
// merges' inputs, the map's): for the result, the console, the work
// directory and the libraries.
inline constexpr long kSpareDescriptors = 4;

// Descriptors this process holds now (an estimate when /proc cannot tell).
long open_descriptors();

// The limit of open descriptors, raised to the hard limit first; -1 when
// there is none.
long descriptor_limit();

// Whether the descriptor limit (raised to its hard limit) leaves room for
// the run in the narrowest way each stage can work: the outputs, and then
// the most of what any stage holds at once (the map an input and its map
// file; the shuffle its map files and one batch being spilled, and merges
// two files wide, one being opened while another runs; the reduce its
// shuffle files). Stages hold more when the limit leaves room for it (more
// spills and wider merges at once). *need receives the descriptors the run
// takes, *limit the limit (-1: none).
bool run_descriptors_fit(const RunDescriptors &run, long *need, long *limit);

#endif  // VERBAMILL_REDUCER_SUFFLEDRIVER_H_
