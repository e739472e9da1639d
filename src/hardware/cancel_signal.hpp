#pragma once

#include <atomic>
#include <chrono>

namespace zarbo::hardware {

/// A one-way switch that wakes a thread blocked in poll(2) on a device:
/// once fired, every wait that watches it returns at once, and every later
/// one too. A lights disconnect fires it so that a board that never answers
/// cannot hold the caller for a read's whole timeout.
/// Thread safety: fire() and fired() from any thread.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void fire() noexcept;
  bool fired() const noexcept {
    return fired_.load(std::memory_order_acquire);
  }

  /// A descriptor that polls readable once fired; -1 when the system had
  /// none to give, in which case waits notice the switch only between
  /// their polls (see pause()).
  int pollable() const noexcept { return fd_; }

  /// Sleeps for `duration` unless fired meanwhile; true when it slept
  /// the whole time.
  bool pause(std::chrono::milliseconds duration) const noexcept;

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

}  // namespace zarbo::hardware
