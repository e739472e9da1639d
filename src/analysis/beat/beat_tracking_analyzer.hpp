#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/analyzer.hpp"
#include "analysis/beat/beat_phase.hpp"
#include "analysis/beat/onset_strength.hpp"
#include "analysis/beat/tempo_estimator.hpp"

namespace zarbo::analysis::beat {

struct BeatTrackingAnalyzerConfig {
  std::uint32_t sample_rate = 44100;  // of the input
  std::uint16_t channels = 2;         // recorded only
};

struct BeatTrackingError {
  std::string message;
};

/// What one call reports.
struct BeatState {
  float bpm = 0.0f;         // 0 without a tempo
  float confidence = 0.0f;  // 0 without a tempo
  bool beat = false;        // a beat fell in the audio of this call
  float phase = 0.0f;       // within the current beat, 0 at the beat
};

/// A causal beat tracker: tempo, confidence, beats and beat phase of a
/// live stream, one result per call. Each call consumes only the audio that
/// is new since the previous one (told by the window's stream position), so
/// the node's timing does not matter; the tracker's own latency is under
/// one onset frame (10 ms).
/// Thread safety: one instance is used by one thread at a time.
class BeatTrackingAnalyzer final : public Analyzer {
 public:
  /// Frames per window: room for the audio that arrives between two calls
  /// even when the analyzer thread is held up on a busy machine (743 ms at
  /// 44.1 kHz); frames older than the window when a call comes are lost.
  static constexpr std::size_t window_frames = 32768;

  /// Fails for a sample rate outside 8 kHz .. 384 kHz.
  static Result<BeatTrackingAnalyzer, BeatTrackingError> create(
      BeatTrackingAnalyzerConfig config = {});

  Result<AnalysisResult, AudioAnalysisError> analyze_samples(
      SampleBlock samples) override;
  std::size_t window_size() const override { return window_frames; }
  AnalyzerDescriptor descriptor() const override;

  /// Feeds the newest `new_frames` rows of `samples` (rows of `channels`
  /// values) and reports the state after them.
  BeatState track(std::span<const float> samples, std::size_t channels,
                  std::size_t new_frames);

  const BeatTrackingAnalyzerConfig& config() const { return config_; }

 private:
  explicit BeatTrackingAnalyzer(BeatTrackingAnalyzerConfig config);

  BeatTrackingAnalyzerConfig config_;
  OnsetStrength onsets_;
  TempoEstimator tempo_;
  BeatPhase phase_;
  std::uint64_t stream_end_ = 0;  // stream position after the last call
  bool positioned_ = false;
  float last_phase_ = 0.0f;
  std::vector<float> mono_;
  std::vector<float> fresh_onsets_;
};

}  // namespace zarbo::analysis::beat
