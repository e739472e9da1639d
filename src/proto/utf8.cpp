/*
 * Decodes UTF-8 one sequence at a time, keeping to the RFC 3629 limits. is_valid_utf8 walks the
 * string with next_code_point and skips runs of eight ASCII bytes at once.
 */
#include "proto/utf8.hpp"

#include <cstring>

namespace zarbo::proto {

std::size_t next_code_point(std::string_view s, std::uint32_t& cp) noexcept {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::uint8_t b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // The second byte's range depends on the lead byte (RFC 3629 section 4).
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;
  // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, so this range starts at
  // 0xc2.
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
    cp = b & 0x1fu;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    cp = b & 0x0fu;
    if (b == 0xe0) lo = 0xa0;
    // After 0xed, a second byte above 0x9f would encode a surrogate (U+D800 and up), so the range
    // is narrowed.
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    cp = b & 0x07u;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < len || p[1] < lo || p[1] > hi) return 0;
  // Example, e2 82 ac: the lead byte gives cp = 2, 0x82 makes it (2 << 6) | 2 = 0x82, and 0xac
  // makes it (0x82 << 6) | 0x2c = 0x20ac, with length 3.
  for (std::size_t i = 1; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    cp = (cp << 6) | (p[i] & 0x3fu);
  }
  return len;
}

bool is_valid_utf8(std::string_view s) noexcept {
  while (!s.empty()) {
    // Plain ASCII is the common case: take it eight bytes at a time.
    if (s.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data(), sizeof word);
      // The high bit is clear in all eight bytes, so each one is ASCII.
      if ((word & 0x8080808080808080ull) == 0) {
        s.remove_prefix(8);
        continue;
      }
    }
    std::uint32_t cp;
    const std::size_t n = next_code_point(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace zarbo::proto
