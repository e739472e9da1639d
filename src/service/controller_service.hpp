#pragma once

#include <memory>

#include "net/grpc/handler.hpp"
#include "remote.pb.h"
#include "server/zarbo_server.hpp"

namespace zarbo::net::grpc {
class Router;
}

namespace zarbo::service {

namespace asio = boost::asio;
namespace pb = ::proto::grpc;
using net::grpc::CallContext;
using net::grpc::ResponseChannel;

/// The RemoteController service: sessions overview and a session's audio
/// graph. It keeps no state of its own; everything lives in the registry.
/// Thread safety: all methods may run concurrently on the runtime.
class ControllerService
    : public std::enable_shared_from_this<ControllerService> {
 public:
  explicit ControllerService(std::shared_ptr<server::ZarboServer> server)
      : server_(std::move(server)) {}

  asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> connect(
      CallContext<pb::ControllerConnectRequest> call);
  asio::awaitable<Result<pb::Empty>> disconnect(
      CallContext<pb::ControllerDisconnectRequest> call);
  asio::awaitable<Result<pb::Sessions>> get_sessions(
      CallContext<pb::GetSessionsRequest> call);

  /// Adds the controller's methods to `router`.
  void register_with(net::grpc::Router& router);

 private:
  std::shared_ptr<server::ZarboServer> server_;
};

}  // namespace zarbo::service
