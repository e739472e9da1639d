/*
 * Turns a requested light effect into checked settings, stopping with a message at the first field
 * out of range. The checks run in this order: effect name, brightness, colour count, then each
 * colour in turn.
 */
#include "service/light_effect_settings.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zarbo::service {

Result<LightEffectSettings, std::string> light_effect_settings(
    const ::proto::grpc::LightEffect& effect) {
  LightEffectSettings out;
  const auto& name = effect.name();
  // An unset name reads as empty and selects color. An unknown name is quoted back in the error,
  // cut to its first 64 characters.
  if (name.empty() || name == "color")
    out.kind = EffectKind::COLOR;
  else if (name == "spectrum")
    out.kind = EffectKind::SPECTRUM;
  else if (name == "meter")
    out.kind = EffectKind::METER;
  else if (name == "pulse")
    out.kind = EffectKind::PULSE;
  else if (name == "scroll")
    out.kind = EffectKind::SCROLL;
  else
    return fail(fmt::format("unknown light effect \"{}\"; use color, "
                            "spectrum, meter, pulse or scroll",
                            name.size() > 64 ? name.substr(0, 64) : name));
  const float b = effect.brightness();
  // The test is a negated range check, so NaN, which fails both comparisons, is rejected as well.
  if (!(b >= 0.0f && b <= 1.0f))
    return fail(fmt::format("light effect brightness {} is outside 0..1", b));
  out.brightness = b == 0.0f ? 1.0f : b;
  out.mirror = effect.mirror();
  if (static_cast<std::size_t>(effect.colors_size()) > max_effect_colors)
    return fail(fmt::format("light effect has {} colors; at most {}",
                            effect.colors_size(), max_effect_colors));
  for (int i = 0; i < effect.colors_size(); ++i) {
    const std::uint32_t c = effect.colors(i);
    if (c > 0xFFFFFF)
      return fail(fmt::format(
          "light effect color {} (0x{:X}) is not 0xRRGGBB", i, c));
    // Splits 0xRRGGBB by shifts and truncation to eight bits: 0x12AB34 gives red 0x12, green 0xAB
    // and blue 0x34.
    out.colors.push_back({static_cast<std::uint8_t>(c >> 16),
                          static_cast<std::uint8_t>(c >> 8),
                          static_cast<std::uint8_t>(c)});
  }
  return out;
}

}  // namespace zarbo::service
