#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/waiter_list.hpp"

namespace zarbo::runtime {

/// The receiving end is gone: the value can never be delivered.
struct ChannelClosed {};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Doorbell> receiver_bell;  // receiver waiting
  WaiterList senders_waiting;
};

}  // namespace detail

template <class T>
class ChannelReceiver;

/// Sending end of a bounded multi-producer, single-consumer channel. The
/// channel ends for the receiver when the last sender copy is dropped;
/// items already queued are still delivered.
/// Waiting operations are cancellation-safe: a cancelled send enqueued
/// nothing, a cancelled receive took nothing, so they can be raced against
/// timers without losing items.
/// Thread safety: any thread; copies may be used concurrently.
template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& o) : state_(o.state_) {
    std::lock_guard lk(state_->mu);
    ++state_->senders;
  }
  ChannelSender(ChannelSender&& o) noexcept : state_(std::move(o.state_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~ChannelSender() {
    if (!state_) return;
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lk(state_->mu);
      if (--state_->senders == 0) bell = state_->receiver_bell;
    }
    if (bell) bell->ring();
  }

  /// Queues `value`, waiting while the channel is full; fails at once (and
  /// later) when the receiver is gone.
  asio::awaitable<Result<void, ChannelClosed>> send(T value) {
    // Made only once the channel is found full: most sends find room, and
    // a bell is an allocation and a channel of its own.
    std::shared_ptr<WaiterList::Place> place;
    for (;;) {
      std::shared_ptr<Doorbell> wake;
      bool full = false;
      {
        std::lock_guard lk(state_->mu);
        if (!state_->receiver_alive) co_return fail(ChannelClosed{});
        if (state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(value));
          wake = state_->receiver_bell;
        } else if (place) {
          state_->senders_waiting.add(place);
        } else {
          full = true;
        }
      }
      if (wake) {
        wake->ring();
        co_return Result<void, ChannelClosed>{};
      }
      if (full) {
        place = std::make_shared<WaiterList::Place>(
            std::make_shared<Doorbell>(co_await asio::this_coro::executor));
        continue;
      }
      try {
        co_await place->bell()->wait();
      } catch (...) {
        std::lock_guard lk(state_->mu);
        state_->senders_waiting.remove(place);
        throw;
      }
    }
  }

  /// Queues `value` when there is room; never waits.
  Result<void, ChannelClosed> try_send(T value) {
    std::shared_ptr<Doorbell> wake;
    {
      std::lock_guard lk(state_->mu);
      if (!state_->receiver_alive || state_->items.size() >= state_->capacity)
        return fail(ChannelClosed{});
      state_->items.push_back(std::move(value));
      wake = state_->receiver_bell;
    }
    if (wake) wake->ring();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lk(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(
      asio::any_io_executor, std::size_t);

  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s)
      : state_(std::move(s)) {
    std::lock_guard lk(state_->mu);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// Receiving end of a bounded channel. Dropping it makes every pending and
/// later send fail at once.
/// Thread safety: used by one task at a time.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() { close(); }

  /// The next item; nullopt once every sender is gone and nothing is left.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      co_await throw_if_cancelled();
      WaiterList::Places senders;
      std::optional<T> v;
      std::shared_ptr<Doorbell> bell;
      {
        std::lock_guard lk(state_->mu);
        v = take_locked(senders);
        if (!v && state_->senders == 0) co_return std::nullopt;
        bell = state_->receiver_bell;
      }
      if (v) {
        WaiterList::ring(senders);
        co_return v;
      }
      co_await bell->wait();
    }
  }

  /// Like recv() without waiting. nullopt: nothing ready (see ended()).
  std::optional<T> try_recv() {
    WaiterList::Places senders;
    std::optional<T> v;
    {
      std::lock_guard lk(state_->mu);
      v = take_locked(senders);
    }
    WaiterList::ring(senders);
    return v;
  }

  /// From now on senders ring `bell` where they rang the receiver's own,
  /// so a task can wait for this channel and other sources on one bell
  /// and take items with try_recv().
  void share_bell(std::shared_ptr<Doorbell> bell) {
    std::lock_guard lk(state_->mu);
    state_->receiver_bell = std::move(bell);
  }

  /// True once every sender is gone and nothing is queued.
  bool ended() const {
    std::lock_guard lk(state_->mu);
    return state_->senders == 0 && state_->items.empty();
  }

  /// Refuses every pending and later send.
  void close() {
    if (!state_) return;
    WaiterList::Places senders;
    {
      std::lock_guard lk(state_->mu);
      if (!state_->receiver_alive) return;
      state_->receiver_alive = false;
      state_->items.clear();
      senders = state_->senders_waiting.take();
    }
    WaiterList::ring(senders);
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(
      asio::any_io_executor, std::size_t);

  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s)
      : state_(std::move(s)) {}

  // Room for one more after a take: the waiting senders are handed back
  // in `senders` to be woken once the lock is released.
  std::optional<T> take_locked(WaiterList::Places& senders) {
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    senders = state_->senders_waiting.take();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A bounded channel whose waits run on `ex`.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(
    asio::any_io_executor ex, std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  s->receiver_bell = std::make_shared<Doorbell>(ex);
  ChannelSender<T> tx(s);
  ChannelReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

}  // namespace zarbo::runtime
