/*
 * Draws frames for a light strip from analysis results in one of several effect kinds. draw() lays
 * the effect over the logical strip, which is the whole frame or, when mirrored, its second half.
 * finish() then reflects that half onto the first and applies brightness. The meter's falling peak
 * and the scroll effect's circular trail persist between calls, so one LightEffect must serve one
 * target's results in order. Beat results draw only the COLOR kind.
 */
#include "service/light_effect.hpp"

#include <algorithm>
#include <cmath>

#include "service/light_colors.hpp"

namespace zarbo::service {
namespace {

using hardware::Color;

constexpr Color red{255, 0, 0}, yellow{255, 255, 0}, green{0, 255, 0},
    blue{0, 0, 255};

Color scaled(Color c, float k) noexcept {
  auto one = [k](std::uint8_t v) {
    return static_cast<std::uint8_t>(static_cast<float>(v) * k + 0.5f);
  };
  return {one(c.r), one(c.g), one(c.b)};
}

float clamp01(float v) noexcept {
  if (!(v > 0.0f)) return 0.0f;  // negative and NaN
  return v < 1.0f ? v : 1.0f;
}

// The meter's level: the volume on the scale of the colour rule's gain.
float meter_level(float volume) noexcept {
  return clamp01((volume - 0.01f) / 0.79f);
}

// A colour at full strength: its brightest component raised to 255.
Color full(Color c) noexcept {
  // (0, 85, 170) is scaled by 1.5 to (0, 128, 255). Black stays black, which avoids a division by
  // zero.
  const std::uint8_t top = std::max({c.r, c.g, c.b});
  if (top == 0) return c;
  return scaled(c, 255.0f / static_cast<float>(top));
}

}  // namespace

float flash_level(const BeatMoment& beat) noexcept {
  if (!(beat.bpm > 0.0f) || !(beat.confidence > 0.0f)) return 0.0f;
  if (!(beat.phase >= 0.0f && beat.phase < 1.0f)) return 0.0f;
  const float fade = (1.0f - beat.phase) * (1.0f - beat.phase);
  // This is the same rule as color_from_beat's brightness, given as a 0..1 factor rather than a
  // colour.
  return std::min(beat.confidence, 1.0f) * fade;
}

LightEffect::LightEffect(LightEffectSettings settings, std::size_t pixels)
    : settings_(std::move(settings)) {
  // Only METER and SPECTRUM get default palettes when empty. PULSE keeps an empty palette, which
  // makes it follow the spectral colour.
  if (settings_.colors.empty()) {
    switch (settings_.kind) {
      case EffectKind::METER:
        settings_.colors = {green, yellow, red};
        break;
      case EffectKind::SPECTRUM:
        settings_.colors = {red, green, blue};
        break;
      default:
        break;
    }
  }
  if (settings_.kind == EffectKind::SCROLL)
    trail_.assign(settings_.mirror ? (pixels + 1) / 2 : pixels, Color{});
}

Color LightEffect::gradient(float t) const noexcept {
  const auto& c = settings_.colors;
  if (c.empty()) return {255, 255, 255};
  if (c.size() == 1) return c[0];
  const float x = clamp01(t) * static_cast<float>(c.size() - 1);
  // Capping i at size - 2 keeps i + 1 in range, so t = 1 lands on the last colour with f = 1. With
  // three colours, t = 0.75 gives x = 1.5, halfway between the second and third.
  const auto i = std::min(static_cast<std::size_t>(x), c.size() - 2);
  const float f = x - static_cast<float>(i);
  auto mix = [f](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(static_cast<float>(a) * (1.0f - f) +
                                     static_cast<float>(b) * f + 0.5f);
  };
  return {mix(c[i].r, c[i + 1].r), mix(c[i].g, c[i + 1].g),
          mix(c[i].b, c[i + 1].b)};
}

void LightEffect::draw(
    const ::proto::audio::analysis::SpectralAudioAnalysisResult& r,
    const BeatMoment& beat, std::span<Color> frame) noexcept {
  const std::size_t n = frame.size();
  const std::size_t half = settings_.mirror ? (n + 1) / 2 : n;
  // With 7 mirrored pixels, half is 4 and drawing covers pixels 3..6.
  draw_logical(r, beat, frame.subspan(n - half));
  finish(frame);
}

bool LightEffect::draw(
    const ::proto::audio::analysis::BeatAudioAnalysisResult& r,
    std::span<Color> frame) noexcept {
  // Other kinds return false without touching the frame, so nothing is published for that result.
  if (settings_.kind != EffectKind::COLOR) return false;
  std::fill(frame.begin(), frame.end(), color_from_beat(r));
  finish(frame);
  return true;
}

void LightEffect::draw_logical(
    const ::proto::audio::analysis::SpectralAudioAnalysisResult& r,
    const BeatMoment& beat, std::span<Color> strip) noexcept {
  const std::size_t n = strip.size();
  if (n == 0) return;
  // Where pixel i lies along the strip, 0 at its start and 1 at its end.
  auto along = [n](std::size_t i) {
    return n == 1 ? 0.0f
                  : static_cast<float>(i) / static_cast<float>(n - 1);
  };
  switch (settings_.kind) {
    case EffectKind::COLOR:
      std::fill(strip.begin(), strip.end(), color_from_spectral(r));
      return;
    case EffectKind::SPECTRUM: {
      const auto& v = r.values();
      const int bands = v.size();
      for (std::size_t i = 0; i < n; ++i) {
        float level = 0.0f;
        if (bands > 0) {
          // Pixels sample the bands by linear interpolation. With 4 bands over 7 pixels, pixel 3
          // falls at x = 1.5, the mean of bands 1 and 2.
          const float x = along(i) * static_cast<float>(bands - 1);
          const int j = std::min(static_cast<int>(x), bands - 1);
          const int k = std::min(j + 1, bands - 1);
          const float f = x - static_cast<float>(j);
          level = v.Get(j) * (1.0f - f) + v.Get(k) * f;
        }
        strip[i] = scaled(gradient(along(i)), clamp01(level));
      }
      return;
    }
    case EffectKind::METER: {
      const float level = meter_level(r.volume());
      // The peak jumps up with the level and falls by peak_fall per result.
      peak_ = std::max(level, peak_ - peak_fall);
      // Adding half a pixel rounds the count: level 0.44 on 10 pixels lights 4.
      const auto lit = static_cast<std::size_t>(
          level * static_cast<float>(n) + 0.5f);
      for (std::size_t i = 0; i < n; ++i)
        strip[i] = i < lit ? gradient(along(i)) : Color{};
      if (peak_ > 0.0f) {
        // The peak marker sits at peak_ * n, capped at the last pixel, and is drawn over the bar.
        const auto at = std::min(
            n - 1, static_cast<std::size_t>(peak_ * static_cast<float>(n)));
        strip[at] = gradient(along(at));
      }
      return;
    }
    case EffectKind::PULSE: {
      const float flash = flash_level(beat);
      if (settings_.colors.empty()) {
        const Color c = scaled(full(color_from_spectral(r)), flash);
        std::fill(strip.begin(), strip.end(), c);
      } else {
        for (std::size_t i = 0; i < n; ++i)
          strip[i] = scaled(gradient(along(i)), flash);
      }
      return;
    }
    case EffectKind::SCROLL: {
      // The newest colour enters at pixel 0; each result moves the trail
      // one pixel along.
      head_ = head_ == 0 ? trail_.size() - 1 : head_ - 1;
      trail_[head_] = color_from_spectral(r);
      const std::size_t m = std::min(n, trail_.size());
      for (std::size_t i = 0; i < m; ++i) {
        std::size_t at = head_ + i;
        if (at >= trail_.size()) at -= trail_.size();
        strip[i] = trail_[at];
      }
      return;
    }
  }
}

void LightEffect::finish(std::span<Color> frame) noexcept {
  const std::size_t n = frame.size();
  if (settings_.mirror) {
    // Drawn over the second half from the middle out; the first half is
    // its reflection.
    const std::size_t half = (n + 1) / 2;
    for (std::size_t k = 0; k < half; ++k)
      frame[half - 1 - k] = frame[n - half + k];
  }
  if (settings_.brightness < 1.0f)
    for (auto& c : frame) c = scaled(c, settings_.brightness);
}

}  // namespace zarbo::service
