#include "hardware/ddp_packets.hpp"

#include <algorithm>
#include <cassert>

namespace zarbo::hardware {
namespace {

// Header byte 0: version 1 in the top two bits; bit 0 is push.
constexpr std::uint8_t ddp_version_1 = 0x40;
constexpr std::uint8_t ddp_push = 0x01;
// Byte 2, the data type: type 1 (RGB) in bits 5..3, 8 bits an element (3)
// in bits 2..0.
constexpr std::uint8_t ddp_type_rgb8 = 0x0B;
// Byte 3: destination 1 is the controller's default output.
constexpr std::uint8_t ddp_default_output = 0x01;

}  // namespace

std::size_t write_ddp_frame(std::span<const std::uint8_t> channels,
                            std::uint8_t sequence, std::span<Datagram> out) {
  constexpr std::size_t per = ddp_pixels_per_packet * 3;
  const std::size_t count = ddp_packet_count(channels.size());
  assert(out.size() >= count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * per;
    const std::size_t length = std::min(per, channels.size() - offset);
    auto& d = out[i];
    auto* b = d.bytes.data();
    b[0] = ddp_version_1 | (i + 1 == count ? ddp_push : 0);
    b[1] = sequence & 0x0F;
    b[2] = ddp_type_rgb8;
    b[3] = ddp_default_output;
    // Offset and length in bytes, big-endian.
    b[4] = static_cast<std::uint8_t>(offset >> 24);
    b[5] = static_cast<std::uint8_t>(offset >> 16);
    b[6] = static_cast<std::uint8_t>(offset >> 8);
    b[7] = static_cast<std::uint8_t>(offset);
    b[8] = static_cast<std::uint8_t>(length >> 8);
    b[9] = static_cast<std::uint8_t>(length);
    std::copy_n(channels.data() + offset, length, b + ddp_header_size);
    d.size = ddp_header_size + length;
    d.universe = 0;
  }
  return count;
}

}  // namespace zarbo::hardware
