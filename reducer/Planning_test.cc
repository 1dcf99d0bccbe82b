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
  void add(unsigned int residue, std::uint64_t n) { routing::load_add(&table_, residue, n); }
  // n records spread evenly over the residues.
  void spread(std::uint64_t n) {
    for (unsigned int i = 0; i < routing::kLoadResidues; ++i) {
      add(i, n / routing::kLoadResidues + (i < n % routing::kLoadResidues ? 1 : 0));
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

// A thread's counts reach the table wherever they fall: in its small
// table, spilled into its large one (the first and last residue of a block,
// the last residue of all), and only what was counted: the plan reads the
// blocks that were written and no others.
TEST(Planning, CountsFlushedFromAThreadReachThePlanWhereverTheyFall) {
  std::unique_ptr<std::uint64_t[]> total(new std::uint64_t[routing::kLoadResidues]());
  routing::LoadTable table;
  table.counts = total.get();
  std::unique_ptr<std::uint32_t[]> counts(new std::uint32_t[routing::kLoadResidues]());
  std::unique_ptr<routing::LocalLoad> local(new routing::LocalLoad);
  local->counts = counts.get();
  local->total = &table;
  // More distinct residues than the small table takes, so that the later
  // ones spill.
  std::vector<unsigned int> residues = {0, routing::kLoadBlockResidues - 1,
                                        routing::kLoadBlockResidues, routing::kLoadResidues - 1};
  for (unsigned int i = 0; i < routing::kLoadCacheSlots; ++i) {
    residues.push_back((i * 7919u + 13u) % routing::kLoadResidues);
  }
  residues.insert(residues.end(),
                  {5 * routing::kLoadBlockResidues - 1, routing::kLoadResidues - 2});
  std::vector<std::uint64_t> want(routing::kLoadResidues, 0);
  for (std::size_t i = 0; i < residues.size(); ++i) {
    const auto n = static_cast<std::uint32_t>(1 + i % 3);
    routing::load_count_n(local.get(), residues[i], n);
    want[residues[i]] += n;
  }
  routing::load_flush(local.get());
  routing::load_flush(local.get());  // an empty one adds nothing
  for (unsigned int i = 0; i < routing::kLoadResidues; ++i) {
    ASSERT_EQ(total[i], want[i]) << "residue " << i;
    ASSERT_EQ(counts[i], 0u) << "residue " << i << " left behind";
  }
  for (int n = 1; n <= 16; ++n) {
    std::uint64_t loads[16];
    std::uint64_t expected[16] = {};
    routing::reducer_loads(table, n, loads);
    for (unsigned int i = 0; i < routing::kLoadResidues; ++i) {
      expected[i % static_cast<unsigned int>(n)] += want[i];
    }
    for (int r = 0; r < n; ++r) EXPECT_EQ(loads[r], expected[r]) << n << " reducers, " << r;
  }
  EXPECT_EQ(plan_reducers(table, 0).largest_residue, *std::max_element(want.begin(), want.end()));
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
