#pragma once

#include <memory>
#include <vector>

#include "service/cluster_subscriptions.hpp"
#include "net/grpc/router.hpp"
#include "remote.pb.h"
#include "session/server_state.hpp"

namespace zarbo::service {

namespace asio = boost::asio;
namespace pb = ::proto::grpc;
using net::grpc::CallContext;
using runtime::ResponseChannel;

/// The RemoteViewer service: viewers join sessions and receive their
/// update streams.
/// Thread safety: all methods may run concurrently on the runtime.
class ViewerService : public std::enable_shared_from_this<ViewerService> {
 public:
  explicit ViewerService(std::shared_ptr<session::ServerState> server)
      : server_(std::move(server)) {}

  asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> connect(
      CallContext<pb::ViewerConnectRequest> call);
  asio::awaitable<Result<pb::Empty>> disconnect(
      CallContext<pb::ViewerDisconnectRequest> call);
  asio::awaitable<Result<pb::Empty>> update_subscription(
      CallContext<pb::UpdateSubscriptionRequest> call);
  asio::awaitable<Result<pb::SyncClockResponse>> sync_clock(
      CallContext<pb::SyncClockRequest> call);

  /// Gives viewers that connect here their subscriptions made anywhere in
  /// the cluster; set before serving.
  void use_cluster(std::shared_ptr<ClusterSubscriptions> cluster) {
    cluster_ = std::move(cluster);
  }

  /// The rows of this service's methods for the router.
  std::vector<net::grpc::Method> methods();

 private:
  std::shared_ptr<session::ServerState> server_;
  std::shared_ptr<ClusterSubscriptions> cluster_;  // in a cluster only
};

}  // namespace zarbo::service
