#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace zarbo::test {

/// The io_context run_coro runs on. It lives as long as the test program:
/// a receiver made outside the coroutine keeps a doorbell bound to it and
/// may be destroyed after run_coro has returned.
inline boost::asio::io_context& coro_context() {
  static boost::asio::io_context io;
  return io;
}

/// Runs `make()`'s awaitable on coro_context() until it completes and
/// returns its value.
template <class F>
auto run_coro(F make) {
  auto& io = coro_context();
  io.restart();
  auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace zarbo::test
