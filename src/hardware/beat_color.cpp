/*
 * Maps a beat result to one grey level that fades over the beat, black without tempo or
 * confidence. For example, confidence 0.8 and phase 0.5 give 255 * 0.8 * 0.25 = 51.
 */
#include "hardware/beat_color.hpp"

#include <cstdint>

namespace zarbo::hardware {

Color color_from_beat(
    const ::proto::audio::analysis::BeatAudioAnalysisResult& result) noexcept {
  const float confidence = result.confidence();
  const float phase = result.phase();
  if (!(result.bpm() > 0.0f) || !(confidence > 0.0f)) return {};
  if (!(phase >= 0.0f && phase < 1.0f)) return {};
  const float fade = (1.0f - phase) * (1.0f - phase);
  const float level = 255.0f * (confidence < 1.0f ? confidence : 1.0f) * fade;
  const auto v = static_cast<std::uint8_t>(level);  // 0 .. 255, truncated
  return {v, v, v};
}

}  // namespace zarbo::hardware
