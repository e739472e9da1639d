#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarbo::hardware {

/// One UDP payload of a pixel protocol, in a fixed buffer large enough for
/// the largest (a DDP packet of 480 pixels), so frames are written without
/// allocating.
struct Datagram {
  static constexpr std::size_t max_size = 1450;
  std::array<std::uint8_t, max_size> bytes{};
  std::size_t size = 0;
  /// Which destination of the target it goes to (E1.31 multicast sends each
  /// universe to its own group); 0 for targets with one destination.
  std::uint16_t universe = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

}  // namespace zarbo::hardware
