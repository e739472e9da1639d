#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "hardware/color.hpp"
#include "remote.pb.h"

namespace zarbo::service {

/// The effects lights can show.
enum class EffectKind : std::uint8_t { COLOR, SPECTRUM, METER, PULSE, SCROLL };

/// The longest gradient an effect takes.
inline constexpr std::size_t max_effect_colors = 32;

/// An effect as a controller asked for it, checked.
struct LightEffectSettings {
  EffectKind kind = EffectKind::COLOR;
  float brightness = 1.0f;  // (0, 1]
  bool mirror = false;
  std::vector<hardware::Color> colors;  // the gradient; empty for the default
};

/// Checks a requested effect: a known name (empty means "color"),
/// brightness 0..1 (0 means 1), at most max_effect_colors colours of
/// 0xRRGGBB. The error names what is wrong.
Result<LightEffectSettings, std::string> light_effect_settings(
    const ::proto::grpc::LightEffect& effect);

/// Whether the effect follows a beat tracker.
constexpr bool needs_beat(EffectKind kind) { return kind == EffectKind::PULSE; }

}  // namespace zarbo::service
