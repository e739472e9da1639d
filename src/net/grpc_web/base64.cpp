/*
 * Encodes bytes as padded standard base64 and decodes a base64 body that arrives in pieces. feed()
 * gathers characters into a four-character group and rejects characters outside the alphabet and
 * data after '='. It hands each full group to flush_group. finish() decodes a trailing group of 2
 * or 3 characters that has no padding.
 */
#include "net/grpc_web/base64.hpp"

#include <array>
#include <cstdint>

namespace zarbo::net::grpc_web {
namespace {

constexpr char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit value, and every other byte to -1; '=' also maps to -1, so
// feed() tests for it separately.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto table = make_table();

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  // Every three input bytes, the last group rounded up, become four characters: 4 bytes reserve 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // A single leftover byte gives two characters and "==": "M" (0x4D) becomes "TQ==".
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

// A group is 2 to 4 characters: 2 or 3 data characters may be followed by
// padding up to 4; a full group of 4 data characters has none.
bool Base64Decoder::flush_group(std::string& out, bool final) {
  // Counts the data characters before the first '='. Any character after that '=' must also be
  // '='.
  int data = 0;
  while (data < have_ && group_[data] != '=') ++data;
  for (int i = data; i < have_; ++i)
    if (group_[i] != '=') return false;
  // One data character carries only 6 bits, too few for a byte.
  if (data < 2) return false;
  if (!final && have_ < 4) return false;
  std::uint32_t v = 0;
  // Shifts in four 6-bit values, with padding positions as zero. Two data characters yield one
  // byte, three yield two, four yield three.
  for (int i = 0; i < 4; ++i)
    v = (v << 6) | (i < data ? static_cast<std::uint32_t>(
                                   table[static_cast<unsigned char>(group_[i])])
                             : 0u);
  out.push_back(static_cast<char>(v >> 16));
  if (data >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
  if (data == 4) out.push_back(static_cast<char>(v & 0xff));
  have_ = 0;
  return true;
}

bool Base64Decoder::feed(std::string_view text, std::string& out) {
  if (failed_) return false;
  for (char c : text) {
    if (c != '=' && table[static_cast<unsigned char>(c)] < 0)
      return !(failed_ = true);
    // Data after padding inside one group is not base64.
    if (c != '=' && have_ > 0 && group_[have_ - 1] == '=')
      return !(failed_ = true);
    group_[have_++] = c;
    // A padded group such as "TQ==" is flushed and resets have_, so another padded chunk may
    // follow it directly.
    if (have_ == 4 && !flush_group(out, false)) return !(failed_ = true);
  }
  return true;
}

bool Base64Decoder::finish(std::string& out) {
  if (failed_) return false;
  // Input that ended exactly on a group boundary needs no further output.
  if (have_ == 0) return true;
  if (!flush_group(out, true)) return !(failed_ = true);
  return true;
}

}  // namespace zarbo::net::grpc_web
