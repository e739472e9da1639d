#include "session/viewer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/instance_info.hpp"

namespace zarbo::session {

asio::awaitable<bool> ResponseSender::send(net::grpc::StreamItem item) {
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

void InfoCell::set_status(int state) {
  if (state_.load(std::memory_order_relaxed) == state) return;
  std::unique_lock lk(mu_);
  proto::set_status(info_, state);
  state_.store(info_.state(), std::memory_order_relaxed);
}

}  // namespace zarbo::session
