/*
 * Passes a call's response items on at once when it can, otherwise by waiting, optionally with a
 * patience that marks a slow stream stalled. Also updates an instance's shared info so that its
 * state can be read without the lock.
 */
#include "session/viewer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/instance_info.hpp"

namespace zarbo::session {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<bool> ResponseSender::send(runtime::StreamItem item) {
  // Most sends find the transport waiting or the slot free: taking that
  // path without suspending saves a trip through the scheduler per message.
  // A failed try leaves the item untouched.
  if (channel_->try_send(boost::system::error_code{}, std::move(item)))
    co_return true;
  auto [ec] = co_await channel_->async_send(
      boost::system::error_code{}, std::move(item),
      asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> ResponseSender::send(
    runtime::StreamItem item, std::chrono::steady_clock::duration patience) {
  if (channel_->try_send(boost::system::error_code{}, std::move(item))) {
    stalled_ = false;
    co_return true;
  }
  // A stalled stream recovers only through the try_send above, which clears the flag. A closed
  // channel can take nothing, so neither case waits.
  if (stalled_ || !channel_->is_open()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  auto r = co_await (
      channel_->async_send(boost::system::error_code{}, std::move(item),
                           asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first and the awaitable operator cancelled the send, so the
  // item is dropped.
  if (r.index() == 1) {
    stalled_ = true;
    co_return false;
  }
  co_return !std::get<0>(std::get<0>(r));
}

void InfoCell::set_status(int state) {
  if (state_.load(std::memory_order_relaxed) == state) return;
  std::unique_lock lk(mu_);
  proto::set_status(info_, state);
  // The mirror takes info_'s state after the update rather than the argument, so state() agrees
  // with get().state().
  state_.store(info_.state(), std::memory_order_relaxed);
}

}  // namespace zarbo::session
