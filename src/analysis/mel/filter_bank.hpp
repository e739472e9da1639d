#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarbo::analysis::mel {

/// Construction options; the defaults are the values used when no options
/// are given at all.
struct FilterBankOptions {
  std::size_t num_bands = 128;
  std::size_t fft_size = 1024;
  float min_frequency = 64.0f;
  float max_frequency = 8000.0f;
  std::uint32_t sample_rate = 44100;
  bool htk = false;                      // true: HTK scale; false: piecewise
  std::optional<bool> normalize = true;  // equal-area bands only when true
};

/// Triangular weights mapping the fft_size / 2 + 1 magnitude bins of a real
/// FFT onto bands evenly spaced on the mel scale. Immutable once built.
class FilterBank {
 public:
  /// Bands x bins, row-major: weights()[b * bins() + k].
  std::span<const float> weights() const { return weights_; }
  float weight(std::size_t band, std::size_t bin) const {
    return weights_[band * bins_ + bin];
  }
  std::size_t bands() const { return bands_; }
  std::size_t bins() const { return bins_; }

  std::span<const float> fft_frequencies() const { return fft_frequencies_; }
  /// The bands + 2 edge frequencies in Hz.
  std::span<const float> mel_frequencies() const { return mel_frequencies_; }

  /// First bin and number of bins of the non-zero part of a band's row.
  struct Span {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  Span span(std::size_t band) const { return spans_[band]; }

  /// out[b] = sum over bins k ascending of weight(b, k) * magnitudes[k],
  /// touching only each band's non-zero bins (the zero terms add nothing).
  void apply(std::span<const float> magnitudes, std::span<float> out) const;

 private:
  friend FilterBank mel_filter_bank(std::optional<FilterBankOptions>);

  std::size_t bands_ = 0;
  std::size_t bins_ = 0;
  std::vector<float> weights_;
  std::vector<float> fft_frequencies_;
  std::vector<float> mel_frequencies_;
  std::vector<Span> spans_;
  std::vector<float> packed_;  // each band's non-zero span, back to back
};

/// Builds a mel filter bank. No options at all means FilterBankOptions{}.
FilterBank mel_filter_bank(
    std::optional<FilterBankOptions> options = std::nullopt);

float hz_to_mel(float hz, bool htk);
float mel_to_hz(float mel, bool htk);

}  // namespace zarbo::analysis::mel
