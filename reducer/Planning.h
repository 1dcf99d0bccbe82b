// The number of reducers of a run, chosen from what the map stage counted
// (Routing.h: the records of every hash residue).

#ifndef VERBAMILL_REDUCER_PLANNING_H_
#define VERBAMILL_REDUCER_PLANNING_H_

#include <cstdint>

#include "Routing.h"

// Records one reducer merges in a single pass: its 128 batch files of
// 262144 records. A reducer with more is merged in passes.
long long reducer_capacity();

// Outcome of plan_reducers.
struct ReducerPlan {
  int reducers = 0;                   // the number to use (1..16)
  int busiest = 0;                    // with reducers: the busiest reducer
  std::uint64_t load = 0;             //   and the records it receives
  std::uint64_t largest_residue = 0;  // records of the busiest hash residue
};

// Chooses the reducers from what the map stage counted: requested (1..16)
// when given, whatever each then receives; with requested 0, the fewest
// that keep every reducer within reducer_capacity(), or all 16 when no
// number does (one word alone may be more: its reducer merges in passes).
ReducerPlan plan_reducers(const routing::LoadTable &load, int requested);

#endif  // VERBAMILL_REDUCER_PLANNING_H_
