#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace zarbo::test {

/// Runs `make()`'s awaitable on a private io_context until it completes
/// and returns its value.
template <class F>
auto run_coro(F make) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace zarbo::test
