// Tests of the choice of a run's number of reducers from what the map
// stage counted.

#include "Planning.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class Load {
 public:
  Load() : counts_(new std::uint64_t[routing::kLoadResidues]()) { table_.counts = counts_.get(); }
  void add(unsigned int residue, std::uint64_t n) { counts_[residue] += n; }
  // n records spread evenly over the residues.
  void spread(std::uint64_t n) {
    for (unsigned int i = 0; i < routing::kLoadResidues; ++i) {
      counts_[i] += n / routing::kLoadResidues + (i < n % routing::kLoadResidues ? 1 : 0);
    }
  }
  const routing::LoadTable &table() const { return table_; }

 private:
  std::unique_ptr<std::uint64_t[]> counts_;
  routing::LoadTable table_;
};

TEST(Planning, PlansTheFewestReducersThatFitOneMergeAndNeverRefuses) {
  const std::uint64_t cap = static_cast<std::uint64_t>(reducer_capacity());
  EXPECT_EQ(cap, 128ull * 262144);
  const struct {
    const char *label;
    std::uint64_t spread;    // records spread over every residue
    std::uint64_t one_word;  // records of one word (residue 7)
    int requested;
    int reducers;
  } cases[] = {
      {"nothing", 0, 0, 0, 1},
      {"the Bible ten times", 8'000'000, 0, 0, 1},
      {"exactly one reducer's worth", cap, 0, 0, 1},
      {"one record more", cap + 1, 0, 0, 2},
      {"34 million, one reducer asked for", 34'000'000, 0, 1, 1},
      {"34 million, three asked for", 34'000'000, 0, 3, 3},
      {"34 million, two asked for", 34'000'000, 0, 2, 2},
      {"one word of 33 million", 1'000'000, 33'000'000, 0, 2},
      {"one word above a reducer's worth", 0, cap + 1, 0, 16},
      {"more than 16 reducers' worth", 16 * cap + 16, 0, 0, 16},
  };
  for (const auto &c : cases) {
    Load load;
    load.spread(c.spread);
    load.add(7, c.one_word);
    const ReducerPlan plan = plan_reducers(load.table(), c.requested);
    EXPECT_EQ(plan.reducers, c.reducers) << c.label;
    // Unasked, within one merge's worth unless no number keeps them within
    // it (those merge in passes).
    if (c.requested == 0) {
      EXPECT_EQ(plan.load <= cap, c.reducers < 16) << c.label;
    }
  }
  Load one;
  one.add(7, cap + 1);
  const ReducerPlan plan = plan_reducers(one.table(), 0);
  EXPECT_EQ(plan.largest_residue, cap + 1);
  EXPECT_EQ(plan.busiest, 7);  // with 16 reducers, 7 % 16
}

// The loads of every number of reducers, as the routing gives them, are
// the plan's: over a few residues (gathered once) and over many (the whole
// table walked), the busiest reducer and its records for each number asked.
TEST(Planning, BusiestReducerIsTheRoutingsForEveryNumber) {
  const struct {
    const char *label;
    unsigned int residues;  // residues holding records, spread over the table
  } cases[] = {{"a few residues", 300}, {"most residues", routing::kLoadResidues - 5}};
  for (const auto &c : cases) {
    Load load;
    std::uint64_t state = 11;
    const unsigned int step = routing::kLoadResidues / c.residues;
    for (unsigned int k = 0; k < c.residues; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      load.add(k * step + static_cast<unsigned int>(state >> 60) % step, 1 + (state >> 40));
    }
    for (int n = 1; n <= 16; ++n) {
      std::uint64_t loads[16];
      routing::reducer_loads(load.table(), n, loads);
      const int busiest =
          static_cast<int>(std::max_element(loads, loads + n) - loads);  // the first of equals
      const ReducerPlan plan = plan_reducers(load.table(), n);
      EXPECT_EQ(plan.reducers, n) << c.label;
      EXPECT_EQ(plan.busiest, busiest) << c.label << ", " << n << " reducers";
      EXPECT_EQ(plan.load, loads[busiest]) << c.label << ", " << n << " reducers";
    }
  }
}

}  // namespace
