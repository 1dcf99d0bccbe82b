// The stages of a VerbamillChain run over one pool of workers that lives for
// the whole run.

#include "ChainStages.h"

#include <malloc.h>
#include <unistd.h>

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

// Stops every worker, then ends the run through Error with f, after the
// run's note on its failures.
[[noreturn]] void fail(const ChainRun &run, const StageFailure &f) {
  run.pool.reset();
  if (!run.failure_note.empty()) {
    progress_display_stop();
    workfiles::write_full(STDERR_FILENO, run.failure_note.data(), run.failure_note.size());
  }
  raiseFailure(f);
}

}  // namespace

long long chain_map(const ChainRun &run, std::vector<ChainInput> *inputs, routing::LoadTable *load,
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
  if (parallel_map(pool_for(run), run.tuning, run.wd, inputs, settings, load, &records, report,
                   &failure) != 0) {
    fail(run, failure);
  }
  // Fewer records than words: some record counts more than one.
  run.counted = run.combine && report->records < records;
  // The stage's buffers go back to the system, not on to the next stage.
  ::malloc_trim(0);
  return records;
}

void chain_shuffle(const ChainRun &run, int nmappers, int nreducers) {
  StageFailure failure;
  if (parallel_shuffle(pool_for(run), run.tuning, run.wd, nmappers, nreducers, run.counted,
                       &failure) != 0) {
    fail(run, failure);
  }
}

void chain_reduce(const ChainRun &run, int fd_out, int nreducers, ResultTally *tally) {
  StageFailure failure;
  if (parallel_reduce(pool_for(run), run.tuning, run.wd, fd_out, nreducers, tally, &failure) != 0) {
    fail(run, failure);
  }
}

void chain_done(const ChainRun &run) { run.pool.reset(); }
