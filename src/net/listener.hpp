#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "net/base/stop_level.hpp"
#include "net/grpc/router.hpp"
#include "net/http1/connection.hpp"
#include "net/http2/connection.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/watch.hpp"

namespace zarbo::net {

namespace asio = boost::asio;

/// The gRPC endpoint: one acceptor; each connection is HTTP/2 (gRPC and
/// gRPC-Web) or HTTP/1.1 (gRPC-Web and CORS preflights) by its first bytes.
/// Thread safety: stop() from any thread; run() once.
class GrpcServer : public std::enable_shared_from_this<GrpcServer> {
 public:
  struct Options {
    http1::Limits http1;
    http2::Limits http2;
  };

  /// Binds and listens (synchronously). The error is the OS error text,
  /// e.g. "Address already in use (os error 98)".
  static Result<std::shared_ptr<GrpcServer>, std::string> bind(
      asio::ip::tcp::endpoint endpoint, std::shared_ptr<grpc::Router> router);
  static Result<std::shared_ptr<GrpcServer>, std::string> bind(
      asio::ip::tcp::endpoint endpoint, std::shared_ptr<grpc::Router> router,
      Options options);

  /// Accepts connections until stop(); then returns once every open
  /// connection has ended.
  asio::awaitable<void> run();

  /// Closes the acceptor (new connections are refused), sends GOAWAY to
  /// HTTP/2 peers and closes idle HTTP/1.1 connections; open streams go on
  /// until their clients end them. Idempotent.
  void stop();
  /// stop(), and once `grace` has passed every call still open ends with
  /// stopping_status() and its connection closes soon after, so run()
  /// returns within about a second more. A shorter grace given later wins.
  void stop(std::chrono::steady_clock::duration grace);

  asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }

  GrpcServer(asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<grpc::Router> router, Options options);

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> accept_forever();
  asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);
  void connection_ended();

  asio::any_io_executor strand_;  // the acceptor's
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<const grpc::Router> router_;
  Options options_;
  std::pair<runtime::WatchSender<StopLevel>, runtime::WatchReceiver<StopLevel>>
      stop_;
  std::mutex abort_mu_;
  std::optional<asio::steady_timer> abort_timer_;  // guarded by abort_mu_
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> live_{0};
  runtime::Doorbell all_closed_;
};

}  // namespace zarbo::net
