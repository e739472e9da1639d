#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hardware/datagram.hpp"

namespace zarbo::hardware {

/// DDP (Distributed Display Protocol, version 1): a 10-byte header and up to
/// 480 RGB pixels a packet; the last packet of a frame carries the push flag
/// so the controller shows the frame at once.
inline constexpr std::size_t ddp_header_size = 10;
inline constexpr std::size_t ddp_pixels_per_packet = 480;

/// Packets needed for a frame of `channel_count` bytes (3 a pixel).
constexpr std::size_t ddp_packet_count(std::size_t channel_count) {
  constexpr std::size_t per = ddp_pixels_per_packet * 3;
  return channel_count == 0 ? 1 : (channel_count + per - 1) / per;
}

/// Writes one frame of RGB bytes as DDP packets into `out`, which holds at
/// least ddp_packet_count(channels.size()) datagrams; `sequence` (1..15,
/// 0 for none) goes into every packet. Returns the packets written.
std::size_t write_ddp_frame(std::span<const std::uint8_t> channels,
                            std::uint8_t sequence, std::span<Datagram> out);

}  // namespace zarbo::hardware
