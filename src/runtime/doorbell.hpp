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

  /// Where the waiter resumes.
  asio::any_io_executor executor() { return channel_.get_executor(); }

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

/// Throws when the calling coroutine has been cancelled. Receivers call it
/// before every take: a race that was already decided for another branch
/// (say a timer) must not take an item, or the item would be dropped with
/// the losing branch. Callers that race run on a strand, so the decision
/// and this check cannot interleave.
inline asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace zarbo::runtime
