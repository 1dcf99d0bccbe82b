// The choice of a run's number of reducers.

#include "Planning.h"

#include <array>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "WorkFiles.h"

namespace {

using workfiles::kMaxReducers;

// A residue that received records, and how many.
struct Residue {
  unsigned int residue;
  std::uint64_t count;
};

// A table with more residues than this holding records is walked whole for
// each number of reducers; below it, its residues are gathered once (a text
// of a few thousand distinct words touches a few thousand of them).
constexpr std::size_t kMostSparseResidues = routing::kLoadResidues / 8;

// The loads of N reducers from the gathered residues (N a constant: the
// remainder is a multiplication).
template <unsigned int N>
void sparse_loads(const std::vector<Residue> &residues, std::uint64_t *loads) {
  for (unsigned int r = 0; r < N; ++r) loads[r] = 0;
  for (const Residue &e : residues) loads[e.residue % N] += e.count;
}

using SparseLoads = void (*)(const std::vector<Residue> &, std::uint64_t *);

template <std::size_t... I>
constexpr std::array<SparseLoads, sizeof...(I)> sparse_table(std::index_sequence<I...>) {
  return {&sparse_loads<static_cast<unsigned int>(I + 1)>...};
}

// sparse_loads<n> for n = 1 .. 16, by n - 1.
constexpr std::array<SparseLoads, kMaxReducers> kSparseLoads =
    sparse_table(std::make_index_sequence<kMaxReducers>{});

// The residues of load that received records, when they are few enough
// (returns false when they are not, or memory is short: residues is then
// of no use), and the most records of one residue in *largest.
bool gather_residues(const routing::LoadTable &load, std::vector<Residue> *residues,
                     std::uint64_t *largest) {
  bool sparse = true;
  routing::load_blocks_each(load.written, [&](unsigned int first, unsigned int end) {
    for (unsigned int i = first; i < end; ++i) {
      const std::uint64_t c = load.counts[i];
      if (c == 0) continue;
      if (c > *largest) *largest = c;
      if (!sparse) continue;
      if (residues->size() == kMostSparseResidues) {
        sparse = false;
        continue;
      }
      try {
        residues->push_back({i, c});
      } catch (const std::bad_alloc &) {
        sparse = false;
      }
    }
  });
  return sparse;
}

}  // namespace

// Picks how many reducers share the counted records by trying numbers in ascending order against
// one reducer's capacity, 128 * 262144 = 33554432 records.
long long reducer_capacity() {
  return static_cast<long long>(workfiles::kMaxBatchFiles) * workfiles::kBatchRecords;
}

ReducerPlan plan_reducers(const routing::LoadTable &load, int requested) {
  ReducerPlan plan;
  std::vector<Residue> residues;
  const bool sparse = gather_residues(load, &residues, &plan.largest_residue);
  const std::uint64_t cap = static_cast<std::uint64_t>(reducer_capacity());
  const int first = requested > 0 ? requested : 1;
  const int last = requested > 0 ? requested : kMaxReducers;
  for (int n = first; n <= last; ++n) {
    std::uint64_t loads[kMaxReducers];
    if (sparse) {
      kSparseLoads[static_cast<std::size_t>(n - 1)](residues, loads);
    } else {
      routing::reducer_loads(load, n, loads);
    }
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
