#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zarbo::audio::device {

/// How a device stream is doing, as its stream loop reports it, for
/// controllers to watch.
/// Thread safety: the stream loop writes, any thread reads.
class StreamHealth {
 public:
  enum class State : std::uint8_t { RUNNING, RECOVERING, FAILED };

  struct Snapshot {
    State state = State::RUNNING;
    /// Why the stream failed or last needed recovery; empty when it never
    /// did.
    std::string error;
    /// Capture overruns or playback underruns, including periods played
    /// with missing samples.
    std::uint64_t xruns = 0;
    /// Repairs and reopens that succeeded.
    std::uint64_t recoveries = 0;
  };

  void count_xrun() noexcept { xruns_.fetch_add(1, std::memory_order_relaxed); }

  /// Playback: how long a sample written now takes to sound (the device's
  /// delay after the last write), in microseconds; 0 before the first.
  void set_latency_us(std::int64_t us) noexcept {
    latency_us_.store(us, std::memory_order_relaxed);
  }
  std::int64_t latency_us() const noexcept {
    return latency_us_.load(std::memory_order_relaxed);
  }

  /// The stream runs again after a repair or a reopen needed for `why`.
  void recovered(std::string why) {
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    set(State::RUNNING, std::move(why));
  }

  /// Enters `state`; a non-empty `error` replaces the remembered one.
  void set(State state, std::string error) {
    std::lock_guard lk(mu_);
    state_ = state;
    if (!error.empty()) error_ = std::move(error);
  }

  Snapshot snapshot() const {
    Snapshot s;
    {
      std::lock_guard lk(mu_);
      s.state = state_;
      s.error = error_;
    }
    s.xruns = xruns_.load(std::memory_order_relaxed);
    s.recoveries = recoveries_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  mutable std::mutex mu_;
  State state_ = State::RUNNING;
  std::string error_;
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::uint64_t> recoveries_{0};
  std::atomic<std::int64_t> latency_us_{0};
};

}  // namespace zarbo::audio::device
