/*
 * Maps one analysis result to one RGB colour for a light strip. Spectral results become band
 * thirds scaled by volume, and beat results become a fading white flash.
 */
#include "service/light_colors.hpp"

#include <cmath>
#include <cstdint>

namespace zarbo::service {
namespace {

// The full range saturates: the loudest music lights the strip fully rather
// than turning it dark.
std::uint8_t component(float v) noexcept {
  if (!(v > 0.0f)) return 0;  // negative, zero and NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);  // truncates toward zero
}

}  // namespace

Color color_from_spectral(
    const ::proto::audio::analysis::SpectralAudioAnalysisResult&
        result) noexcept {
  const auto& v = result.values();
  const int count = v.size();
  if (count == 0) return {};
  // Both per_third and t round count/3 up. Ten bands give thirds over indices 0..3, 4..7 and 8..9,
  // and each sum is divided by 4.
  const int per_third = (count + 2) / 3;
  const float t = std::ceil(static_cast<float>(count) / 3.0f);

  float third[3] = {0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 3; ++k) {
    float sum = 0.0f;
    for (int i = k * per_third; i < (k + 1) * per_third && i < count; ++i) {
      sum += v.Get(i);
    }
    third[k] = sum / t;
  }

  // A volume of 0.8 gives a gain of about 255, and 0.01 gives 0. Squaring keeps the gain from
  // going negative.
  float gain = (result.volume() - 0.01f) / 0.79f;
  gain = gain * gain;
  gain = gain * 255.0f;
  return {component(third[0] * gain), component(third[1] * gain),
          component(third[2] * gain)};
}

Color color_from_beat(
    const ::proto::audio::analysis::BeatAudioAnalysisResult& result) noexcept {
  const float confidence = result.confidence();
  const float phase = result.phase();
  if (!(result.bpm() > 0.0f) || !(confidence > 0.0f)) return {};
  if (!(phase >= 0.0f && phase < 1.0f)) return {};
  const float fade = (1.0f - phase) * (1.0f - phase);
  // Confidence 0.5 at phase 0.5 gives 255 * 0.5 * 0.25 = 31.875, stored as 31.
  const float level = 255.0f * (confidence < 1.0f ? confidence : 1.0f) * fade;
  const auto v = static_cast<std::uint8_t>(level);  // 0 .. 255, truncated
  return {v, v, v};
}

}  // namespace zarbo::service
