#pragma once

#include <cstdint>
#include <string_view>

namespace zarbo::net::static_files {

/// A run of bytes of a file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

/// How to answer a Range field.
struct RangeAnswer {
  enum Kind {
    WHOLE,          // 200 with the whole file: no usable single range
    PARTIAL,        // 206 with `range`
    UNSATISFIABLE,  // 416
  } kind = WHOLE;
  ByteRange range;
};

/// Interprets a Range field value against a file of `size` bytes
/// (RFC 9110 §14.2). Only one byte range is served as a part: a malformed
/// value, another unit, or several ranges are answered with the whole file,
/// which the RFC allows.
RangeAnswer parse_range(std::string_view value, std::uint64_t size);

}  // namespace zarbo::net::static_files
