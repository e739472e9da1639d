#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarbo::proto {

/// Whether `s` is well-formed UTF-8 (RFC 3629: no overlong forms, no
/// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

/// The length (1 to 4) of the well-formed UTF-8 sequence at the start of
/// `s`, with its code point in `cp`; 0 if it is empty or ill-formed.
std::size_t next_code_point(std::string_view s, std::uint32_t& cp) noexcept;

}  // namespace zarbo::proto
