/*
 * parse_range turns a Range field into a RangeAnswer. It checks for the "bytes" unit
 * case-insensitively, splits the value on commas, and requires exactly one non-empty element. That
 * element is then read as a suffix form "-N" or a "first-last" form, with the last value optional,
 * and the result is clamped to the file size. Any malformed input leaves the default WHOLE answer.
 */
#include "net/static_files/byte_range.hpp"

#include <limits>
#include <optional>

namespace zarbo::net::static_files {
namespace {

// `saturated` serves both as the overflow cap and as the open end of "first-" ranges.
constexpr auto saturated = std::numeric_limits<std::uint64_t>::max();

// Digits only; values too large for 64 bits saturate, which keeps their
// meaning here ("beyond any file").
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is true exactly when n*10+digit would exceed the maximum. Once n saturates it stays
    // there, so "99999999999999999999999" reads as `saturated`.
    n = n > (saturated - digit) / 10 ? saturated : n * 10 + digit;
  }
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeAnswer parse_range(std::string_view value, std::uint64_t size) {
  value = trim(value);
  auto eq = value.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view unit = value.substr(0, eq);
  // Only a five-character unit can match; each letter is lower-cased before it is compared with
  // "bytes".
  if (unit.size() != 5) return {};
  for (std::size_t i = 0; i < 5; ++i) {
    char c = unit[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "bytes"[i]) return {};
  }

  std::string_view range_text;
  std::size_t range_count = 0;
  std::string_view rest = value.substr(eq + 1);
  // For "bytes=0-1, ," the element "0-1" counts and the empty elements are skipped, leaving
  // range_count at 1.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{}
                                           : rest.substr(comma + 1);
    if (item.empty()) continue;  // empty list elements are allowed
    range_text = item;
    ++range_count;
  }
  // No ranges or several ranges fall back to WHOLE.
  if (range_count != 1) return {};

  auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = range_text.substr(0, dash);
  std::string_view last_text = range_text.substr(dash + 1);

  // The suffix form asks for the last N bytes. With size 1000, "-300" gives {700,300} and "-5000"
  // gives {0,1000}. "-0", or any suffix on an empty file, is unsatisfiable.
  if (first_text.empty()) {
    auto suffix = parse_number(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeAnswer::UNSATISFIABLE, {}};
    std::uint64_t length = *suffix < size ? *suffix : size;
    return {RangeAnswer::PARTIAL, {size - length, length}};
  }
  auto first = parse_number(first_text);
  if (!first) return {};
  std::uint64_t last = saturated;
  if (!last_text.empty()) {
    auto parsed = parse_number(last_text);
    // A last value below first is malformed, so the answer is WHOLE rather than 416.
    if (!parsed || *parsed < *first) return {};
    last = *parsed;
  }
  // With size 0 every first value lands here, which keeps `size - 1` below from wrapping. With
  // size 1000, "500-" clamps to {500,500} and "0-0" gives {0,1}.
  if (*first >= size) return {RangeAnswer::UNSATISFIABLE, {}};
  if (last >= size) last = size - 1;
  return {RangeAnswer::PARTIAL, {*first, last - *first + 1}};
}

}  // namespace zarbo::net::static_files
