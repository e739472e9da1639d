/*
 * Estimates tempo from a ten-second window through a fixed chain of calls. `create` checks the
 * configuration and builds the band-pass kernel. `detect` runs the samples through the persistent
 * `QuantisedEnvelope`, then `detect_peaks` picks half-second maxima. `find_intervals` turns pairs
 * of peaks into tempo votes, and `rank_groups` orders them so the front group's tempo is logged
 * and returned. `analyze_samples` wraps that tempo in an `AnalysisResult` with sequence 0 and the
 * analyzer's window size.
 */
#include "analysis/bpm/bpm_detection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "analysis/filters/fir.hpp"
#include "common/log.hpp"
#include "common/log_source.hpp"

namespace zarbo::analysis::bpm {
namespace {

// The tempo of a peak distance is this numerator over the distance in samples; at 44.1 kHz it is
// 2,646,000, so 22,050 samples apart gives 120 BPM.
std::uint32_t bpm_numerator(std::uint32_t sample_rate) {
  return sample_rate * 60u;  // wraps like the 32-bit product it is
}

}  // namespace

std::vector<PeakIntervalGroup> rank_groups(
    std::vector<PeakIntervalGroup> groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const PeakIntervalGroup& a, const PeakIntervalGroup& b) {
                     return a.count > b.count;
                   });
  return groups;
}

Result<BpmDetectionAnalyzer, BpmDetectionError> BpmDetectionAnalyzer::create(
    BpmDetectionAnalyzerConfig config) {
  auto invalid = [](std::string m) {
    return fail(BpmDetectionError{BpmDetectionError::Kind::INVALID_CONFIG,
                                  std::move(m)});
  };
  // Rate 0 (or a rate whose rate * 60 wraps to 0) makes every tempo
  // candidate 0 and the folding loop endless; rate 1 gives empty parts.
  if (config.sample_rate < 2 || bpm_numerator(config.sample_rate) == 0)
    return invalid(
        fmt::format("unsupported sample rate {} Hz", config.sample_rate));
  // Written as negated conditions so that a NaN edge or width, for which every comparison is
  // false, is rejected too.
  if (!(config.low_frequency > 0.0 &&
        config.low_frequency <= config.high_frequency &&
        std::isfinite(config.high_frequency)))
    return invalid(
        fmt::format("band edges {} Hz to {} Hz are not 0 < low <= high",
                    config.low_frequency, config.high_frequency));
  if (!(config.transition_bandwidth > 0.0 &&
        config.transition_bandwidth <= 0.5))
    return invalid(fmt::format("transition bandwidth {} is not in (0, 0.5]",
                               config.transition_bandwidth));
  const double low =
      filters::cutoff_from_frequency(config.low_frequency, config.sample_rate);
  const double high =
      filters::cutoff_from_frequency(config.high_frequency, config.sample_rate);
  return BpmDetectionAnalyzer(
      config, filters::bandpass_filter(low, high, config.transition_bandwidth));
}

// Both sizes truncate through float: 44.1 kHz gives parts of 22,050 and a window of 441,000 frames
// (20 parts); 11,025 Hz gives parts of 5,512. A rate of at least 2 keeps parts at one sample or
// more.
BpmDetectionAnalyzer::BpmDetectionAnalyzer(BpmDetectionAnalyzerConfig config,
                                           std::vector<double> kernel)
    : config_(config),
      part_size_(static_cast<std::size_t>(
          0.5f * static_cast<float>(config.sample_rate))),
      window_size_(static_cast<std::size_t>(
          10.0f * static_cast<float>(config.sample_rate))),
      signal_(std::move(kernel)),
      // The same estimate comes ~60 times a second: collapsed per analyzer.
      report_([source = std::make_shared<LogSource>()](std::string_view line) {
        source->out(line);
      }) {}

AnalyzerDescriptor BpmDetectionAnalyzer::descriptor() const {
  AnalyzerDescriptor d;
  d.set_name("BpmDetectionAnalyzer");
  return d;
}

Result<AnalysisResult, AudioAnalysisError>
BpmDetectionAnalyzer::analyze_samples(SampleBlock samples) {
  auto bpm = detect(samples.samples, samples.frames, samples.channels);
  if (!bpm) return fail(AudioAnalysisError{std::move(bpm.error().message)});
  AnalysisResult result;
  result.set_sequence(0);
  result.set_window_size(static_cast<std::uint32_t>(window_size_));
  result.mutable_bpm_detection()->set_bpm(*bpm);
  return result;
}

Result<float, BpmDetectionError> BpmDetectionAnalyzer::detect(
    std::span<const float> samples, std::size_t frames, std::size_t channels) {
  std::span<const std::int16_t> quantised =
      signal_.update(samples, frames, channels);
  const std::vector<Peak> peaks = detect_peaks(quantised);
  // A part whose loudest sample is 0 holds no beat: digital silence would
  // otherwise put every peak at the end of its part, exactly 120 BPM apart.
  const auto audible =
      std::count_if(peaks.begin(), peaks.end(),
                    [](const Peak& p) { return p.amplitude > 0; });
  if (audible < 2) return fail(BpmDetectionError::no_matches());

  const std::vector<PeakIntervalGroup> groups =
      rank_groups(find_intervals(peaks));
  if (groups.empty()) return fail(BpmDetectionError::no_matches());
  report_(fmt::format("guessed {} BPM", groups.front().bpm));
  return groups.front().bpm;
}

std::vector<Peak> BpmDetectionAnalyzer::detect_peaks(
    std::span<const std::int16_t> signal) const {
  // Only whole parts count; samples after the last whole part are ignored.
  const std::size_t parts = static_cast<std::size_t>(
      static_cast<float>(signal.size()) / static_cast<float>(part_size_));
  std::vector<Peak> peaks;
  peaks.reserve(parts);
  for (std::size_t p = 0; p < parts; ++p) {
    const std::int16_t* part = signal.data() + p * part_size_;
    // The backward scan from the part's end stops at the last sample equal to the maximum; it
    // always stops because that maximum occurs in the part.
    std::int16_t top = std::numeric_limits<std::int16_t>::min();
    for (std::size_t i = 0; i < part_size_; ++i)
      top = part[i] > top ? part[i] : top;
    std::size_t at = part_size_;
    while (part[--at] != top) {
    }
    peaks.push_back({p * part_size_ + at, top});
  }
  std::stable_sort(
      peaks.begin(), peaks.end(),
      [](const Peak& a, const Peak& b) { return a.amplitude > b.amplitude; });
  // Keeps the louder half, rounded down: 20 parts keep 10 peaks, 21 keep 10. The stable sort lets
  // the earlier peak win among equal amplitudes.
  peaks.resize(static_cast<std::size_t>(static_cast<float>(parts) * 0.5f));
  // Back in ascending position, so every later peak lies in a later part and each distance in
  // `find_intervals` is positive.
  std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
    return a.position < b.position;
  });
  return peaks;
}

std::vector<PeakIntervalGroup> BpmDetectionAnalyzer::find_intervals(
    std::span<const Peak> peaks) const {
  const float numerator =
      static_cast<float>(bpm_numerator(config_.sample_rate));
  std::vector<PeakIntervalGroup> groups;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    // Each peak votes with at most its next nine peaks.
    for (std::size_t j = i + 1; j < peaks.size() && j <= i + 9; ++j) {
      const std::size_t distance = peaks[j].position - peaks[i].position;
      float candidate = numerator / static_cast<float>(distance);
      // Unreachable for peaks in distinct parts; keeps the folding finite.
      if (!(candidate > 0.0f) || std::isinf(candidate)) continue;
      while (candidate < 90.0f) candidate *= 2.0f;
      while (candidate > 180.0f) candidate /= 2.0f;
      // Rounding after folding keeps every candidate a whole number within 90..180; for example,
      // 44,100 samples at 44.1 kHz gives 60, doubled to 120, and 15,000 samples gives 176.4,
      // rounded to 176.
      candidate = std::round(candidate);
      bool matched = false;
      for (PeakIntervalGroup& g : groups) {
        // Candidates are whole numbers, so this compares for equality. A candidate only creates a
        // group when none matches, so at most one group ever matches.
        if (std::fabs(g.bpm - candidate) <
            std::numeric_limits<float>::epsilon()) {
          ++g.count;
          matched = true;
        }
      }
      if (!matched) groups.push_back({1, candidate});
    }
  }
  return groups;
}

}  // namespace zarbo::analysis::bpm
