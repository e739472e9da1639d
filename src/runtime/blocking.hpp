#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace zarbo::runtime {

namespace asio = boost::asio;

/// Threads for work that may block (opening a sound device or a serial
/// port, planning an FFT, joining a stopped thread), so none of it ever
/// holds a runtime worker. Created on first use and never destroyed.
asio::thread_pool& blocking_pool();

/// Runs `f` on the blocking pool and resumes the caller on its own
/// executor with f's result; an exception from `f` is rethrown there.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        blocking_pool().get_executor(),
        [&]() -> asio::awaitable<void> {
          f();
          co_return;
        },
        asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await asio::co_spawn(
        blocking_pool().get_executor(),
        [&]() -> asio::awaitable<void> {
          out.emplace(f());
          co_return;
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace zarbo::runtime
