/*
 * Converts between raw bytes and space-separated hexadecimal text for test data. Output of hex()
 * reads back through unhex() unchanged, and unhex() also accepts lower case.
 */
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarbo::test {

/// Bytes from hexadecimal text; spaces between bytes are ignored
/// ("0A 02 08 01").
inline std::string unhex(std::string_view text) {
  // Any other character throws, including whitespace inside a pair: "0 A" fails on the space.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    // A lone final digit throws: "0A 0" yields one byte and then this error.
    if (i + 1 >= text.size()) throw std::invalid_argument("odd hex digit");
    // The first digit is the high nibble: "4F" gives 4 << 4 | 15 = 0x4F.
    out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    i += 2;
  }
  return out;
}

/// Upper-case hexadecimal text of `bytes`, one space between bytes.
inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    // The separator goes before every byte but the first, so empty input gives empty text.
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace zarbo::test
