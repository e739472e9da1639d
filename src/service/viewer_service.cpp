/*
 * Serves the RemoteViewer gRPC methods. connect checks the identifier metadata, gets or creates a
 * session token, and registers the viewer with the registry. For a newly inserted viewer it also
 * spawns the task that feeds the returned response channel. disconnect removes the caller's viewer
 * from its session, update_subscription only logs the caller, and sync_clock answers from the wall
 * clock. methods() binds the four handlers to their route names.
 */
#include "service/viewer_service.hpp"

#include <boost/asio/strand.hpp>

#include "common/log.hpp"
#include "common/wall_clock.hpp"
#include "service/clock_sync.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/caller.hpp"
#include "service/viewer_stream_task.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {

asio::awaitable<Result<std::shared_ptr<ResponseChannel>>>
ViewerService::connect(CallContext<pb::ViewerConnectRequest> call) {
  auto& registry = *server_->sessions;

  // Both identifiers are size-checked before either is parsed, so an oversized value is refused
  // before any session is created for it.
  for (auto key : {session_token_key, instance_id_key})
    if (auto refused = oversized_identifier(call.metadata, key))
      co_return fail(std::move(*refused));
  auto token = extract_session_instance(call.metadata, session_token_key);
  // With no usable token a new session is made; that fails when max_sessions is reached or no
  // unused token is drawn.
  if (!token) {
    token = registry.new_session();
    if (!token) co_return fail(std::move(token.error()));
  }
  // The client's own id, when it sends a usable one; the registry picks a
  // fresh one otherwise.
  auto chosen = extract_session_instance(call.metadata, instance_id_key);

  auto ex = runtime::executor();
  // The response channel and the update channel share one executor and capacity; the registry
  // keeps the update sender, and only a spawned task takes the receiver.
  auto channel =
      std::make_shared<ResponseChannel>(ex, session::viewer_channel_capacity);
  auto [update_tx, update_rx] = runtime::make_channel<session::UpdateItem>(
      ex, session::viewer_channel_capacity);
  auto joined = registry.connect_viewer(session::ViewerConnect{
      .token = *token,
      .chosen = chosen ? std::optional(std::move(*chosen)) : std::nullopt,
      .sender = std::make_shared<session::ResponseSender>(channel),
      .updates = std::move(update_tx),
  });
  if (!joined) co_return fail(std::move(joined.error()));
  // The session's playout delay is copied onto the channel once, at connect.
  channel->playout = joined->settings->playout_delay();
  // A viewer that was not newly inserted gets no second task, and update_rx is then destroyed when
  // this coroutine returns.
  if (joined->inserted) {
    // No strand: the task is one coroutine that waits on one bell, so
    // nothing of it runs concurrently.
    const auto& viewer = *joined->viewer;
    runtime::spawn(ex,
                   run_viewer_stream(ViewerStreamTask{
                       *token, joined->id, viewer.stream_tx, server_->shutdown,
                       std::move(update_rx), server_->config, joined->viewers,
                       viewer.info, joined->settings}),
                   "viewer stream task");
    // The cluster hears only of viewers inserted by this call.
    if (cluster_) cluster_->viewer_connected(*token, joined->id);
  }
  co_return channel;
}

asio::awaitable<Result<pb::Empty>> ViewerService::disconnect(
    CallContext<pb::ViewerDisconnectRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const std::string& token = caller->token;
  const std::string& id = caller->id;

  auto session = server_->sessions->find(token);
  if (!session)
    co_return fail(Status::not_found(
        fmt::format("session {} does not exist", session::shown_token(token))));
  // A missing session and a missing viewer give separate not_found messages.
  if (!session->viewers->remove(id))
    co_return fail(Status::not_found(fmt::format(
        "viewer instance {} does not exist", session::shown_id(id))));
  log_out("[viewer] disconnect: {} {}", session::shown_token(token),
          session::shown_id(id));
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>> ViewerService::update_subscription(
    CallContext<pb::UpdateSubscriptionRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const std::string& token = caller->token;
  const std::string& id = caller->id;
  log_out("update subscription: {} {}", session::shown_token(token),
          session::shown_id(id));
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::SyncClockResponse>> ViewerService::sync_clock(
    CallContext<pb::SyncClockRequest> call) {
  co_return answer_sync_clock(call.request, wall_clock_us());
}

std::vector<net::grpc::Method> ViewerService::methods() {
  using net::grpc::streaming_method;
  using net::grpc::unary_method;
  // shared_from_this needs this service to be owned by a shared_ptr already; each method row keeps
  // it alive.
  auto self = shared_from_this();
  const std::string s = "/proto.grpc.RemoteViewer/";
  return {
      streaming_method<pb::ViewerUpdate>(s + "Connect", self,
                                         &ViewerService::connect),
      unary_method(s + "Disconnect", self, &ViewerService::disconnect),
      unary_method(s + "UpdateSubscription", self,
                   &ViewerService::update_subscription),
      unary_method(s + "SyncClock", self, &ViewerService::sync_clock),
  };
}

}  // namespace zarbo::service
