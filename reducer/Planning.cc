// The choice of a run's number of reducers.

#include "Planning.h"

#include "WorkFiles.h"

long long reducer_capacity() {
  return static_cast<long long>(workfiles::kMaxBatchFiles) * workfiles::kBatchRecords;
}

ReducerPlan plan_reducers(const routing::LoadTable &load, int requested) {
  ReducerPlan plan;
  routing::load_blocks_each(load.written, [&](unsigned int first, unsigned int end) {
    for (unsigned int i = first; i < end; ++i) {
      if (load.counts[i] > plan.largest_residue) plan.largest_residue = load.counts[i];
    }
  });
  const std::uint64_t cap = static_cast<std::uint64_t>(reducer_capacity());
  const int first = requested > 0 ? requested : 1;
  const int last = requested > 0 ? requested : workfiles::kMaxReducers;
  for (int n = first; n <= last; ++n) {
    std::uint64_t loads[workfiles::kMaxReducers];
    routing::reducer_loads(load, n, loads);
    int busiest = 0;
    for (int r = 1; r < n; ++r) {
      if (loads[r] > loads[busiest]) busiest = r;
    }
    plan.reducers = n;
    plan.busiest = busiest;
    plan.load = loads[busiest];
    if (loads[busiest] <= cap) break;
  }
  return plan;
}
