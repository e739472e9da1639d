#pragma once

#include <time.h>

#include <cstdint>

namespace zarbo {

/// CLOCK_REALTIME in microseconds since the Unix epoch: the clock capture
/// times, clock sync answers and playout times are on.
inline std::int64_t wall_clock_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace zarbo
