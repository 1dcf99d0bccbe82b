// Progress counters of the running stage. The stages only count what they
// have done (bytes read, records routed, reducers finished); a display on
// another thread may watch the counters. Counting never changes what a stage
// writes to the console or into any file.

#ifndef VERBAMILL_REDUCER_STAGEPROGRESS_H_
#define VERBAMILL_REDUCER_STAGEPROGRESS_H_

#include <atomic>
#include <cstdint>

namespace stage_progress {

// What the counters of the current phase count.
enum Phase : int {
  kIdle = 0,     // no stage running
  kMap = 1,      // bytes of input read, of all input bytes (0: unknown)
  kShuffle = 2,  // map records routed, of all records
  kMerge = 3,    // reducers merged, of all reducers
  kReduce = 4,   // reducers reduced, of all reducers
};

struct Counters {
  std::atomic<int> phase{kIdle};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
};

// The process-wide counters.
inline Counters &counters() {
  static Counters c;
  return c;
}

// Starts phase p with total units to do (0 when not known).
inline void begin(Phase p, std::uint64_t total) {
  Counters &c = counters();
  c.done.store(0, std::memory_order_relaxed);
  c.total.store(total, std::memory_order_relaxed);
  c.phase.store(p, std::memory_order_release);
}

// Adds n units done to the current phase. Safe from any thread.
inline void advance(std::uint64_t n) { counters().done.fetch_add(n, std::memory_order_relaxed); }

// No stage is running any more.
inline void end() { counters().phase.store(kIdle, std::memory_order_release); }

}  // namespace stage_progress

#endif  // VERBAMILL_REDUCER_STAGEPROGRESS_H_
