/*
 * Calls the registry's remove_empty_sessions with the current time once a second, stopping when
 * the shutdown watch reports a change.
 */
#include "session/empty_session_sweeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace zarbo::session {

namespace asio = boost::asio;

asio::awaitable<void> sweep_empty_sessions(
    std::shared_ptr<Registry> registry, runtime::WatchReceiver<bool> shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!shutdown.has_changed()) {
    timer.expires_after(std::chrono::seconds(1));
    // as_tuple makes a failed or cancelled wait return instead of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    registry->remove_empty_sessions(std::chrono::steady_clock::now());
  }
}

}  // namespace zarbo::session
