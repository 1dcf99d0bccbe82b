// The three stages of a VerbamillChain run over one pool of workers for the
// whole run: threads workers, or, for one thread, the calling thread alone.
// Whatever the number of threads, every work file, the result and the
// console lines are the same bytes (times aside), and a failed stage
// returns the failure a run on one thread meets first. Nothing here ends
// the process or writes a failure: the program does.

#ifndef VERBAMILL_CHAIN_CHAINSTAGES_H_
#define VERBAMILL_CHAIN_CHAINSTAGES_H_

#include <memory>
#include <vector>

#include "ChainInputs.h"
#include "ChainParallel.h"
#include "Map.h"
#include "Routing.h"
#include "Status.h"
#include "WorkDir.h"
#include "WorkFiles.h"

class WorkerPool;
struct ResultTally;

// How the stages of one run are run, and the pool they run on.
struct ChainRun {
  int threads = 1;
  bool map_per_input = false;
  WordRule rule = WordRule::kLatin1;
  bool decompress = false;  // read compressed inputs decompressed (-z)
  bool combine = false;     // the map combines its pieces (-c, the program's default)
  ParallelTuning tuning;
  workfiles::WorkDir wd;  // where the work files are
  // Started with the first stage, stopped by chain_done.
  mutable std::shared_ptr<WorkerPool> pool;
  // Set by chain_map: the map files hold counted records, which the
  // shuffle keeps in record order. Only a combining map that found a word
  // more than once in a piece writes them; one that did not has written
  // the plain map's records, and the shuffle is the plain one.
  mutable bool counted = false;
};

// Each stage returns its outcome: ok, or the failure of the step that
// failed (its message as the stage modules give it to Error), with every
// worker of the run stopped.

// The map stage over inputs, counting every record's routing hash in load.
// *report (when not null) receives what changed under the stage and the
// records written. Sets run.counted.
[[nodiscard]] Status chain_map(const ChainRun &run, std::vector<ChainInput> *inputs,
                               routing::LoadTable *load, MapReport *report = nullptr);

// The shuffle stage over nmappers map files into nreducers shuffle files.
[[nodiscard]] Status chain_shuffle(const ChainRun &run, int nmappers, int nreducers);

// The reduce stage of nreducers shuffle files into the result open on fd_out,
// its words through tally when one is given (parallel_reduce).
[[nodiscard]] Status chain_reduce(const ChainRun &run, int fd_out, int nreducers,
                                  ResultTally *tally = nullptr);

// Stops the workers of the run, once its stages are done.
void chain_done(const ChainRun &run);

#endif  // VERBAMILL_CHAIN_CHAINSTAGES_H_
