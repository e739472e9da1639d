#include "analysis/mel_band_analyzer.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "analysis/check.hpp"

namespace zarbo::analysis {
namespace {

Window hamming(std::size_t size) {
  Window w{size, std::vector<float>(size)};
  const float denominator = static_cast<float>(size - 1);
  const float two_pi = static_cast<float>(2.0 * std::numbers::pi);
  for (std::size_t n = 0; n < size; ++n) {
    const float arg = two_pi * static_cast<float>(n) / denominator;
    w.coefficients[n] =
        0.54f - 0.46f * static_cast<float>(std::cos(static_cast<double>(arg)));
  }
  return w;
}

RealFft make_fft(std::size_t n) {
  auto fft = RealFft::create(n);
  // The window size is a fixed power of two within the supported range.
  require(fft.has_value(), "the spectral window size is not a valid FFT size");
  return std::move(*fft);
}

// A quotient of a value by a smoother that has decayed to zero (possible
// only where denormals are flushed) or of overflowed energies would be NaN
// or infinite, reach clients, and stick in the smoothers for good. Such a
// quotient counts as 0; every finite quotient is kept as it is.
inline float guarded_divide(float a, float b) {
  const float q = a / b;
  return std::isfinite(q) ? q : 0.0f;
}

}  // namespace

SpectralAnalyzer::SpectralAnalyzer(SpectralAnalyzerOptions options)
    : num_bands_(options.num_bands),
      sample_rate_(options.sample_rate),
      channels_(options.channels),
      peak_filter_(std::vector<float>(num_bands_, 0.1f), 0.01f, 0.99f),
      band_filter_(std::vector<float>(num_bands_, 0.1f), 0.5f, 0.99f),
      level_filter_(std::vector<float>(num_bands_, 0.1f), 0.01f, 0.99f),
      window_(hamming(window_frames)),
      filter_bank_(mel::mel_filter_bank(mel::FilterBankOptions{
          .num_bands = num_bands_,
          .fft_size = window_frames,
          .min_frequency = 200.0f,
          .max_frequency = 12000.0f,
          .sample_rate = sample_rate_,
          .htk = true,
          .normalize = std::nullopt,
      })),
      smoother_(std::nullopt),
      smoother_kernel_(smoother_.kernel(1.0f)),
      fft_(make_fft(window_frames)),
      mono_(window_frames),
      magnitudes_(window_frames / 2 + 1),
      energies_(num_bands_),
      smoothed_(num_bands_),
      normalised_(num_bands_),
      squared_(num_bands_),
      values_(num_bands_) {}

AnalyzerDescriptor SpectralAnalyzer::descriptor() const {
  AnalyzerDescriptor d;
  d.set_name("SpectralAnalyzer");
  return d;
}

Result<SpectralAnalyzer::Levels, AudioAnalysisError> SpectralAnalyzer::analyze(
    std::span<const float> samples, std::size_t frames, std::size_t channels) {
  if (frames != window_frames || samples.size() != frames * channels) {
    return fail(AudioAnalysisError{fmt::format(
        "expected a window of {} frames, got {}", window_frames, frames)});
  }

  // Loudest rectified channel per frame; `a > m` is false for NaN, which is
  // thereby skipped, and the fold starts at 0. The volume is kept in eight
  // lanes: mono holds no NaN, so the order of the maximum does not matter.
  constexpr std::size_t lanes = 8;
  float peak_lanes[lanes] = {};
  const float* s = samples.data();
  for (std::size_t t = 0; t < frames; t += lanes) {
    float m[lanes];
    if (channels == 2) {
      for (std::size_t i = 0; i < lanes; ++i) {
        const float a = std::fabs(s[2 * (t + i)]);
        const float b = std::fabs(s[2 * (t + i) + 1]);
        const float l = a > 0.0f ? a : 0.0f;
        m[i] = b > l ? b : l;
      }
    } else {
      for (std::size_t i = 0; i < lanes; ++i) {
        float acc = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
          const float a = std::fabs(s[(t + i) * channels + c]);
          acc = a > acc ? a : acc;
        }
        m[i] = acc;
      }
    }
    for (std::size_t i = 0; i < lanes; ++i) {
      mono_[t + i] = m[i];
      peak_lanes[i] = m[i] > peak_lanes[i] ? m[i] : peak_lanes[i];
    }
  }
  float volume = 0.0f;
  for (float v : peak_lanes) volume = v > volume ? v : volume;

  std::span<float> in = fft_.input();
  for (std::size_t n = 0; n < window_frames; ++n)
    in[n] = mono_[n] * window_.coefficients[n];
  std::span<const std::complex<float>> bins = fft_.execute();

  // hypot, in double as the C library computes it for finite parts.
  const float* parts = reinterpret_cast<const float*>(bins.data());
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const double re = parts[2 * k];
    const double im = parts[2 * k + 1];
    magnitudes_[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
  int any_nan = 0;
  for (float m : magnitudes_) any_nan |= m != m;
  if (any_nan) [[unlikely]] {
    // hypot is infinite when either part is, even beside a NaN.
    for (std::size_t k = 0; k < bins.size(); ++k) {
      if (std::isinf(bins[k].real()) || std::isinf(bins[k].imag()))
        magnitudes_[k] = std::numeric_limits<float>::infinity();
    }
  }

  filter_bank_.apply(magnitudes_, energies_);
  for (float& e : energies_) e = e * e;

  filters::GaussianFilter1d::apply(smoother_kernel_, energies_, smoothed_);
  float peak = -std::numeric_limits<float>::infinity();
  for (float v : smoothed_) peak = v > peak ? v : peak;

  std::span<const float> gain = peak_filter_.update_scalar(peak);
  for (std::size_t b = 0; b < num_bands_; ++b)
    normalised_[b] = guarded_divide(energies_[b], gain[b]);

  std::span<const float> smooth = band_filter_.update(normalised_);
  for (std::size_t b = 0; b < num_bands_; ++b)
    squared_[b] = smooth[b] * smooth[b];
  std::span<const float> level = level_filter_.update(squared_);
  for (std::size_t b = 0; b < num_bands_; ++b)
    values_[b] = guarded_divide(squared_[b], level[b]);

  return Levels{volume, values_};
}

Result<AnalysisResult, AudioAnalysisError> SpectralAnalyzer::analyze_samples(
    SampleBlock samples) {
  auto levels = analyze(samples.samples, samples.frames, samples.channels);
  if (!levels) return fail(std::move(levels.error()));
  AnalysisResult result;
  result.set_sequence(0);
  result.set_window_size(static_cast<std::uint32_t>(window_frames));
  auto* spectral = result.mutable_spectral();
  spectral->set_num_bands(static_cast<std::uint32_t>(num_bands_));
  spectral->set_volume(levels->volume);
  spectral->mutable_values()->Assign(levels->values.begin(),
                                     levels->values.end());
  return result;
}

}  // namespace zarbo::analysis
