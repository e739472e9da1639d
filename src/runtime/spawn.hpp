#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>

#include "common/log.hpp"

namespace zarbo::runtime {

namespace asio = boost::asio;

/// Detached spawn whose escaped exception is reported on standard error
/// (a bare `detached` would drop it silently).
template <class Executor, class Awaitable>
void spawn(const Executor& ex, Awaitable&& task, std::string what = "task") {
  asio::co_spawn(ex, std::forward<Awaitable>(task),
                 [what = std::move(what)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     log_err("{} panicked: {}", what, x.what());
                   } catch (...) {
                     log_err("{} panicked", what);
                   }
                 });
}

}  // namespace zarbo::runtime
