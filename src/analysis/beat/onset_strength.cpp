#include "analysis/beat/onset_strength.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "analysis/check.hpp"

namespace zarbo::analysis::beat {
namespace {

constexpr std::size_t band_count = 40;
constexpr float lowest_hz = 30.0f;
constexpr float highest_hz = 11000.0f;
// log(1 + compression * mean magnitude): near-linear for the faintest
// sounds, so the noise floor adds little flux, logarithmic above.
constexpr float compression = 100.0f;
// Per band and frame, rises below this (about 10% in level) are not onsets.
constexpr float least_rise = 0.1f;

std::size_t fft_size_for(std::size_t hop) {
  std::size_t n = 256;
  while (n < 2 * hop && n < 4096) n *= 2;
  return n;
}

RealFft make_fft(std::size_t n) {
  // Results must be the same bits in every run.
  auto fft = RealFft::create(n);
  require(fft.has_value(), "the onset FFT size is not a valid FFT size");
  return std::move(*fft);
}

}  // namespace

OnsetStrength::OnsetStrength(std::uint32_t sample_rate)
    : hop_(std::max<std::size_t>(1, (sample_rate + 50) / 100)),
      frame_rate_(static_cast<double>(sample_rate) / static_cast<double>(hop_)),
      fft_(make_fft(fft_size_for(hop_))),
      bank_(mel::mel_filter_bank(mel::FilterBankOptions{
          .num_bands = band_count,
          .fft_size = fft_.size(),
          .min_frequency = lowest_hz,
          .max_frequency =
              std::min(highest_hz, 0.45f * static_cast<float>(sample_rate)),
          .sample_rate = sample_rate,
          .htk = true,
          .normalize = std::nullopt,
      })),
      window_(fft_.size()),
      inverse_width_(band_count),
      recent_(fft_.size(), 0.0f),
      magnitudes_(fft_.size() / 2 + 1),
      bands_(band_count),
      previous_(band_count, 0.0f) {
  const std::size_t n = fft_.size();
  for (std::size_t i = 0; i < n; ++i)
    window_[i] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                             static_cast<double>(n)));
  for (std::size_t b = 0; b < band_count; ++b) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < bank_.bins(); ++k) sum += bank_.weight(b, k);
    // A band with no bin under it (a very low rate) stays silent.
    inverse_width_[b] = sum > 0.0f ? 1.0f / sum : 0.0f;
  }
}

void OnsetStrength::push(std::span<const float> mono, std::vector<float>& out) {
  const std::size_t n = recent_.size();
  std::size_t i = 0;
  while (i < mono.size()) {
    const std::size_t take = std::min(hop_ - filled_, mono.size() - i);
    // Shift the newest samples in at the end; hops are short against the
    // FFT size, so the move stays cheap.
    std::move(recent_.begin() + static_cast<std::ptrdiff_t>(take),
              recent_.end(), recent_.begin());
    std::copy(mono.begin() + static_cast<std::ptrdiff_t>(i),
              mono.begin() + static_cast<std::ptrdiff_t>(i + take),
              recent_.begin() + static_cast<std::ptrdiff_t>(n - take));
    i += take;
    filled_ += take;
    if (filled_ == hop_) {
      filled_ = 0;
      out.push_back(next_value());
    }
  }
}

float OnsetStrength::next_value() {
  std::span<float> in = fft_.input();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float x = recent_[i];
    // A NaN or infinite sample would poison the history for good.
    in[i] = std::isfinite(x) ? x * window_[i] : 0.0f;
  }
  std::span<const std::complex<float>> bins = fft_.execute();
  for (std::size_t k = 0; k < bins.size(); ++k)
    magnitudes_[k] = std::abs(bins[k]);
  bank_.apply(magnitudes_, bands_);
  float flux = 0.0f;
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    const float level = std::log1p(compression * bands_[b] * inverse_width_[b]);
    const float rise = level - previous_[b] - least_rise;
    if (rise > 0.0f) flux += rise;
    previous_[b] = level;
  }
  return flux;
}

}  // namespace zarbo::analysis::beat
