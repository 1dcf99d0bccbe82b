// Stage timer of the reducer program's stages: the monotonic clock read at a
// stage's start and end, reported as single-precision seconds.

#ifndef VERBAMILL_REDUCER_STAGETIMER_H_
#define VERBAMILL_REDUCER_STAGETIMER_H_

#include <ctime>

// Returns the current reading of the monotonic clock.
inline timespec stage_clock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Seconds from start to finish: the nanosecond difference / 1e9 plus the
// second difference, computed in double and narrowed to float.
inline float stage_seconds(const timespec &start, const timespec &finish) {
  const double secs = static_cast<double>(finish.tv_nsec - start.tv_nsec) / 1e9 +
                      static_cast<double>(finish.tv_sec - start.tv_sec);
  return static_cast<float>(secs);
}

#endif  // VERBAMILL_REDUCER_STAGETIMER_H_
