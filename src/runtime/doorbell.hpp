#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

namespace zarbo::runtime {

namespace asio = boost::asio;

/// A wake-up signal that any thread may ring without blocking and one
/// coroutine awaits. Rings while nobody waits are remembered (once), so a
/// waiter that registered under a lock and then awaits never misses one.
/// Thread safety: ring() from any thread; wait() from one coroutine.
class Doorbell {
 public:
  explicit Doorbell(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  void ring() { channel_.try_send(boost::system::error_code{}); }

  /// Completes on the next ring; throws when the awaiting coroutine is
  /// cancelled, so racing it against a timer works.
  asio::awaitable<void> wait() {
    auto [ec] =
        co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)>
      channel_;
};

}  // namespace zarbo::runtime
