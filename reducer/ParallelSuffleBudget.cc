// The shuffle driver, descriptor budget: how many descriptors this
// process holds and may hold, how wide the shuffle's merges and how many
// of its spills and merges may be in flight within that, and whether a
// run of every stage fits at all.

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>

#include "ParallelSuffle.h"

namespace {

// Descriptors a process is taken to hold when it cannot count them.
constexpr long kAssumedOpenDescriptors = 64;

}  // namespace

long open_descriptors() {
  DIR *const d = ::opendir("/proc/self/fd");
  if (d == nullptr) return kAssumedOpenDescriptors;
  long n = 0;
  while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n - 1;  // the directory's own
}

long descriptor_limit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(std::min<rlim_t>(lim.rlim_cur, LONG_MAX / 2));
}

namespace suffle_driver {

bool merge_width_for(int workers, int forced, MergeWidth *w) {
  *w = MergeWidth{};
  if (forced > 0) w->width = std::clamp(forced, 2, kMaxBatchFiles);
  const long limit = descriptor_limit();
  if (limit < 0) return true;
  const long room = limit - open_descriptors() - kSpareDescriptors;
  const long per_task = w->width + 1;
  const long tasks = static_cast<long>(workers) * kTasksPerWorker;
  if (room >= (tasks + 1) * per_task) return true;
  if (room >= 2 * per_task) {
    w->lookahead = static_cast<int>(room / per_task - 1);
    return true;
  }
  w->width = static_cast<int>(std::min<long>(w->width, room / 2 - 1));
  w->lookahead = 1;
  return w->width >= 2;
}

// How many batch tasks may be in flight, each holding the batch file it
// spills: as many as the pool keeps busy (0) when the descriptor limit
// leaves room for them beside what is open now (the map files), fewer
// when it does not, and at least one.
int spill_lookahead(int workers) {
  const long limit = descriptor_limit();
  if (limit < 0) return 0;
  const long room = limit - open_descriptors() - kSpareDescriptors;
  if (room >= static_cast<long>(workers) * kTasksPerWorker) return 0;
  return static_cast<int>(std::max<long>(1, room));
}

}  // namespace suffle_driver

bool run_descriptors_fit(const RunDescriptors &run, long *need, long *limit) {
  *limit = descriptor_limit();
  // The result's (and the chart's): each its directory and its new file.
  constexpr long kPerOutput = 2;
  const long outputs = kPerOutput * (run.plot ? 2 : 1);
  // What each stage holds at once at the least.
  constexpr long kMap = 2;  // the input being read and its map file
  const long route = static_cast<long>(run.map_files) + 1;
  // Two files and the output, twice, and what merge_width_for keeps free.
  constexpr long kNarrowestMerges = 2 * (2 + 1) + kSpareDescriptors;
  const long reduce = run.reducers;
  *need = open_descriptors() + outputs + std::max({kMap, route, kNarrowestMerges, reduce});
  return *limit < 0 || *limit >= *need;
}
