#pragma once

#include <cstdint>

namespace zarbo::hardware {

/// One colour for the LED strips, its components in the order the board
/// receives them.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace zarbo::hardware
