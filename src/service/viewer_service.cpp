#include "service/viewer_service.hpp"

#include <boost/asio/strand.hpp>

#include <mutex>

#include "common/log.hpp"
#include "net/grpc/router.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/viewer_stream_task.hpp"
#include "session/metadata.hpp"

namespace zarbo::service {

using session::extract_session_instance;
using session::instance_id_key;
using session::session_token_key;

asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> ViewerService::connect(
    CallContext<pb::ViewerConnectRequest> call) {
  auto& registry = *server_->sessions;

  for (auto key : {session_token_key, instance_id_key})
    if (auto refused = session::oversized_identifier(call.metadata, key))
      co_return fail(std::move(*refused));
  auto token = extract_session_instance(call.metadata, session_token_key);
  if (!token) {
    token = registry.new_session();
    if (!token) co_return fail(std::move(token.error()));
  }
  std::lock_guard connect_lock(connect_mu_);
  // Always asked, even when the client names itself: its lines and its
  // implicit creation of the session happen either way.
  auto chosen = extract_session_instance(call.metadata, instance_id_key);
  auto fresh = registry.new_viewer_instance(*token);
  if (!chosen) {
    if (!fresh) co_return fail(std::move(fresh.error()));
    chosen = std::move(fresh);
  }
  const std::string& id = *chosen;
  const std::string token_text = session::shown_token(*token);
  const std::string id_text = session::shown_id(id);
  log_out("[viewer] connect: {} {}", token_text, id_text);

  auto ex = runtime::executor();
  auto channel = std::make_shared<ResponseChannel>(
      ex, session::viewer_channel_capacity);
  auto sender = std::make_shared<session::ResponseSender>(channel);

  // One atomic step under the registry's write lock: look the viewer up
  // and insert it or redirect it. Nothing in here waits.
  registry.with_write_lock([&](session::Registry::Map& sessions) {
    auto session = registry.get_or_insert_locked(sessions, *token);
    auto [update_tx, update_rx] = runtime::make_channel<session::UpdateItem>(
        ex, session::viewer_channel_capacity);

    std::shared_ptr<session::Viewer> existing;
    {
      std::shared_lock lk(session->viewers->mu);
      auto it = session->viewers->map.find(id);
      if (it != session->viewers->map.end()) existing = it->second;
    }

    if (!existing) {
      log_out("instance {} in session {} connected", id_text, token_text);
      pb::InstanceInfo info;
      info.mutable_session_token()->set_token(*token);
      info.mutable_instance_id()->set_id(id);
      info.set_state(pb::DISCONNECTED);
      auto viewer = std::make_shared<session::Viewer>(session::Viewer{
          std::make_shared<session::StreamCell>(sender), update_tx,
          server_->config, std::make_shared<session::InfoCell>(info)});
      {
        std::unique_lock lk(session->viewers->mu);
        session->viewers->map[id] = viewer;
      }
      // No strand: the task is one coroutine that waits on one bell, so
      // nothing of it runs concurrently.
      runtime::spawn(ex,
                     run_viewer_stream(ViewerStreamTask{
                         *token, id, viewer->stream_tx, server_->shutdown,
                         std::move(update_rx), server_->config,
                         session->viewers, viewer->info}),
                     "viewer stream task");
    } else {
      log_out("instance {} in session {} reconnected", id_text, token_text);
      existing->stream_tx->replace(sender);
      log_out("exiting");
    }
  });
  co_return channel;
}

asio::awaitable<Result<pb::Empty>> ViewerService::disconnect(
    CallContext<pb::ViewerDisconnectRequest> call) {
  auto caller = session::extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const std::string& token = caller->token;
  const std::string& id = caller->id;

  std::shared_ptr<session::Viewer> removed;
  auto status = server_->sessions->with_read_lock(
      [&](const session::Registry::Map& sessions) -> Status {
        auto it = sessions.find(token);
        if (it == sessions.end())
          return Status::not_found(fmt::format(
              "session {} does not exist", session::shown_token(token)));
        auto& viewers = *it->second->viewers;
        std::unique_lock lk(viewers.mu);
        auto v = viewers.map.find(id);
        if (v == viewers.map.end())
          return Status::not_found(fmt::format(
              "viewer instance {} does not exist", session::shown_id(id)));
        removed = std::move(v->second);  // dropped outside the locks
        viewers.erase_locked(id);
        return Status::ok();
      });
  removed.reset();
  if (!status.is_ok()) co_return fail(std::move(status));
  log_out("[viewer] disconnect: {} {}", session::shown_token(token),
          session::shown_id(id));
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>> ViewerService::update_subscription(
    CallContext<pb::UpdateSubscriptionRequest> call) {
  auto caller = session::extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const std::string& token = caller->token;
  const std::string& id = caller->id;
  log_out("update subscription: {} {}", session::shown_token(token),
          session::shown_id(id));
  co_return pb::Empty{};
}

void ViewerService::register_with(net::grpc::Router& router) {
  auto self = shared_from_this();
  router.add_server_streaming<pb::ViewerConnectRequest>(
      "/proto.grpc.RemoteViewer/Connect",
      [self](CallContext<pb::ViewerConnectRequest> c) {
        return self->connect(std::move(c));
      });
  router.add_unary<pb::ViewerDisconnectRequest, pb::Empty>(
      "/proto.grpc.RemoteViewer/Disconnect",
      [self](CallContext<pb::ViewerDisconnectRequest> c) {
        return self->disconnect(std::move(c));
      });
  router.add_unary<pb::UpdateSubscriptionRequest, pb::Empty>(
      "/proto.grpc.RemoteViewer/UpdateSubscription",
      [self](CallContext<pb::UpdateSubscriptionRequest> c) {
        return self->update_subscription(std::move(c));
      });
}

}  // namespace zarbo::service
