/*
 * Builds the Art-Net ArtDmx packets of one frame. The shared E1.31 helpers cut the RGB channel
 * bytes into universe slices of 510 slots. Each slice gets an 18-byte header and even-padded data
 * in its own preallocated Datagram. Per-universe sequence numbers live in the caller's buffer and
 * advance with each frame.
 */
#include "hardware/artnet_packets.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace zarbo::hardware {
namespace {

constexpr std::uint16_t op_dmx = 0x5000;  // sent low byte first
constexpr std::uint16_t protocol_version = 14;

}  // namespace

std::size_t write_artdmx_frame(std::span<const std::uint8_t> channels,
                               std::uint16_t first_universe,
                               std::span<std::uint8_t> sequences,
                               std::span<Datagram> out) {
  const std::size_t count = universe_count(channels.size());
  assert(out.size() >= count && sequences.size() >= count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto slice = universe_channels(channels, i);
    const std::size_t slots = slice.size();
    // The data length must be even, at least 2.
    const std::size_t length = std::max<std::size_t>(2, (slots + 1) & ~1u);
    auto& d = out[i];
    auto* b = d.bytes.data();
    std::memcpy(b, "Art-Net\0", 8);
    // The opcode goes low byte first, unlike the version and length, which go high byte first.
    b[8] = static_cast<std::uint8_t>(op_dmx & 0xFF);
    b[9] = static_cast<std::uint8_t>(op_dmx >> 8);
    b[10] = static_cast<std::uint8_t>(protocol_version >> 8);
    b[11] = static_cast<std::uint8_t>(protocol_version & 0xFF);
    // A fresh buffer entry starts at 0 and becomes 1. The sequence then runs 1..255 and wraps to
    // 1, so the byte written is never 0.
    if (sequences[i] == 0) sequences[i] = 1;
    b[12] = sequences[i];
    sequences[i] = sequences[i] == 255 ? 1 : sequences[i] + 1;
    b[13] = 0;  // physical input port
    const auto universe = static_cast<std::uint16_t>(first_universe + i);
    b[14] = static_cast<std::uint8_t>(universe & 0xFF);  // SubUni
    // This is the 15-bit port address: the low byte is the sub-net and universe, and the next 7
    // bits are the net, so bit 15 is dropped.
    b[15] = static_cast<std::uint8_t>((universe >> 8) & 0x7F);  // Net
    b[16] = static_cast<std::uint8_t>(length >> 8);
    b[17] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy_n(slice.data(), slots, b + artdmx_header_size);
    // Zeroes the pad slot, so an odd slot count does not send stale bytes from an earlier frame.
    std::fill(b + artdmx_header_size + slots, b + artdmx_header_size + length,
              0);
    d.size = artdmx_header_size + length;
    d.universe = universe;
  }
  return count;
}

}  // namespace zarbo::hardware
