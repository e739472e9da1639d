#pragma once

#include <memory>

#include "grpc/health/v1/health.pb.h"
#include "net/grpc/handler.hpp"
#include "session/server_state.hpp"

namespace zarbo::net::grpc {
class Router;
}

namespace zarbo::service {

namespace asio = boost::asio;

/// The standard health service: the server as a whole ("") and both of its
/// services are SERVING until stop() is called, NOT_SERVING after.
/// Thread safety: all methods may run concurrently on the runtime.
class HealthService : public std::enable_shared_from_this<HealthService> {
 public:
  using Request = ::grpc::health::v1::HealthCheckRequest;
  using Response = ::grpc::health::v1::HealthCheckResponse;

  explicit HealthService(std::shared_ptr<session::ServerState> server)
      : server_(std::move(server)) {}

  /// The status of the named service; NotFound for a service not served.
  asio::awaitable<Result<Response>> check(net::grpc::CallContext<Request> call);

  /// The status now, then again whenever it changes. A service not served
  /// is SERVICE_UNKNOWN, and the stream stays open.
  asio::awaitable<Result<std::shared_ptr<runtime::ResponseChannel>>> watch(
      net::grpc::CallContext<Request> call);

  void register_with(net::grpc::Router& router);

 private:
  Response::ServingStatus status_of(const std::string& service) const;

  std::shared_ptr<session::ServerState> server_;
};

}  // namespace zarbo::service
