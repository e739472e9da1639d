#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analyzer.hpp"
#include "analysis/bpm/quantised_envelope.hpp"

namespace zarbo::analysis::bpm {

struct BpmDetectionAnalyzerConfig {
  double high_frequency = 150.0;       // Hz, upper edge of the band-pass
  double low_frequency = 100.0;        // Hz, lower edge
  double transition_bandwidth = 0.01;  // fraction of the sample rate
  std::uint32_t sample_rate = 44100;   // of the input
  std::uint16_t channels = 2;          // recorded only
};

struct BpmDetectionError {
  enum class Kind : std::uint8_t { NO_MATCHES, INVALID_CONFIG };
  Kind kind = Kind::NO_MATCHES;
  std::string message;

  static BpmDetectionError no_matches() {
    return {Kind::NO_MATCHES, "did not find sufficient matches"};
  }
  friend bool operator==(const BpmDetectionError&,
                         const BpmDetectionError&) = default;
};

struct Peak {
  std::size_t position = 0;  // sample index in the filtered signal
  std::int16_t amplitude = 0;
  friend bool operator==(const Peak&, const Peak&) = default;
};

struct PeakIntervalGroup {
  std::size_t count = 0;  // votes
  float bpm = 0.0f;       // a whole number from 90 to 180
  friend bool operator==(const PeakIntervalGroup&,
                         const PeakIntervalGroup&) = default;
};

/// Most votes first; among equal counts the group created first.
std::vector<PeakIntervalGroup> rank_groups(
    std::vector<PeakIntervalGroup> groups);

/// Tempo of the last ten seconds: the rectified envelope band-passed to
/// 100..150 Hz and quantised, the loudest sample of every half second, the
/// louder half of those, and the most frequent distance between nearby peaks
/// as a tempo folded into 90..180 BPM. Each estimate is also reported as the
/// line "guessed {} BPM".
class BpmDetectionAnalyzer final : public Analyzer {
 public:
  /// Fails for a configuration the analysis cannot run with: a sample rate
  /// below 2 Hz (or one whose rate * 60 wraps to 0 in 32 bits), band edges
  /// that are not 0 < low <= high, or a transition width not in (0, 0.5].
  static Result<BpmDetectionAnalyzer, BpmDetectionError> create(
      BpmDetectionAnalyzerConfig config = {});

  Result<AnalysisResult, AudioAnalysisError> analyze_samples(
      SampleBlock samples) override;
  std::size_t window_size() const override { return window_size_; }
  AnalyzerDescriptor descriptor() const override;

  /// The tempo of `frames` rows of `channels` samples.
  Result<float, BpmDetectionError> detect(std::span<const float> samples,
                                          std::size_t frames,
                                          std::size_t channels);

  /// The loudest sample of each whole part (the last of equal maxima), the
  /// louder half of them (stably), in ascending position.
  std::vector<Peak> detect_peaks(std::span<const std::int16_t> signal) const;

  /// Votes for the tempo of every pair of peaks up to nine apart, in the
  /// order the groups were created.
  std::vector<PeakIntervalGroup> find_intervals(
      std::span<const Peak> peaks) const;

  /// Where the "guessed {} BPM" lines go; standard output by default.
  void set_report(std::function<void(std::string_view line)> report) {
    report_ = std::move(report);
  }

  const BpmDetectionAnalyzerConfig& config() const { return config_; }
  std::size_t part_size() const { return part_size_; }
  std::span<const double> kernel() const { return signal_.kernel(); }
  /// The reused shift of the last call's filtering, or nullopt when it ran
  /// in full.
  std::optional<std::size_t> last_shift() const { return signal_.last_shift(); }

 private:
  BpmDetectionAnalyzer(BpmDetectionAnalyzerConfig config,
                       std::vector<double> kernel);

  BpmDetectionAnalyzerConfig config_;
  std::size_t part_size_;
  std::size_t window_size_;
  QuantisedEnvelope signal_;
  std::function<void(std::string_view line)> report_;
};

}  // namespace zarbo::analysis::bpm
