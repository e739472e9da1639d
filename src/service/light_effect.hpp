#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "analysis.pb.h"
#include "hardware/color.hpp"
#include "service/light_effect_settings.hpp"

namespace zarbo::service {

/// The latest beat of a beat tracker, as an effect reads it.
struct BeatMoment {
  float bpm = 0.0f;  // 0 while there is no tempo
  float confidence = 0.0f;
  float phase = 0.0f;  // 0 at the beat, rising towards 1
};

/// An effect: draws a frame of pixels from each result, with the little
/// state it keeps between results (the meter's falling peak, the scroll's
/// trail). Sized once for the strip; draw() allocates nothing.
/// Thread safety: one thread at a time.
class LightEffect {
 public:
  /// How far the meter's peak falls per result, as a share of the strip.
  static constexpr float peak_fall = 1.0f / 64.0f;

  LightEffect(LightEffectSettings settings, std::size_t pixels);

  /// Draws `frame` (the strip's pixel count) for a spectral result; `beat`
  /// is the beat tracker's latest, for effects that follow one.
  void draw(const ::proto::audio::analysis::SpectralAudioAnalysisResult& r,
            const BeatMoment& beat, std::span<hardware::Color> frame) noexcept;

  /// Draws `frame` for a beat result (the "color" effect on a beat
  /// tracker); false when the effect draws nothing from beats.
  bool draw(const ::proto::audio::analysis::BeatAudioAnalysisResult& r,
            std::span<hardware::Color> frame) noexcept;

 private:
  // Draws the effect over `strip` (half the frame when mirrored).
  void draw_logical(
      const ::proto::audio::analysis::SpectralAudioAnalysisResult& r,
      const BeatMoment& beat, std::span<hardware::Color> strip) noexcept;
  void finish(std::span<hardware::Color> frame) noexcept;
  hardware::Color gradient(float t) const noexcept;

  LightEffectSettings settings_;
  float peak_ = 0.0f;
  std::vector<hardware::Color> trail_;  // scroll: a ring, newest at head_
  std::size_t head_ = 0;
};

/// Pulse's flash level for a beat: confidence (at most 1) times
/// (1 - phase)^2; 0 without a tempo or with a phase outside 0..1.
float flash_level(const BeatMoment& beat) noexcept;

}  // namespace zarbo::service
