#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zarbo::runtime {

/// Messages of one server stream that a producer hands over without
/// waiting. One producer feeding thousands of streams every few
/// milliseconds (the fan-out of analysis results) cannot afford a
/// suspended send and a resumed coroutine per message: it pushes here, and
/// the transport is woken once per connection to take what arrived.
/// Bounded: a stream whose client does not read fills up and refuses
/// further messages, so the producer decides what to keep.
/// Thread safety: push() and wake() from any thread; take(), close() and
/// set_wake() from the transport.
class Outbox {
 public:
  /// Messages held per stream at most: an HTTP/1.1 viewer holds up to
  /// 33 ms of results to write them together (see Call::may_hold).
  static constexpr std::size_t capacity = 8;

  enum class Push {
    TAKEN,       // queued; the transport is already due to look
    TAKEN_WAKE,  // queued; call wake() (once a batch of pushes is done)
    FULL,        // the client does not keep up; nothing was queued
    CLOSED,      // the call is over
  };

  Push push(std::string message);

  /// True when a push would be refused as FULL now (a hint: the transport
  /// may take a message meanwhile). Lets a producer skip building a message
  /// that cannot go.
  bool full() const noexcept {
    return count_.load(std::memory_order_relaxed) >= capacity;
  }

  /// Tells the transport that messages wait. Cheap to batch: the transport
  /// hook coalesces the wakes of one connection.
  void wake() const;

  /// The oldest message; nullopt when there is none, after which the next
  /// push asks for a wake again.
  std::optional<std::string> take();

  /// The call is over: pushes fail from now on, queued messages are dropped.
  void close();

  /// What wake() calls, from any thread. Set once, before the transport
  /// takes messages; wakes before it are lost, and the transport looks
  /// after setting it anyway.
  void set_wake(std::function<void()> wake);

 private:
  std::mutex mu_;
  // A ring under mu_: a deque would allocate for every call, streaming or
  // not.
  std::array<std::string, capacity> items_;
  std::size_t head_ = 0;
  bool closed_ = false;
  std::atomic<std::size_t> count_{0};  // messages in the ring
  // A wake was asked for and no take found the outbox empty since.
  std::atomic<bool> due_{false};
  std::function<void()> wake_fn_;
  std::atomic<const std::function<void()>*> wake_{nullptr};
};

}  // namespace zarbo::runtime
