// The stages of a VerbamillChain run: the stage modules' sequential drivers
// for one thread, the threaded drivers for more, over one pool of workers
// that lives for the whole run.

#include "ChainStages.h"

#include <malloc.h>

#include <memory>

#include "ChainParallel.h"
#include "Map.h"
#include "Reduce.h"
#include "Suffle.h"
#include "WorkerPool.h"

namespace {

std::unique_ptr<WorkerPool> &pool_slot() {
  static std::unique_ptr<WorkerPool> pool;
  return pool;
}

WorkerPool *pool_for(const ChainRun &run) {
  std::unique_ptr<WorkerPool> &pool = pool_slot();
  if (!pool) pool = std::make_unique<WorkerPool>(run.threads);
  return pool.get();
}

// Stops every worker, then ends the run through Error with f.
[[noreturn]] void fail(const StageFailure &f) {
  pool_slot().reset();
  raiseFailure(f);
}

}  // namespace

long long chain_map(const ChainRun &run, std::vector<ChainInput> *inputs,
                    routing::LoadTable *load) {
  if (run.threads > 1) {
    long long records = 0;
    StageFailure failure;
    if (parallel_map(pool_for(run), run.tuning, inputs, run.map_per_input, run.rule, load, &records,
                     &failure) != 0) {
      fail(failure);
    }
    // The stage's buffers go back to the system, not on to the next stage.
    ::malloc_trim(0);
    return records;
  }
  std::vector<MapInput> list;
  list.reserve(inputs->size());
  for (ChainInput &in : *inputs) {
    list.push_back({in.name.c_str(), in.fd});
    in.fd = -1;  // the stage closes it
  }
  return map_inputs(list.data(), static_cast<int>(list.size()), run.map_per_input, load, run.rule);
}

void chain_shuffle(const ChainRun &run, int nmappers, int nreducers) {
  if (run.threads > 1) {
    StageFailure failure;
    if (parallel_shuffle(pool_for(run), run.tuning, nmappers, nreducers, &failure) != 0)
      fail(failure);
    ::malloc_trim(0);
    return;
  }
  verbamill_suffle(nmappers, nreducers);
}

void chain_reduce(const ChainRun &run, int fd_out, int nreducers) {
  if (run.threads > 1) {
    StageFailure failure;
    if (parallel_reduce(pool_for(run), run.tuning, fd_out, nreducers, &failure) != 0) fail(failure);
    return;
  }
  reduce_into(fd_out, nreducers);
}

void chain_done() { pool_slot().reset(); }
