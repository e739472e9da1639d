#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zarbo {

/// A session's playout delay in milliseconds as its sinks read it: shared
/// with the session's settings, which change it.
using PlayoutDelay = std::shared_ptr<const std::atomic<std::int32_t>>;

/// How long a sink with its own `latency` waits before it acts on
/// something captured at `capture_us` (wall clock, see wall_clock_us), so
/// that it shows at capture + delay: due = capture + delay - latency. Never
/// longer than the delay (a capture time from the future is not waited
/// for); zero when due has passed, the delay is shorter than the latency,
/// or the capture time is unknown (0).
inline std::chrono::microseconds playout_wait(std::int64_t capture_us,
                                              std::int32_t delay_ms,
                                              std::chrono::microseconds latency,
                                              std::int64_t now_us) {
  if (capture_us <= 0 || delay_ms <= 0) return {};
  const std::int64_t delay_us = std::int64_t{delay_ms} * 1000;
  const std::int64_t due = capture_us + delay_us - latency.count();
  return std::chrono::microseconds(std::clamp<std::int64_t>(due - now_us, 0,
                                                            delay_us));
}

}  // namespace zarbo
