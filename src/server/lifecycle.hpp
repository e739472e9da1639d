#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace zarbo::server {

/// What the owner of a server learns about its serving tasks: whether one
/// still runs and how the last one ended; and what it asks of them: the
/// grace of a bounded stop.
/// Thread safety: every member from any thread.
class Lifecycle {
 public:
  using Duration = std::chrono::steady_clock::duration;

  /// A serving task was handed to the runtime.
  void started();
  /// A serving task ended, with the error that ended it if any.
  void ended(std::optional<std::string> error);

  /// Waits until no serving task runs, at most `timeout` (forever when
  /// absent); true when none runs.
  bool wait_for(std::optional<Duration> timeout);
  /// The error of the last serving task that ended with one, cleared by the
  /// next start.
  std::optional<std::string> error() const;

  /// Asks for a bounded stop: calls still open after `grace` are ended.
  /// A shorter grace given later wins.
  void request_grace(Duration grace);
  std::optional<Duration> grace() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::optional<std::string> error_;
  std::optional<Duration> grace_;
};

}  // namespace zarbo::server
