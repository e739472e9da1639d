#pragma once

#include <chrono>

namespace zarbo::service {

/// Lets at most `fps` frames a second through, dropping the rest (never
/// delaying them). Results arrive with jitter, so a frame may come up to
/// half a period early (a virtual-scheduling rate limit): at 60 fps a
/// result every 16 ms still makes a frame each, while a faster stream is
/// thinned to 60 a second on average.
/// Thread safety: one thread at a time.
class FrameRateGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FrameRateGate(int fps)
      : period_(std::chrono::nanoseconds(1'000'000'000 / fps)) {}

  /// Whether a frame made at `now` goes out.
  bool pass(Clock::time_point now) noexcept {
    if (now + period_ / 2 < next_) return false;
    next_ = (now > next_ ? now : next_) + period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_{};
};

}  // namespace zarbo::service
