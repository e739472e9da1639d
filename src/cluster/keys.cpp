/*
 * Builds the bucket keys and result subjects as dot-separated fields. Tokens, ids and node names
 * go in as lowercase hex behind a tag letter, so no field holds a dot, and analyzer descriptors
 * become a fixed-width hash. from_part and token_of_key reverse the token and id encodings to
 * recover the session token of a key.
 */
#include "cluster/keys.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zarbo::cluster {
namespace {

// Two hex digits per byte follow the tag letter, so hex('t', "A") is "t41" and an empty input is
// just "t".
std::string hex(char letter, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(1, letter);
  out.reserve(1 + 2 * s.size());
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Only lowercase is accepted, matching what hex writes, so each name has a single spelling.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string token_part(std::string_view token) { return hex('t', token); }
std::string id_part(std::string_view id) { return hex('i', id); }

// A valid part is the letter plus whole digit pairs, so its length is odd. "t" decodes to the
// empty string. Node parts, tagged 'n', are refused.
std::optional<std::string> from_part(std::string_view part) {
  if (part.empty() || (part[0] != 't' && part[0] != 'i') ||
      part.size() % 2 == 0)
    return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < part.size(); i += 2) {
    int hi = nibble(part[i]), lo = nibble(part[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The length prefix keeps field boundaries apart: ("ab","c") hashes "2:ab1:c" and ("a","bc")
// hashes "1:a2:bc".
std::string analyzer_part(const ::proto::grpc::AudioAnalyzerDescriptor& d) {
  // FNV-1a over the descriptor's fields, each behind its length, so that
  // no two descriptors share their bytes.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&](std::string_view s) {
    auto size = fmt::format("{}:", s.size());
    for (unsigned char c : size) h = (h ^ c) * 0x100000001b3ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  };
  add(d.name());
  add(d.input().backend());
  add(d.input().host());
  add(d.input().device());
  // The zero-padded 16 digits give every analyzer part the same width.
  return fmt::format("a{:016x}", h);
}

std::string results_subject(std::string_view token,
                            const ::proto::grpc::AudioAnalyzerDescriptor& d) {
  return fmt::format("zarbo.results.{}.{}", token_part(token),
                     analyzer_part(d));
}

std::string viewer_key(std::string_view token, std::string_view id) {
  return fmt::format("v.{}.{}", token_part(token), id_part(id));
}

std::string analyzer_key(std::string_view token,
                         const ::proto::grpc::AudioAnalyzerDescriptor& d) {
  return fmt::format("a.{}.{}", token_part(token), analyzer_part(d));
}

std::string subscription_key(std::string_view token, std::string_view id,
                             const ::proto::grpc::AudioAnalyzerDescriptor& d) {
  return fmt::format("s.{}.{}.{}", token_part(token), id_part(id),
                     analyzer_part(d));
}

std::string node_key(std::string_view node) { return "n." + hex('n', node); }

// The trailing dot keeps the prefix for token part "t61" from matching keys of token "t6162".
std::string session_prefix(std::string_view kind, std::string_view token) {
  return fmt::format("{}.{}.", kind, token_part(token));
}

std::string viewer_subscriptions_prefix(std::string_view token,
                                        std::string_view id) {
  return fmt::format("s.{}.{}.", token_part(token), id_part(id));
}

// "v.t61.i62" gives "a". Keys with no dot, or whose second field is not a token or id part, give
// nullopt.
std::optional<std::string> token_of_key(std::string_view key) {
  auto first = key.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = key.substr(first + 1);
  return from_part(rest.substr(0, rest.find('.')));
}

}  // namespace zarbo::cluster
