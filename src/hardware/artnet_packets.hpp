#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hardware/datagram.hpp"
#include "hardware/e131_packets.hpp"

namespace zarbo::hardware {

/// Art-Net ArtDmx packets: an 18-byte header and up to 512 slots, 170 RGB
/// pixels a universe (the 15-bit port address).
inline constexpr std::size_t artdmx_header_size = 18;

/// Writes one frame of RGB bytes as one ArtDmx packet per universe, from
/// `first_universe` on, into `out`; `sequences` as for E1.31 (0 is skipped:
/// it would turn sequencing off). Returns the packets written.
std::size_t write_artdmx_frame(std::span<const std::uint8_t> channels,
                               std::uint16_t first_universe,
                               std::span<std::uint8_t> sequences,
                               std::span<Datagram> out);

}  // namespace zarbo::hardware
