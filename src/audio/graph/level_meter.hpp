#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace zarbo::audio::graph {

/// Peak and RMS level of the samples seen since the last reading, for
/// controllers' meters. Samples are in full-scale units (±1).
/// Thread safety: one thread adds (the stream's), one reads at a time; both
/// only touch atomics, so the real-time path never waits.
class LevelMeter {
 public:
  /// The level that stands for silence, and for an interval without samples.
  static constexpr float floor_dbfs = -120.0f;

  struct Reading {
    float peak_dbfs = floor_dbfs;
    float rms_dbfs = floor_dbfs;
  };

  void add(std::span<const float> samples) noexcept;

  /// The levels since the previous take(), and a fresh start.
  Reading take() noexcept;

 private:
  std::atomic<float> peak_{0.0f};
  std::atomic<double> sum_of_squares_{0.0};
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace zarbo::audio::graph
