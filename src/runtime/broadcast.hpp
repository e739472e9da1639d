#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/waiter_list.hpp"

namespace zarbo::runtime {

/// Why a broadcast receive gave no value.
struct RecvError {
  enum class Kind { CLOSED, LAGGED };
  Kind kind;
  /// For LAGGED: how many items this receiver missed; it continues with the
  /// oldest item still held.
  std::uint64_t missed = 0;

  bool closed() const { return kind == Kind::CLOSED; }
  bool lagged() const { return kind == Kind::LAGGED; }
};

/// A send found no receiver; the value comes back.
template <class T>
struct SendError {
  T value;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> items;  // at most the newest `capacity` items
  // Per item: how many receivers have yet to take it. An item every
  // receiver has taken is released, so a broadcast whose receivers keep up
  // holds little, however large its capacity.
  std::deque<std::size_t> unread;
  std::uint64_t head_seq = 0;  // sequence number of items.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaiterList waiters;

  std::uint64_t end_seq() const { return head_seq + items.size(); }

  void pop_front() {
    items.pop_front();
    unread.pop_front();
    ++head_seq;
  }

  // Called with mu held, after a receiver has taken item `seq` or gone.
  void taken(std::uint64_t seq) {
    --unread[seq - head_seq];
    while (!unread.empty() && unread.front() == 0) pop_front();
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

/// Sending end of a bounded multi-receiver broadcast. Every receiver sees
/// every item sent after it subscribed, unless it falls more than
/// `capacity` items behind: it is then told how many it missed.
/// Thread safety: all members may be called from any thread; send() never
/// blocks, so OS threads (audio callbacks, analyzers) may call it.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(
            capacity == 0 ? 1 : capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lk(state_->mu);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    WaiterList::Places ring;
    {
      std::lock_guard lk(state_->mu);
      if (--state_->senders == 0) ring = state_->waiters.take();
    }
    WaiterList::ring(ring);
  }

  /// Sends to every current receiver. Fails, returning the value, when
  /// there is none. On success returns the number of receivers.
  Result<std::size_t, SendError<T>> send(T value) {
    WaiterList::Places ring;
    std::size_t n;
    {
      std::lock_guard lk(state_->mu);
      n = state_->receivers;
      if (n == 0) return fail(SendError<T>{std::move(value)});
      state_->items.push_back(std::move(value));
      state_->unread.push_back(n);
      if (state_->items.size() > state_->capacity) state_->pop_front();
      ring = state_->waiters.take();
    }
    if (ring.size() > ring_inline_max &&
        outside(ring.front()->bell()->executor())) {
      // Many waiters rung from an outside thread (an analyzer with a
      // thousand subscribers): every ring would be a locked push onto the
      // context's shared queue. One post rings them all from one of its
      // threads, where each ring is a push onto that thread's own queue.
      auto ex = ring.front()->bell()->executor();  // before `ring` moves
      asio::post(ex, [state = state_, ring = std::move(ring)]() mutable {
        ring_all(*state, ring);
      });
    } else {
      ring_all(*state_, ring);
    }
    return n;
  }

  /// A receiver that sees items sent from now on.
  BroadcastReceiver<T> subscribe() const {
    return BroadcastReceiver<T>(state_);
  }

 private:
  static constexpr std::size_t ring_inline_max = 8;

  // True when the calling thread does not run the io_context behind `ex`
  // (every executor here is one of an io_context, or a strand over one).
  static bool outside(const asio::any_io_executor& ex) {
    auto& io = static_cast<asio::io_context&>(
        asio::query(ex, asio::execution::context));
    return !io.get_executor().running_in_this_thread();
  }

  // Rings, then gives the list's storage back for the next take.
  static void ring_all(detail::BroadcastState<T>& state,
                       WaiterList::Places& ring) {
    WaiterList::ring(ring);
    std::lock_guard lk(state.mu);
    state.waiters.recycle(std::move(ring));
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

/// Receiving end of a broadcast.
/// Thread safety: one receiver is used by one task at a time; distinct
/// receivers are independent.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : state_(std::move(o.state_)),
        next_(o.next_),
        place_(std::move(o.place_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      next_ = o.next_;
      place_ = std::move(o.place_);
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  /// The next item, LAGGED when items were lost to this receiver, CLOSED
  /// once every sender is gone and everything buffered was taken.
  asio::awaitable<Result<T, RecvError>> recv() {
    if (!place_)
      place_ = std::make_shared<WaiterList::Place>(
          std::make_shared<Doorbell>(co_await asio::this_coro::executor));
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lk(state_->mu);
        if (auto r = take_locked()) co_return std::move(*r);
        state_->waiters.add(place_);
      }
      co_await place_->bell()->wait();
    }
  }

  /// Like recv() without waiting: nullopt when nothing is ready yet.
  std::optional<Result<T, RecvError>> try_recv() {
    std::lock_guard lk(state_->mu);
    return take_locked();
  }

 private:
  friend class BroadcastSender<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s)
      : state_(std::move(s)) {
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
    next_ = state_->end_seq();
  }

  std::optional<Result<T, RecvError>> take_locked() {
    auto& s = *state_;
    if (next_ < s.head_seq) {
      std::uint64_t missed = s.head_seq - next_;
      next_ = s.head_seq;
      return Result<T, RecvError>(
          fail(RecvError{RecvError::Kind::LAGGED, missed}));
    }
    if (next_ < s.end_seq()) {
      std::uint64_t seq = next_++;
      auto i = seq - s.head_seq;
      // The last receiver to take an item may have it without a copy.
      T v = s.unread[i] == 1 ? std::move(s.items[i]) : s.items[i];
      s.taken(seq);
      return Result<T, RecvError>(std::move(v));
    }
    if (s.senders == 0)
      return Result<T, RecvError>(fail(RecvError{RecvError::Kind::CLOSED}));
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    // Declared before the lock, so when this is the last reference the
    // state (and its mutex) goes only after the unlock.
    auto state = std::move(state_);
    std::lock_guard lk(state->mu);
    --state->receivers;
    for (auto seq = std::max(next_, state->head_seq); seq < state->end_seq();)
      state->taken(seq++);
    if (place_) state->waiters.remove(place_);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::shared_ptr<WaiterList::Place> place_;
};

/// A broadcast with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(
    std::size_t capacity) {
  BroadcastSender<T> tx(capacity);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zarbo::runtime
