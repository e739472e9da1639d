#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace zarbo {

namespace detail {
struct RepeatState;
}

/// One source of log lines (an analyzer, a forwarder, an input stream)
/// whose identical consecutive lines are collapsed the way syslog does: the
/// first is written, repeats are only counted, and "last message repeated N
/// times" follows within a second, before the source's next different line,
/// or when the source is dropped. A line that repeats at the frame rate for
/// days then costs one line a second, and nothing is lost.
/// Thread safety: any thread; lines of one source are written in order.
class LogSource {
 public:
  LogSource();
  ~LogSource();
  LogSource(const LogSource&) = delete;
  LogSource& operator=(const LogSource&) = delete;

  /// Writes `line` to standard output unless it repeats the last one.
  void out(std::string_view line);
  /// Writes `line` to standard error unless it repeats the last one.
  void err(std::string_view line);

  template <class... Args>
  void log_out(fmt::format_string<Args...> f, Args&&... args) {
    out(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void log_err(fmt::format_string<Args...> f, Args&&... args) {
    err(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<detail::RepeatState> out_;
  std::shared_ptr<detail::RepeatState> err_;
};

}  // namespace zarbo
