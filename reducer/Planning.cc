// The choice of a run's number of reducers.

#include "Planning.h"

#include <cstdio>

#include "WorkFiles.h"

namespace {

constexpr int kRefusalBytes = 1024;

}  // namespace

long long reducer_capacity() {
  return static_cast<long long>(workfiles::kMaxBatchFiles) * workfiles::kBatchRecords;
}

ReducerPlan plan_reducers(const routing::LoadTable &load, int requested) {
  ReducerPlan plan;
  for (unsigned int i = 0; i < routing::kLoadResidues; ++i) {
    if (load.counts[i] > plan.largest_residue) plan.largest_residue = load.counts[i];
  }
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
    plan.busiest = busiest;
    plan.load = loads[busiest];
    if (loads[busiest] <= cap) {
      plan.reducers = n;
      return plan;
    }
  }
  plan.reducers = 0;
  return plan;
}

// The message of a plan that no number of reducers (or not the one asked
// for) can carry.
std::string plan_refusal(const ReducerPlan &plan, int requested) {
  char msg[kRefusalBytes];
  const long long cap = reducer_capacity();
  if (requested > 0) {
    std::snprintf(msg, sizeof msg,
                  "with %d reducers, reducer %d would receive %llu words, more than the %lld "
                  "one reducer can take (%d batch files of %d); use more reducers",
                  requested, plan.busiest, static_cast<unsigned long long>(plan.load), cap,
                  workfiles::kMaxBatchFiles, workfiles::kBatchRecords);
  } else if (plan.largest_residue > static_cast<std::uint64_t>(cap)) {
    std::snprintf(msg, sizeof msg,
                  "one word occurs %llu times, more than the %lld one reducer can take "
                  "(%d batch files of %d); no number of reducers can count it in one run",
                  static_cast<unsigned long long>(plan.largest_residue), cap,
                  workfiles::kMaxBatchFiles, workfiles::kBatchRecords);
  } else {
    std::snprintf(msg, sizeof msg,
                  "even with %d reducers, reducer %d would receive %llu words, more than the "
                  "%lld one reducer can take; split the input into smaller runs",
                  workfiles::kMaxReducers, plan.busiest, static_cast<unsigned long long>(plan.load),
                  cap);
  }
  return msg;
}
