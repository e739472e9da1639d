#pragma once

#include <fmt/format.h>

#include <string_view>

namespace zarbo {

/// Writes one whole line (newline appended) to standard output.
/// Thread safety: lines from different threads never interleave.
void out_line(std::string_view line);

/// Writes one whole line (newline appended) to standard error.
/// Thread safety: lines from different threads never interleave.
void err_line(std::string_view line);

template <class... Args>
void log_out(fmt::format_string<Args...> f, Args&&... args) {
  out_line(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void log_err(fmt::format_string<Args...> f, Args&&... args) {
  err_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zarbo
