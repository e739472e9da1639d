#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hardware/datagram.hpp"

namespace zarbo::hardware {

/// E1.31 (streaming DMX over ACN) data packets: root, framing and DMP
/// layers in 126 bytes, then up to 512 slots. A universe carries 170 RGB
/// pixels (510 slots).
inline constexpr std::size_t e131_header_size = 126;
inline constexpr std::size_t pixels_per_universe = 170;
inline constexpr std::uint8_t e131_priority = 100;

/// The sender's component identifier (a UUID), fixed for a target's life.
using E131Cid = std::array<std::uint8_t, 16>;

constexpr std::size_t universe_count(std::size_t channel_count) {
  constexpr std::size_t per = pixels_per_universe * 3;
  return channel_count == 0 ? 1 : (channel_count + per - 1) / per;
}

/// The channels of a frame that universe `i` (counted from the first)
/// carries: at most one universe's worth, fewer in the last.
inline std::span<const std::uint8_t> universe_channels(
    std::span<const std::uint8_t> channels, std::size_t i) {
  constexpr std::size_t per = pixels_per_universe * 3;
  const std::size_t offset = std::min(i * per, channels.size());
  return channels.subspan(offset, std::min(per, channels.size() - offset));
}

/// Writes one frame of RGB bytes as one E1.31 packet per universe, from
/// `first_universe` on, into `out`. `sequences` holds each universe's
/// sequence number, used and then advanced. Returns the packets written.
std::size_t write_e131_frame(std::span<const std::uint8_t> channels,
                             std::uint16_t first_universe,
                             std::span<std::uint8_t> sequences,
                             const E131Cid& cid, std::span<Datagram> out);

/// The multicast group of a universe, 239.255.hi.lo, as a host-order IPv4
/// address.
constexpr std::uint32_t e131_multicast_group(std::uint16_t universe) {
  return (239u << 24) | (255u << 16) | universe;
}

}  // namespace zarbo::hardware
