#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace zarbo::net::static_files {

/// Limits that keep one client from holding the frontend's resources.
struct FileServerOptions {
  /// A connection with no progress in reading a request or writing a
  /// response for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  /// Request line plus header fields; larger requests are answered 431.
  std::uint32_t header_limit = 16 * 1024;
  /// Request bodies (useless to GET and HEAD) above this are answered 413.
  std::uint64_t body_limit = 64 * 1024;
};

/// Serves the files below `root` over HTTP/1.x on `endpoint` until the
/// runtime ends (or this operation is cancelled; connections already open
/// then run on until they end). `root` is resolved against the process's
/// current working directory at each request; a missing root answers 404.
/// If the address cannot be bound, writes one line to standard error
/// ("frontend failed to bind 0.0.0.0:8888: Address already in use") and
/// returns. Nothing is logged per request.
/// Each connection runs as one coroutine on its own strand of the caller's
/// executor.
boost::asio::awaitable<void> serve_frontend(
    boost::asio::ip::tcp::endpoint endpoint, std::string root);

/// serve_frontend with limits other than the defaults.
boost::asio::awaitable<void> serve_frontend(
    boost::asio::ip::tcp::endpoint endpoint, std::string root,
    FileServerOptions options);

}  // namespace zarbo::net::static_files
