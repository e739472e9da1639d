#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace zarbo::runtime {

namespace asio = boost::asio;

/// The process-wide asynchronous runtime: one io_context run by
/// max(2, hardware threads) worker threads. Created on first use and never
/// destroyed, so no worker ever touches a destroyed global while the
/// interpreter exits.
/// Thread safety: may be called from any thread.
asio::io_context& context();

/// Executor of the process-wide runtime.
inline asio::any_io_executor executor() { return context().get_executor(); }

}  // namespace zarbo::runtime
