#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/analyzer.hpp"
#include "analysis/fft.hpp"
#include "analysis/filters/exp_smoothing.hpp"
#include "analysis/filters/gaussian.hpp"
#include "analysis/mel/filter_bank.hpp"

namespace zarbo::analysis {

struct SpectralAnalyzerOptions {
  std::size_t num_bands = 24;
  std::uint32_t sample_rate = 44100;  // of the input: places the mel bands
  std::uint16_t channels = 2;         // recorded only
};

/// A window of `size` frames and its coefficients.
struct Window {
  std::size_t size = 0;
  std::vector<float> coefficients;
};

/// Mel-band levels of a 2048-frame window: rectified loudest-channel
/// envelope, Hamming window, real FFT, mel projection, energies normalised by
/// a smoothed peak level, then smoothed per band. Each value is about 1 while
/// its band rises or holds and falls towards 0 as the band dies away.
class SpectralAnalyzer final : public Analyzer {
 public:
  static constexpr std::size_t window_frames = 2048;

  explicit SpectralAnalyzer(SpectralAnalyzerOptions options = {});

  /// What one analysis yields; `values` stays valid until the next call.
  struct Levels {
    float volume = 0.0f;
    std::span<const float> values;
  };

  /// The analysis without building a message: `samples` holds `frames` rows
  /// of `channels` values. Allocates nothing. A row count other than
  /// window_size() is an error and leaves the smoothing state untouched.
  Result<Levels, AudioAnalysisError> analyze(std::span<const float> samples,
                                             std::size_t frames,
                                             std::size_t channels);

  Result<AnalysisResult, AudioAnalysisError> analyze_samples(
      SampleBlock samples) override;
  std::size_t window_size() const override { return window_frames; }
  AnalyzerDescriptor descriptor() const override;

  std::size_t num_bands() const { return num_bands_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  const mel::FilterBank& filter_bank() const { return filter_bank_; }
  const Window& window() const { return window_; }

 private:
  std::size_t num_bands_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  filters::ExpSmoothingFilter peak_filter_;
  filters::ExpSmoothingFilter band_filter_;
  filters::ExpSmoothingFilter level_filter_;
  Window window_;
  mel::FilterBank filter_bank_;
  filters::GaussianFilter1d smoother_;
  filters::GaussianKernel smoother_kernel_;
  RealFft fft_;

  // Scratch, sized once.
  std::vector<float> mono_;
  std::vector<float> magnitudes_;
  std::vector<float> energies_;
  std::vector<float> smoothed_;
  std::vector<float> normalised_;
  std::vector<float> squared_;
  std::vector<float> values_;
};

}  // namespace zarbo::analysis
