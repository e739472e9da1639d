#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarbo::hardware {

/// The order in which a target's pixels take the red, green and blue
/// components: `take[i]` is the component (0 red, 1 green, 2 blue) sent
/// i-th.
struct ColorOrder {
  std::array<std::uint8_t, 3> take{0, 1, 2};
  friend bool operator==(const ColorOrder&, const ColorOrder&) = default;
};

/// A network pixel controller named by a URL: ddp://HOST[:PORT],
/// e131://HOST[:PORT]?universe=N, e131://multicast?universe=N or
/// artnet://HOST[:PORT]?universe=N, each with the options order= and fps=.
struct LightTarget {
  enum class Protocol : std::uint8_t { DDP, E131, ARTNET };

  static constexpr std::uint16_t ddp_port = 4048;
  static constexpr std::uint16_t e131_port = 5568;
  static constexpr std::uint16_t artnet_port = 6454;
  static constexpr int max_fps = 60;

  Protocol protocol = Protocol::DDP;
  std::string host;        // as written; empty for E1.31 multicast
  bool multicast = false;  // E1.31 to each universe's group
  std::uint16_t port = ddp_port;
  std::uint16_t universe = 0;  // the first universe (E1.31, Art-Net)
  ColorOrder order;
  int fps = max_fps;
};

/// The universes a protocol allows: E1.31 1..63999, Art-Net's 15-bit port
/// address 0..32767.
inline constexpr std::uint16_t e131_min_universe = 1;
inline constexpr std::uint16_t e131_max_universe = 63999;
inline constexpr std::uint16_t artnet_max_universe = 32767;

/// Reads a target URL; the error names what is wrong, for the caller.
Result<LightTarget, std::string> parse_light_target(std::string_view url);

/// The last universe a target of `pixels` pixels occupies (170 pixels a
/// universe), or an error when it lies beyond the protocol's range.
Result<void, std::string> check_universes(const LightTarget& target,
                                          std::size_t pixels);

}  // namespace zarbo::hardware
