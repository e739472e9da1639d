/*
 * Builds triangular mel filter banks and applies them to real-FFT magnitude spectra.
 * mel_filter_bank converts the frequency range to mel, spaces num_bands + 2 edges evenly there,
 * maps them back to Hz and fills a dense bands-by-bins weight table. It then trims each row to its
 * non-zero run, stores the runs back to back in packed_ and records each run's start and length in
 * spans_. FilterBank::apply walks packed_ and spans_ together in band order, so the two must be
 * built in the same order.
 */
#include "analysis/mel/filter_bank.hpp"

#include <cmath>

#include "analysis/check.hpp"

namespace zarbo::analysis::mel {
namespace {

// The piecewise scale: linear at 200/3 Hz per mel below 1 kHz, logarithmic
// with ln(6.4) / 27 per mel above; the constants are their float values.
constexpr float linear_step = 66.666664f;
constexpr float break_mel = 15.000001f;
constexpr float log_step = 0.068751775f;

// Transcendentals in double, rounded once to float.
float f_log10(float x) {
  return static_cast<float>(std::log10(static_cast<double>(x)));
}
float f_log(float x) {
  return static_cast<float>(std::log(static_cast<double>(x)));
}
float f_exp(float x) {
  return static_cast<float>(std::exp(static_cast<double>(x)));
}
float f_pow10(float x) {
  return static_cast<float>(std::pow(10.0, static_cast<double>(x)));
}

// Minimum and maximum that return the other operand when one is NaN.
float min_skip_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

}  // namespace

float hz_to_mel(float hz, bool htk) {
  if (htk) return 2595.0f * f_log10(1.0f + hz / 700.0f);
  // Above the break the scale is logarithmic: 2000 Hz gives 15 + ln(2) / 0.06875 ≈ 15 + 10.08 ≈
  // 25.08 mel.
  if (hz >= 1000.0f) return break_mel + f_log(hz / 1000.0f) / log_step;
  // Below 1 kHz the scale is linear: 500 Hz / 66.67 = 7.5 mel.
  return hz / linear_step;
}

float mel_to_hz(float mel, bool htk) {
  if (htk) return 700.0f * (f_pow10(mel / 2595.0f) - 1.0f);
  // The branch is chosen at break_mel, the image of 1 kHz, so a round trip through hz_to_mel stays
  // on the same piece of the scale.
  if (mel >= break_mel) return 1000.0f * f_exp(log_step * (mel - break_mel));
  return linear_step * mel;
}

FilterBank mel_filter_bank(std::optional<FilterBankOptions> options) {
  const FilterBankOptions o = options.value_or(FilterBankOptions{});
  FilterBank fb;
  const std::size_t nb = o.num_bands;
  // A real FFT of 1024 points yields 513 bins, from 0 Hz up to Nyquist.
  const std::size_t bins = o.fft_size / 2 + 1;
  fb.bands_ = nb;
  fb.bins_ = bins;
  fb.weights_.assign(nb * bins, 0.0f);

  fb.fft_frequencies_.resize(bins);
  const float nyquist = static_cast<float>(o.sample_rate) * 0.5f;
  // A single bin (FFT size below 2) sits at 0 Hz rather than at 0 * inf.
  const float step = bins > 1 ? nyquist / static_cast<float>(bins - 1) : 0.0f;
  for (std::size_t k = 0; k < bins; ++k)
    fb.fft_frequencies_[k] = static_cast<float>(k) * step;

  const float lo = hz_to_mel(o.min_frequency, o.htk);
  const float hi = hz_to_mel(o.max_frequency, o.htk);
  // The nb + 2 edges leave nb + 1 equal mel intervals. Band b spans edges b to b + 2 and peaks at
  // edge b + 1.
  const float mel_step = (hi - lo) / static_cast<float>(nb + 1);
  std::vector<float>& f = fb.mel_frequencies_;
  f.resize(nb + 2);
  for (std::size_t i = 0; i < nb + 2; ++i)
    f[i] = mel_to_hz(lo + static_cast<float>(i) * mel_step, o.htk);

  const bool normalize = o.normalize.value_or(false);
  for (std::size_t b = 0; b < nb; ++b) {
    const float d_lower = f[b + 1] - f[b];
    const float d_upper = f[b + 2] - f[b + 1];
    // Scaling by 2 / width gives each triangle an area of one when normalize is set.
    const float area = 2.0f / (f[b + 2] - f[b]);
    float* row = fb.weights_.data() + b * bins;
    for (std::size_t k = 0; k < bins; ++k) {
      // For edges 100, 200 and 400 Hz and a bin at 150 Hz, lower = 0.5 and upper = 250 / 200 =
      // 1.25. The minimum, 0.5, lies on the rising side. Bins outside the edges give a negative
      // value, which clamps to 0.
      const float lower = -(f[b] - fb.fft_frequencies_[k]) / d_lower;
      const float upper = (f[b + 2] - fb.fft_frequencies_[k]) / d_upper;
      // Coinciding edges make a 0 / 0 here, and that NaN is dropped in favour of the other ramp.
      const float m = min_skip_nan(lower, upper);
      float w = m > 0.0f ? m : 0.0f;  // NaN clamps to 0
      if (normalize) w *= area;
      row[k] = w;
    }
  }

  fb.spans_.resize(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    const float* row = fb.weights_.data() + b * bins;
    std::size_t first = 0;
    while (first < bins && row[first] == 0.0f) ++first;
    std::size_t end = bins;
    while (end > first && row[end - 1] == 0.0f) --end;
    fb.spans_[b] = {first, end - first};
    fb.packed_.insert(fb.packed_.end(), row + first, row + end);
  }
  return fb;
}

void FilterBank::apply(std::span<const float> magnitudes,
                       std::span<float> out) const {
  require(magnitudes.size() == bins_ && out.size() == bands_,
          "filter bank input has the wrong shape");
  const float* w = packed_.data();
  for (std::size_t b = 0; b < bands_; ++b) {
    const Span s = spans_[b];
    const float* m = magnitudes.data() + s.first;
    float acc = 0.0f;
    for (std::size_t i = 0; i < s.count; ++i) acc += w[i] * m[i];
    out[b] = acc;
    // Stepping by the band's count lands w on the start of the next band's packed run.
    w += s.count;
  }
}

}  // namespace zarbo::analysis::mel
