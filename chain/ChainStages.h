// The three stages of a VerbamillChain run, on one thread (the stage
// modules' sequential drivers) or on several (the same algorithms over
// explicit state, one per thread, batch and reducer). Whatever the number
// of threads, every work file, the result and the console lines are the
// same bytes (times aside), and a failure ends the run with the message and
// status the one-thread run would give.

#ifndef VERBAMILL_CHAIN_CHAINSTAGES_H_
#define VERBAMILL_CHAIN_CHAINSTAGES_H_

#include <vector>

#include "ChainInputs.h"
#include "ChainParallel.h"
#include "Map.h"
#include "Routing.h"

// How the stages of one run are run.
struct ChainRun {
  int threads = 1;
  bool map_per_input = false;
  WordRule rule = WordRule::kLatin1;
  ParallelTuning tuning;
};

// The map stage over inputs, counting every record's routing hash in load.
// Returns the number of records. Failures end the process through Error.
long long chain_map(const ChainRun &run, std::vector<ChainInput> *inputs, routing::LoadTable *load);

// The shuffle stage over nmappers map files into nreducers shuffle files.
void chain_shuffle(const ChainRun &run, int nmappers, int nreducers);

// The reduce stage of nreducers shuffle files into the result open on fd_out.
void chain_reduce(const ChainRun &run, int fd_out, int nreducers);

// Stops the workers of the run, once its stages are done.
void chain_done();

#endif  // VERBAMILL_CHAIN_CHAINSTAGES_H_
