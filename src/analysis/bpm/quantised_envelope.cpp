#include "analysis/bpm/quantised_envelope.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/check.hpp"
#include "analysis/filters/fir.hpp"

namespace zarbo::analysis::bpm {
namespace {

constexpr std::size_t filter_chunk = 4096;  // outputs per pass through scratch
constexpr std::size_t compare_chunk = 256;
constexpr std::size_t probe_length = 16;   // envelope values matched first
constexpr std::size_t sparse_checks = 64;  // spot checks before a full pass
constexpr std::size_t max_probe_hits = 64;
constexpr std::size_t max_full_checks = 3;

// Loudest rectified channel of one frame; `a > m` is false for NaN, which is
// thereby skipped. Equal to the fold in double since widening is exact.
inline float row_envelope(const float* row, std::size_t channels) {
  float m = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) {
    const float a = std::fabs(row[c]);
    m = a > m ? a : m;
  }
  return m;
}

inline float stereo_envelope(const float* row) {
  const float a = std::fabs(row[0]);
  const float b = std::fabs(row[1]);
  const float m = a > 0.0f ? a : 0.0f;
  return b > m ? b : m;
}

void envelope(const float* samples, std::size_t channels, std::size_t first,
              std::size_t end, float* out) {
  if (channels == 2) {
    for (std::size_t t = first; t < end; ++t)
      out[t - first] = stereo_envelope(samples + 2 * t);
  } else {
    for (std::size_t t = first; t < end; ++t)
      out[t - first] = row_envelope(samples + t * channels, channels);
  }
}

}  // namespace

QuantisedEnvelope::QuantisedEnvelope(std::vector<double> kernel)
    : kernel_(std::move(kernel)),
      half_(kernel_.size() / 2),
      scratch_(filter_chunk) {
  // Zero padding is exact only for finite taps.
  require(std::all_of(kernel_.begin(), kernel_.end(),
                      [](double v) { return std::isfinite(v); }),
          "filter kernel has non-finite taps");
}

std::int16_t QuantisedEnvelope::quantise(double y) {
  const double z = y * 32767.5;
  if (z > -32769.0 && z < 32768.0)
    return static_cast<std::int16_t>(static_cast<int>(z));
  return 0;
}

std::span<const std::int16_t> QuantisedEnvelope::update(
    std::span<const float> samples, std::size_t frames, std::size_t channels) {
  require(samples.size() == frames * channels,
          "sample block has the wrong shape");
  const bool same_shape = valid_ && frames == frames_ && channels == channels_;
  // Short windows are cheap to filter in full and leave little to reuse.
  if (!(same_shape && frames_ >= 4 * kernel_.size() &&
        compute_shifted(samples.data()))) {
    frames_ = frames;
    channels_ = channels;
    compute_full(samples.data());
  }
  return {quant(), outputs_};
}

void QuantisedEnvelope::compute_full(const float* samples) {
  const std::size_t k = kernel_.size();
  outputs_ = frames_ + half_ > 1 ? frames_ + half_ - 1 : 0;
  env_.resize(2 * frames_);
  quant_.resize(2 * outputs_);
  padded_.resize(half_ + frames_ + k);
  env_base_ = 0;
  quant_base_ = 0;

  envelope(samples, channels_, 0, frames_, env());
  std::fill(padded_.begin(),
            padded_.begin() + static_cast<std::ptrdiff_t>(half_), 0.0);
  std::copy(env(), env() + frames_,
            padded_.begin() + static_cast<std::ptrdiff_t>(half_));
  std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(half_ + frames_),
            padded_.end(), 0.0);
  filter_range(0, outputs_, quant());
  valid_ = true;
  last_shift_.reset();
}

bool QuantisedEnvelope::compute_shifted(const float* samples) {
  const std::optional<std::size_t> found = find_shift(samples);
  if (!found) return false;
  const std::size_t shift = *found;
  const std::size_t k = kernel_.size();
  // Outputs [half, reuse_end) have every tap inside the overlap.
  if (frames_ < shift + k) return false;
  const std::size_t reuse_end = frames_ + half_ + 1 - shift - k;

  last_shift_ = shift;
  if (shift == 0) return true;  // the same window again

  if (env_base_ + shift + frames_ > env_.size()) {
    std::memmove(env_.data(), env() + shift, (frames_ - shift) * sizeof(float));
    env_base_ = 0;
  } else {
    env_base_ += shift;
  }
  envelope(samples, channels_, frames_ - shift, frames_,
           env() + frames_ - shift);

  if (quant_base_ + shift + outputs_ > quant_.size()) {
    std::memmove(quant_.data(), quant() + shift,
                 (outputs_ - shift) * sizeof(std::int16_t));
    quant_base_ = 0;
  } else {
    quant_base_ += shift;
  }

  // Refresh the padded copy where the recomputed outputs read it: the first
  // K - 1 frames and everything from the first frame not reused on.
  const float* e = env();
  const std::size_t head = std::min(k - 1, frames_);
  for (std::size_t i = 0; i < head; ++i) padded_[half_ + i] = e[i];
  for (std::size_t i = reuse_end - half_; i < frames_; ++i)
    padded_[half_ + i] = e[i];

  filter_range(0, std::min(half_, outputs_), quant());
  filter_range(reuse_end, outputs_, quant());
  return true;
}

std::optional<std::size_t> QuantisedEnvelope::find_shift(
    const float* samples) const {
  const float* old = env();
  const std::size_t n = frames_;
  const std::size_t max_shift = n / 2;
  auto fresh = [&](std::size_t t) {
    return row_envelope(samples + t * channels_, channels_);
  };

  // The old window's last change: its final run of equal values starts at p.
  std::size_t p = n - 1;
  while (p > 0 && old[p - 1] == old[p]) --p;
  if (p == 0) {
    // A constant old window (silence) matches any new one that starts with
    // the same value, at the shift that leaves exactly that run in the overlap.
    const std::size_t shift = n - first_mismatch(samples, 0, n);
    if (shift > max_shift) return std::nullopt;
    return shift;
  }

  // Look for the values up to that change in the new window, nearest first:
  // the shift is the number of frames that arrived since.
  const std::size_t a = p + 1 >= probe_length ? p + 1 - probe_length : 0;
  std::size_t hits = 0, full_checks = 0;
  for (std::size_t shift = 0; shift <= std::min(max_shift, a); ++shift) {
    bool match = true;
    for (std::size_t i = p + 1; i-- > a;) {
      if (fresh(i - shift) != old[i]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    if (++hits > max_probe_hits) return std::nullopt;
    const std::size_t count = n - shift;
    bool spots = true;
    for (std::size_t c = 0; c < sparse_checks && spots; ++c) {
      const std::size_t t = (count - 1) * c / (sparse_checks - 1);
      spots = fresh(t) == old[t + shift];
    }
    if (!spots) continue;
    if (++full_checks > max_full_checks) return std::nullopt;
    if (first_mismatch(samples, shift, count) == count) return shift;
  }
  return std::nullopt;
}

std::size_t QuantisedEnvelope::first_mismatch(const float* samples,
                                              std::size_t shift,
                                              std::size_t count) const {
  const float* old = env() + shift;
  std::size_t t = 0;
  // Whole chunks are compared without early exit so that they vectorise.
  if (channels_ == 2) {
    for (; t + compare_chunk <= count; t += compare_chunk) {
      const float* s = samples + 2 * t;
      const float* o = old + t;
      int differ = 0;
      for (std::size_t i = 0; i < compare_chunk; ++i)
        differ |= stereo_envelope(s + 2 * i) != o[i];
      if (differ) break;
    }
  } else if (channels_ == 1) {
    for (; t + compare_chunk <= count; t += compare_chunk) {
      const float* s = samples + t;
      const float* o = old + t;
      int differ = 0;
      for (std::size_t i = 0; i < compare_chunk; ++i) {
        const float a = std::fabs(s[i]);
        differ |= (a > 0.0f ? a : 0.0f) != o[i];
      }
      if (differ) break;
    }
  }
  for (; t < count; ++t)
    if (row_envelope(samples + t * channels_, channels_) != old[t]) return t;
  return count;
}

void QuantisedEnvelope::filter_range(std::size_t first, std::size_t end,
                                     std::int16_t* out) {
  for (std::size_t m = first; m < end; m += filter_chunk) {
    const std::size_t count = std::min(filter_chunk, end - m);
    std::span<double> y(scratch_.data(), count);
    filters::correlate(kernel_, padded_.data() + m, y);
    for (std::size_t i = 0; i < count; ++i) out[m + i] = quantise(y[i]);
  }
}

}  // namespace zarbo::analysis::bpm
