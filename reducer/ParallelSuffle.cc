// The shuffle driver (SuffleDriver.h): what sets it up, runs its
// routing (ParallelSuffleRoute.cc), then its merges (ParallelSuffleMerge.cc),
// and cleans up after it.
//
// Routing: the map records are taken in the order the sequential driver
// takes them (the single map file from start to end, read in stretches by
// the workers themselves; or the map files one record from each in turn,
// read by the submitting thread) in chunks; workers route each chunk's
// records to their reducers, keeping each reducer's lines in a piece of its
// own. In chunk order, the pieces are cut into batches of exactly the
// records the sequential driver would put in each (records b * 262144
// onward of a reducer, in arrival order), and workers build each batch's
// table of distinct lines and spill it.
//
// Merge: each reducer's batch files are merged by one worker, or, when there
// are fewer reducers than workers, by several at once, each taking the lines
// between two splitter lines from every batch and writing them at the
// offset that the lines before them fill. A reducer with more batch files
// than one merge reads at once (128, or fewer when descriptors are short)
// is merged in passes first: groups of its files into sorted runs, then
// groups of runs, until one merge takes them all. Identical lines are
// identical bytes, so the shuffle file is the one a single merge writes.
//
// Everything is committed in the order of the sequential driver, and the
// first failure in that order is the one reported.

#include "ParallelSuffle.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <new>

#include "StageTimer.h"

namespace suffle_driver {

void set_no_memory(StageFailure *f, const char *what) {
  errno = ENOMEM;
  setFailure(f, "[Suffle:%s] Out of memory.\n", what);
}

SuffleDriver::~SuffleDriver() {
  for (WorkerState &s : workers_) {
    batch_table_free(&s.table);
    sort_scratch_free(&s.sort);
    merge_scratch_free(s.merge);
  }
  for (auto &m : merges_) {
    for (int fd : m->fds) workfiles::close_fd(fd);
    if (m->out.fd >= 0) {
      char name[kStageNameBytes];
      workfiles::suffle_file_name(name, sizeof name, m->reducer);
      workfiles::abandon_work_file(wd_, name, &m->out);
    }
  }
  for (MapFile &mf : maps_) workfiles::close_fd(mf.fd);
  // A run that failed takes its sorted runs with it (one that succeeded
  // has none left).
  if (!merged_ && std::any_of(std::begin(inputs_are_runs_), std::end(inputs_are_runs_),
                              [](bool runs) { return runs; })) {
    remove_runs(wd_);
  }
}

int SuffleDriver::setup(StageFailure *failure) {
  workers_.resize(static_cast<std::size_t>(pool_->size()));
  for (WorkerState &s : workers_) {
    batch_table_init(&s.table, nullptr, 0);
    s.table.counted = counted_;
    s.sort.counted = counted_;
    s.out.reset(new (std::nothrow) OutBuf);
    if (!s.out) {
      set_no_memory(failure, "verbamill_suffle");
      return -1;
    }
  }
  if (!stage_run()) suffle_map_file_names(nmappers_, names_);
  maps_.reserve(static_cast<std::size_t>(nmappers_));
  for (int i = 0; i < nmappers_; ++i) {
    name_list_[i] = stage_run() ? stage_names_[i] : names_[i];
    MapFile &mf = maps_.emplace_back();
    mf.fd = open_map_for_suffle(wd_, name_list_[i], failure);
    if (mf.fd < 0) {
      maps_.pop_back();
      return -1;
    }
    mf.pos = mf.end = 0;
    mf.active = 1;
    mf.mapfile = i;
    mf.tuples = 0;
  }
  active_ = nmappers_;
  return 0;
}

int SuffleDriver::run(StageFailure *failure) {
  if (stage_run()) {
    if (check_suffle_counts(nmappers_, nreducers_, failure) != 0) return -1;
    suffle_reset(nreducers_);
    if (setup(failure) != 0 || route_all(failure) != 0) return -1;
    return merge_whole(failure);
  }
  suffle_banner_start(nmappers_, nreducers_);
  const timespec start = stage_clock();
  if (check_suffle_counts(nmappers_, nreducers_, failure) != 0) return -1;
  if (setup(failure) != 0 || route_all(failure) != 0) return -1;
  for (MapFile &mf : maps_) workfiles::close_fd(mf.fd);
  maps_.clear();
  // The spills are done: their tables, sort scratch and pieces go, and the
  // memory goes back to the system on a worker while the merges run (the
  // merges' own buffers are mapped apart and go back as they are freed).
  for (WorkerState &s : workers_) {
    batch_table_free(&s.table);
    sort_scratch_free(&s.sort);
  }
  recycler_.release();
  // (A pool that has started no worker ran a small stage: not worth one.)
  if (pool_->threads() == 0 || pool_->started()) pool_->submit([](int) { ::malloc_trim(0); });
  if (merge_all(failure) != 0) return -1;
  merged_ = true;
  suffle_banner_end(total_tuples_, stage_seconds(start, stage_clock()));
  return 0;
}

}  // namespace suffle_driver

int suffle_drive(WorkerPool *pool, const SuffleTuning &tuning, const workfiles::WorkDir &wd,
                 int nmappers, int nreducers, bool counted, StageFailure *failure) {
  try {
    suffle_driver::SuffleDriver driver(pool, tuning, wd, nmappers, nreducers, counted);
    return driver.run(failure);
  } catch (const std::bad_alloc &) {
    // Its tasks have ended, its unfinished files are gone.
    suffle_driver::set_no_memory(failure, "verbamill_suffle");
    return -1;
  }
}

int suffle_drive_stage(int num_maps, const char *const *map_files, int nreducers, long long *tuples,
                       StageFailure *failure) {
  WorkerPool pool(0);
  try {
    suffle_driver::SuffleDriver driver(&pool, SuffleTuning{}, workfiles::stage_work_dir(), num_maps,
                                       nreducers, false, map_files);
    if (driver.run(failure) != 0) return -1;
    *tuples = driver.tuples();
    return 0;
  } catch (const std::bad_alloc &) {
    suffle_driver::set_no_memory(failure, "verbamill_suffle");
    return -1;
  }
}
