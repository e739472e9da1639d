#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/playout.hpp"
#include "remote.pb.h"
#include "runtime/watch.hpp"

namespace zarbo::session {

/// A session's settings: how long after capture its viewers paint a result
/// and its sinks play it. Sinks read the delay on every result; viewer
/// stream tasks watch for changes.
/// Thread safety: any thread.
class SettingsCell {
 public:
  static constexpr std::int32_t max_playout_delay_ms = 5000;

  /// Starts with `playout_delay_ms` (the server's setting).
  explicit SettingsCell(std::int32_t playout_delay_ms);

  ::proto::grpc::SessionSettings get() const;

  /// Stores `s` (checked by invalid_settings) and tells every watcher; an
  /// unchanged value tells no one.
  void set(const ::proto::grpc::SessionSettings& s);

  /// The delay as sinks read it, shared with this cell.
  PlayoutDelay playout_delay() const { return delay_; }

  /// Changes from now on; the value is read with get().
  runtime::WatchReceiver<std::uint64_t> watch() const {
    return changes_.subscribe();
  }

 private:
  std::shared_ptr<std::atomic<std::int32_t>> delay_;
  std::mutex mu_;  // orders set()s, so versions follow values
  std::uint64_t version_ = 0;
  runtime::WatchSender<std::uint64_t> changes_;
};

/// Why `s` cannot be a session's settings, or nothing when it can.
std::optional<std::string> invalid_settings(
    const ::proto::grpc::SessionSettings& s);

}  // namespace zarbo::session
