#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarbo::analysis::bpm {

/// The tempo analyzer's signal: the rectified loudest-channel envelope of a
/// window, filtered with a FIR kernel and quantised to 16 bits.
///
/// Consecutive windows of a live stream overlap in all but the newest
/// frames. When the envelope of a new window equals the previous one shifted
/// by s frames (checked exactly, value by value), the filtered values whose
/// taps all lie inside the overlap are the previous ones shifted by s, so
/// only the outputs that touch the new frames or the window's start are
/// computed again. Any other window is computed in full. Either way every
/// value equals the plain loops' bit for bit.
class QuantisedEnvelope {
 public:
  explicit QuantisedEnvelope(std::vector<double> kernel);

  /// `samples` holds `frames` rows of `channels` values. Returns
  /// frames + K/2 - 1 values (none when that is 0 or less), valid until the
  /// next call. Allocates only when the window's shape changes.
  std::span<const std::int16_t> update(std::span<const float> samples,
                                       std::size_t frames,
                                       std::size_t channels);

  /// The shift the last update reused, or nullopt when it computed in full.
  std::optional<std::size_t> last_shift() const { return last_shift_; }

  std::span<const double> kernel() const { return kernel_; }

  /// y * 32767.5 truncated towards zero when it lies strictly between -32769
  /// and 32768; anything else, NaN included, is 0 (out-of-range values are
  /// not clamped).
  static std::int16_t quantise(double y);

 private:
  void compute_full(const float* samples);
  bool compute_shifted(const float* samples);
  std::optional<std::size_t> find_shift(const float* samples) const;
  std::size_t first_mismatch(const float* samples, std::size_t shift,
                             std::size_t count) const;
  void filter_range(std::size_t first, std::size_t end, std::int16_t* out);

  const float* env() const { return env_.data() + env_base_; }
  float* env() { return env_.data() + env_base_; }
  std::int16_t* quant() { return quant_.data() + quant_base_; }

  std::vector<double> kernel_;
  std::size_t half_ = 0;

  std::size_t frames_ = 0;
  std::size_t channels_ = 0;
  std::size_t outputs_ = 0;
  bool valid_ = false;
  std::optional<std::size_t> last_shift_;

  // Envelope and quantised output of the last window, each kept in a buffer
  // twice its length so that a shift only moves the start; they are moved
  // back to the front when the end is reached.
  std::vector<float> env_;
  std::size_t env_base_ = 0;
  std::vector<std::int16_t> quant_;
  std::size_t quant_base_ = 0;
  // The envelope in double with K/2 zeros before and K zeros after it.
  std::vector<double> padded_;
  std::vector<double> scratch_;
};

}  // namespace zarbo::analysis::bpm
