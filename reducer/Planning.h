// The number of reducers of a run, chosen from what the map stage counted
// (Routing.h: the records of every hash residue), and why a plan cannot
// carry an input when none can.

#ifndef VERBAMILL_REDUCER_PLANNING_H_
#define VERBAMILL_REDUCER_PLANNING_H_

#include <cstdint>
#include <string>

#include "Routing.h"

// Records one reducer may receive: its 128 batch files of 262144 records.
long long reducer_capacity();

// Outcome of plan_reducers.
struct ReducerPlan {
  int reducers = 0;                   // the number to use; 0: none fits
  int busiest = 0;                    // with reducers (or, when none fits, with the
  std::uint64_t load = 0;             //   requested or largest number): the busiest
                                      //   reducer and the records it would receive
  std::uint64_t largest_residue = 0;  // records of the busiest hash residue
};

// Chooses the reducers from what the map stage counted: requested (1..16)
// when every reducer then stays within reducer_capacity(), or, with
// requested 0, the fewest that keep every reducer within it.
ReducerPlan plan_reducers(const routing::LoadTable &load, int requested);

// One line saying why plan, made for requested reducers (0: the fewest
// that fit), carries no input.
// REQUIRES: plan.reducers == 0.
std::string plan_refusal(const ReducerPlan &plan, int requested);

#endif  // VERBAMILL_REDUCER_PLANNING_H_
