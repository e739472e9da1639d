#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/fft.hpp"
#include "analysis/mel/filter_bank.hpp"

namespace zarbo::analysis::beat {

/// Onset strength of a mono stream at about 100 frames per second: the
/// positive spectral flux of a log-compressed mel spectrum. Each hop of
/// new samples yields one value that rises where a note or a drum starts.
/// Rises too small to be an onset (the ripple of a steady tone) are
/// ignored.
/// Thread safety: one instance is used by one thread at a time.
class OnsetStrength {
 public:
  explicit OnsetStrength(std::uint32_t sample_rate);

  /// Samples per onset frame: the sample rate / 100, rounded.
  std::size_t hop() const { return hop_; }
  /// Onset frames per second.
  double frame_rate() const { return frame_rate_; }

  /// Takes the next mono samples; appends one value to `out` for every
  /// hop completed. Samples of an unfinished hop wait for the next call.
  void push(std::span<const float> mono, std::vector<float>& out);

 private:
  float next_value();

  std::size_t hop_;
  double frame_rate_;
  RealFft fft_;
  mel::FilterBank bank_;
  std::vector<float> window_;         // periodic Hann of the FFT size
  std::vector<float> inverse_width_;  // 1 / weight sum of each band
  std::vector<float> recent_;         // the newest fft-size samples
  std::size_t filled_ = 0;            // samples of the current hop
  std::vector<float> magnitudes_;
  std::vector<float> bands_;
  std::vector<float> previous_;  // last frame's compressed bands
};

}  // namespace zarbo::analysis::beat
