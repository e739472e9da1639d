// Any request target, Range value and HTTP date. A target that is accepted
// must stay below the served folder: no ".." or "." segment, no empty
// segment, no NUL, nothing absolute. A satisfiable range must lie inside
// the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/static_files/byte_range.hpp"
#include "net/static_files/path.hpp"
#include "net/static_files/validators.hpp"

using namespace zarbo::net::static_files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::uint64_t file_size = 0;
  if (size >= 2) {
    file_size = static_cast<std::uint64_t>(data[0]) << 8 | data[1];
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto path = relative_path(text)) {
    std::string_view p = *path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.find('\0') != std::string_view::npos) std::abort();
    if (!p.empty()) {
      if (p.front() == '/') std::abort();
      std::size_t start = 0;
      for (;;) {
        auto end = p.find('/', start);
        auto segment = p.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") std::abort();
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
  }

  auto range = parse_range(text, file_size);
  if (range.kind == RangeAnswer::PARTIAL &&
      (range.range.length == 0 || range.range.first >= file_size ||
       range.range.length > file_size - range.range.first))
    std::abort();

  if (auto when = parse_http_date(text)) {
    // What we print must read back as the same instant.
    if (*when >= 0 && *when < 253402300800 &&
        parse_http_date(http_date(*when)) != when)
      std::abort();
  }
  return 0;
}
