#include "hardware/e131_packets.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace zarbo::hardware {
namespace {

constexpr std::uint32_t vector_root_e131_data = 0x00000004;
constexpr std::uint32_t vector_e131_data_packet = 0x00000002;
constexpr std::uint8_t vector_dmp_set_property = 0x02;
constexpr char source_name[] = "zarbo";

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A PDU's flags and length: the flags 0x7 in the top nibble, then the
// length of the PDU from this field to the end of the packet.
void put_flags_length(std::uint8_t* p, std::size_t length) {
  put16(p, static_cast<std::uint16_t>(0x7000 | length));
}

}  // namespace

std::size_t write_e131_frame(std::span<const std::uint8_t> channels,
                             std::uint16_t first_universe,
                             std::span<std::uint8_t> sequences,
                             const E131Cid& cid, std::span<Datagram> out) {
  const std::size_t count = universe_count(channels.size());
  assert(out.size() >= count && sequences.size() >= count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto slice = universe_channels(channels, i);
    const std::size_t slots = slice.size();
    const std::size_t size = e131_header_size + slots;
    auto& d = out[i];
    auto* b = d.bytes.data();
    std::memset(b, 0, e131_header_size);
    // Root layer.
    put16(b + 0, 0x0010);  // preamble size
    put16(b + 2, 0x0000);  // post-amble size
    std::memcpy(b + 4, "ASC-E1.17\0\0\0", 12);
    put_flags_length(b + 16, size - 16);
    put32(b + 18, vector_root_e131_data);
    std::memcpy(b + 22, cid.data(), cid.size());
    // Framing layer.
    put_flags_length(b + 38, size - 38);
    put32(b + 40, vector_e131_data_packet);
    std::memcpy(b + 44, source_name, sizeof source_name);  // 64, zero padded
    b[108] = e131_priority;
    put16(b + 109, 0);  // no synchronization universe
    b[111] = sequences[i]++;
    b[112] = 0;  // options
    const auto universe = static_cast<std::uint16_t>(first_universe + i);
    put16(b + 113, universe);
    // DMP layer: one property set of a start code and the slots.
    put_flags_length(b + 115, size - 115);
    b[117] = vector_dmp_set_property;
    b[118] = 0xA1;          // address type and data type
    put16(b + 119, 0x0000);  // first property address
    put16(b + 121, 0x0001);  // address increment
    put16(b + 123, static_cast<std::uint16_t>(slots + 1));
    b[125] = 0x00;  // DMX start code
    std::copy_n(slice.data(), slots, b + e131_header_size);
    d.size = size;
    d.universe = universe;
  }
  return count;
}

}  // namespace zarbo::hardware
