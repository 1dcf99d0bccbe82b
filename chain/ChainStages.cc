// The stages of a VerbamillChain run over one pool of workers that lives for
// the whole run.

#include "ChainStages.h"

#include <malloc.h>

#include <memory>

#include "ChainParallel.h"
#include "FileIo.h"
#include "Progress.h"
#include "WorkFiles.h"
#include "WorkerPool.h"

namespace {

WorkerPool *pool_for(const ChainRun &run) {
  // One thread is the calling thread alone: a pool without threads runs
  // every task where it is submitted.
  if (!run.pool) run.pool = std::make_shared<WorkerPool>(run.threads > 1 ? run.threads : 0);
  return run.pool.get();
}

// The outcome of a stage that returned rc with failure set when rc is not
// 0; after a failure no worker of the run is left running.
Status stage_outcome(const ChainRun &run, int rc, const StageFailure &failure) {
  if (rc == 0) return Status::OK();
  run.pool.reset();
  return failure;
}

}  // namespace

Status chain_map(const ChainRun &run, std::vector<ChainInput> *inputs, routing::LoadTable *load,
                 MapReport *report) {
  long long records = 0;
  StageFailure failure;
  MapReport own_report;
  if (report == nullptr) report = &own_report;
  MapSettings settings;
  settings.multiple = run.map_per_input;
  settings.rule = run.rule;
  settings.decompress = run.decompress;
  settings.combine = run.combine;
  const int rc = parallel_map(pool_for(run), run.tuning, run.wd, inputs, settings, load, &records,
                              report, &failure);
  if (rc != 0) return stage_outcome(run, rc, failure);
  // Fewer records than words: some record counts more than one.
  run.counted = run.combine && report->records < records;
  // The stage's buffers go back to the system, not on to the next stage.
  ::malloc_trim(0);
  return Status::OK();
}

Status chain_shuffle(const ChainRun &run, int nmappers, int nreducers) {
  StageFailure failure;
  const int rc = parallel_shuffle(pool_for(run), run.tuning, run.wd, nmappers, nreducers,
                                  run.counted, &failure);
  return stage_outcome(run, rc, failure);
}

Status chain_reduce(const ChainRun &run, int fd_out, int nreducers, ResultTally *tally) {
  StageFailure failure;
  const int rc =
      parallel_reduce(pool_for(run), run.tuning, run.wd, fd_out, nreducers, tally, &failure);
  return stage_outcome(run, rc, failure);
}

void chain_done(const ChainRun &run) { run.pool.reset(); }
