#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/waiter_list.hpp"

namespace zarbo::runtime {

/// The sending end of a watch cell was dropped before the awaited change.
struct WatchClosed {
  std::string message() const { return "channel closed"; }
};

/// No receiver exists, so the stored value could never be seen.
struct WatchSendError {
  std::string message() const { return "channel closed"; }
};

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaiterList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

/// Sending end of a single-value cell: holds the latest value and wakes
/// every receiver when a new one is stored. Dropping it tells every
/// waiting receiver that the sender is gone.
/// Thread safety: any thread.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!state_) return;
    WaiterList::Places ring;
    {
      std::lock_guard lk(state_->mu);
      state_->sender_alive = false;
      ring = state_->waiters.take();
    }
    WaiterList::ring(ring);
  }

  /// Stores a new value and wakes every receiver; fails when none exists.
  Result<void, WatchSendError> send(T value) {
    WaiterList::Places ring;
    {
      std::lock_guard lk(state_->mu);
      if (state_->receivers == 0) return fail(WatchSendError{});
      state_->value = std::move(value);
      ++state_->version;
      ring = state_->waiters.take();
    }
    WaiterList::ring(ring);
    return {};
  }

  WatchReceiver<T> subscribe() const;

  /// True while at least one receiver exists.
  bool has_receivers() const {
    std::lock_guard lk(state_->mu);
    return state_->receivers != 0;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s)
      : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

/// Receiving end of a watch cell. It remembers the version it has seen; a
/// copy starts from the version the original has seen.
/// Thread safety: one receiver per task; copies are independent.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
  }
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&& o) noexcept
      : state_(std::move(o.state_)),
        seen_(o.seen_),
        place_(std::move(o.place_)) {}
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    --state_->receivers;
    if (place_) state_->waiters.remove(place_);
  }

  /// Completes when the value's version differs from the one seen (and
  /// marks it seen), or fails once the sender is gone without a change.
  asio::awaitable<Result<void, WatchClosed>> changed() {
    if (!place_)
      place_ = std::make_shared<WaiterList::Place>(
          std::make_shared<Doorbell>(co_await asio::this_coro::executor));
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lk(state_->mu);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return Result<void, WatchClosed>{};
        }
        if (!state_->sender_alive) co_return fail(WatchClosed{});
        state_->waiters.add(place_);
      }
      co_await place_->bell()->wait();
    }
  }

  /// True when the value changed since it was last seen or the sender is
  /// gone. Otherwise `bell` is rung at the next change or when the sender
  /// goes, so a task can wait for this and other sources on one bell.
  bool changed_or_ring(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lk(state_->mu);
    if (state_->version != seen_ || !state_->sender_alive) return true;
    if (!place_ || place_->bell() != bell) {
      if (place_) state_->waiters.remove(place_);
      place_ = std::make_shared<WaiterList::Place>(bell);
    }
    state_->waiters.add(place_);
    return false;
  }

  /// The current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lk(state_->mu);
    return state_->value;
  }

  /// Marks the stored version seen, without waiting.
  void mark_seen() {
    std::lock_guard lk(state_->mu);
    seen_ = state_->version;
  }

  /// True when a version newer than the seen one is stored.
  bool has_changed() const {
    std::lock_guard lk(state_->mu);
    return state_->version != seen_;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s)
      : state_(std::move(s)) {
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<WaiterList::Place> place_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(state_);
}

/// A watch cell holding `initial`, with its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(s);
  WatchReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

}  // namespace zarbo::runtime
