// The stages of VerbamillChain over a pool of workers: the same algorithms
// as the stage modules' functions over process-wide state (the scan, the
// batch table and its spill, the span merge, the reduce), each run over a
// state of its own per thread, batch and reducer, their results committed
// in order (Ordered.h). Work files, result and console lines are the bytes
// the stage functions give, for a pool of any size; a failure is reported
// as a run on one thread would report it (the first in input order), once
// no worker is running any more.

#ifndef VERBAMILL_CHAIN_CHAINPARALLEL_H_
#define VERBAMILL_CHAIN_CHAINPARALLEL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "ChainInputs.h"
#include "Errors.h"
#include "Map.h"
#include "Routing.h"
#include "WorkDir.h"
#include "WorkFiles.h"

class WorkerPool;
struct ResultTally;

// The combining map's choices, each made from a piece's own bytes, as
// measured on this project's 15-core machine against --no-combine runs of
// the same inputs (BENCHMARKS.md, "Choosing the combining map's
// thresholds").
//
// The sample: the first 16 KiB of a piece, some 1,500 to 3,000 words. Its
// share of distinct words is higher than the whole piece's (the longer a
// text, the more its words repeat): on the Bible 0.16 to 0.28 (0.02 over a
// 2 MiB piece), on gen_text's Latin-1 text 0.46 to 0.50 (0.12), on the
// distinct-heavy text 0.73 to 0.77 (0.45). On gen_text --distinct texts of
// 40 MB, counting every piece against the plain run: 0.108 s against 0.136
// s with 30,000 strings (samples 0.54 to 0.57), 0.161 s against 0.165 s
// with 100,000 (0.58 to 0.63), 0.226 s against 0.187 s with 300,000 (0.63
// to 0.68), and slower still past that: a piece is counted while its sample
// holds at most 60% distinct words. The sample costs a plain piece less
// than the machine's noise: on one thread the map stage of 100 MB of the
// distinct-heavy text took 0.27 s (0.32 s in a noisier set of runs)
// against the plain map's 0.26 s.
inline constexpr std::size_t kCombineSampleBytes = std::size_t{16} << 10;
inline constexpr int kCombineSkipPercent = 60;
// A table of 32768 words takes about 2.5 MiB (slots, entries, words): no
// 2 MiB piece of the Bible (8,900 distinct words at most) or of gen_text's
// Latin-1 text (27,800) reaches it; a bound of 16384 made the Latin-1
// text's work files half as large again (0.30 bytes per input byte against
// 0.20), in the same time.
inline constexpr std::size_t kCombineTableWords = std::size_t{1} << 15;

// Sizes of the pieces of work the threaded stages hand out, and the
// choices of the combining map. The defaults are what a run uses; tests
// choose small ones to put many cuts into small inputs, or to force a
// combining choice. A plain run's files are the same bytes under every
// tuning. A combining run's map pieces are cut by combine_chunk and
// map_max_chunk (piece k nominally from k * combine_chunk on, each
// boundary moved to the first split point at or after it, within
// map_max_chunk - combine_chunk bytes), and the combine_* choices decide
// how each is written: those change its work files (never its result),
// and only those.
// Whatever the tuning, every choice depends on the input's positions and
// bytes alone, so each run's files are the same for every number of
// threads.
struct ParallelTuning {
  std::size_t map_chunk = std::size_t{1} << 20;       // input bytes a map piece takes
  std::size_t combine_chunk = std::size_t{2} << 20;   // combining, instead: a piece's
                                                      //   counted records are its own
  std::size_t map_max_chunk = std::size_t{16} << 20;  // the largest piece: a boundary
                                                      //   without a split point within it,
                                                      //   less the piece size, stays where
                                                      //   it is and the scan goes on
                                                      //   across it in order
  // A combining piece whose first combine_sample bytes hold more distinct
  // words than combine_skip_percent of their words is written as plain
  // records "word 1", without its table (0: every piece is counted).
  std::size_t combine_sample = kCombineSampleBytes;
  int combine_skip_percent = kCombineSkipPercent;
  // Distinct words at which a piece's table is written out as counted
  // records and starts again, the scan going on (the sample is counted
  // whole first).
  std::size_t combine_table_words = kCombineTableWords;
  std::size_t route_chunk = std::size_t{1} << 20;  // map-record bytes a routing chunk takes
  long long merge_min_split = 1LL << 20;           // batch bytes a reducer needs to be
                                                   //   merged in several ranges
  int merge_width = 0;  // files one merge reads at once (2..128); 0: 128, or fewer when
                        //   descriptors are short. More files are merged in passes
  long long reduce_stretch = 8LL << 20;       // shuffle bytes a reduce stretch takes
                                              //   at most
  long long reduce_min_stretch = 64LL << 10;  //   and at least
};

// What the map stage saw of its inputs beyond their words.
struct MapReport {
  std::vector<std::string> changed;  // regular inputs whose size changed while read
  long long records = 0;             // records written (fewer than words when combining)
};

// Each returns 0, or -1 with *failure set once every task has ended (the
// caller stops the pool, then reports it). Work files are those of wd.

// How the map stage runs.
struct MapSettings {
  bool multiple = false;  // one map file per input
  WordRule rule = WordRule::kLatin1;
  bool decompress = false;  // compressed inputs read decompressed
  bool combine = false;     // one counted record per distinct word of a chunk
};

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

// The shuffle stage over nmappers map files into nreducers shuffle files;
// with counted, the map records are counted ones ("word N"), kept in
// record_order (Collate.h) so that the lines of one word stay adjacent.
int parallel_shuffle(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                     int nmappers, int nreducers, bool counted, StageFailure *failure);

// The reduce stage of nreducers shuffle files into the result open on fd_out.
// With a tally (not nullptr), every word goes through it (tally_watch): its
// filter decides which lines are written, and what the reduce counted is
// added to it once the stage has succeeded.
int parallel_reduce(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                    int fd_out, int nreducers, ResultTally *tally, StageFailure *failure);

#endif  // VERBAMILL_CHAIN_CHAINPARALLEL_H_
