/*
 * Accumulates the peak and the sum of squares of incoming samples in relaxed atomics. take()
 * exchanges each accumulator back to zero and converts the result to dBFS.
 */
#include "audio/graph/level_meter.hpp"

#include <algorithm>
#include <cmath>

namespace zarbo::audio::graph {
namespace {

float to_dbfs(double amplitude) {
  if (!(amplitude > 0.0)) return LevelMeter::floor_dbfs;  // also NaN
  // Amplitude 0.5 gives 20·log10(0.5) ≈ -6.02 dBFS, and anything at or below 1e-6 lands on the
  // -120 floor.
  return std::max(LevelMeter::floor_dbfs,
                  static_cast<float>(20.0 * std::log10(amplitude)));
}

}  // namespace

void LevelMeter::add(std::span<const float> samples) noexcept {
  float peak = 0.0f;
  double sum = 0.0;
  for (float v : samples) {
    peak = std::max(peak, std::fabs(v));
    sum += static_cast<double>(v) * v;
  }
  float seen = peak_.load(std::memory_order_relaxed);
  // Raises the stored peak only while the new one is larger. A failed exchange reloads seen, so a
  // concurrent larger peak ends the loop.
  while (peak > seen &&
         !peak_.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
  }
  sum_of_squares_.fetch_add(sum, std::memory_order_relaxed);
  count_.fetch_add(samples.size(), std::memory_order_relaxed);
}

LevelMeter::Reading LevelMeter::take() noexcept {
  const float peak = peak_.exchange(0.0f, std::memory_order_relaxed);
  const double sum = sum_of_squares_.exchange(0.0, std::memory_order_relaxed);
  const auto count = count_.exchange(0, std::memory_order_relaxed);
  // With no samples since the last take, both levels read as the floor rather than dividing by
  // zero.
  if (count == 0) return {};
  return {to_dbfs(peak), to_dbfs(std::sqrt(sum / static_cast<double>(count)))};
}

}  // namespace zarbo::audio::graph
