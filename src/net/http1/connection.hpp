#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/base/stop_level.hpp"
#include "net/grpc/call.hpp"
#include "net/grpc/router.hpp"
#include "runtime/watch.hpp"

namespace zarbo::net::http1 {

namespace asio = boost::asio;

/// Limits that keep a bad HTTP/1.1 peer harmless.
struct Limits {
  /// A request head must arrive, and each body read progress, within this.
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t max_header = 16 * 1024;
  /// Whole request body; the single message inside is capped separately.
  std::uint64_t max_body = 8 * 1024 * 1024;
};

/// One HTTP/1.1 connection on the gRPC port: gRPC-Web POSTs (binary and
/// text, responses streamed in chunks) and CORS preflights; everything
/// else is refused with an HTTP error status. Requests are served one
/// after another, so pipelined requests wait in the read buffer.
/// Thread safety: everything runs on the socket's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket,
             std::shared_ptr<const grpc::Router> router,
             runtime::WatchReceiver<StopLevel> stop, Limits limits);

  /// Serves requests until the peer closes, the idle timeout passes, or a
  /// stop was requested and no request is in progress; when the endpoint
  /// aborts, a response in progress ends with stopping_status(). `initial`
  /// holds bytes already read from the socket.
  asio::awaitable<void> run(std::string initial);

 private:
  using Parser =
      boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // The steps of one request, in order: its head, then a preflight answer,
  // a refusal, or the body pumped into a call and the call's response. A
  // step that returns false ends the connection.
  asio::awaitable<void> serve();
  asio::awaitable<bool> read_head(Parser& parser);
  asio::awaitable<bool> preflight(const grpc::Metadata& metadata);
  static std::optional<int> refusal(boost::beast::http::verb method,
                                    const grpc::Metadata& metadata);
  asio::awaitable<bool> refuse(int status, bool has_body);
  asio::awaitable<bool> pump_body(Parser& parser, grpc::Call& call);
  asio::awaitable<void> watch_stop();
  asio::awaitable<void> watch_peer();
  asio::awaitable<bool> respond(std::shared_ptr<grpc::Call> call);
  asio::awaitable<bool> write_simple(int status, const HeaderList& headers);
  asio::awaitable<bool> write(const std::string& bytes);
  // Messages wait in the call's outbox; from any thread.
  void outbox_ready();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const grpc::Router> router_;
  runtime::WatchReceiver<StopLevel> stop_;
  Limits limits_;
  std::shared_ptr<grpc::Call> current_;  // the call being answered
  boost::beast::flat_buffer buffer_;
  asio::steady_timer timer_;  // the idle timeout of request reads
  asio::steady_timer wake_;   // the call has something new
  // How long the streaming call's messages may wait (see Call::may_hold);
  // written on the strand, read by outbox_ready() on any thread.
  std::atomic<std::int64_t> hold_us_{0};
  bool idle_ = false;         // waiting for the next request head
  bool stopping_ = false;
};

}  // namespace zarbo::net::http1
