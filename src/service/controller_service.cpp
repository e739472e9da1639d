#include "service/controller_service.hpp"

#include "common/log.hpp"
#include "net/grpc/router.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "session/metadata.hpp"

namespace zarbo::service {

asio::awaitable<Result<std::shared_ptr<ResponseChannel>>>
ControllerService::connect(CallContext<pb::ControllerConnectRequest>) {
  // Nothing is ever sent to controllers yet: the stream ends at once, OK.
  auto channel = std::make_shared<ResponseChannel>(runtime::executor(), 1);
  channel->close();
  co_return channel;
}

asio::awaitable<Result<pb::Empty>> ControllerService::disconnect(
    CallContext<pb::ControllerDisconnectRequest> call) {
  auto caller = session::extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  log_out("[controller] disconnect: {} {}", session::shown_token(caller->token),
          session::shown_id(caller->id));
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Sessions>> ControllerService::get_sessions(
    CallContext<pb::GetSessionsRequest>) {
  pb::Sessions out;
  server_->sessions->with_read_lock([&](const session::Registry::Map& m) {
    for (const auto& [token, session] : m)
      *out.add_sessions() = session->info();
  });
  co_return out;
}

void ControllerService::register_with(net::grpc::Router& router) {
  auto self = shared_from_this();
  router.add_server_streaming<pb::ControllerConnectRequest>(
      "/proto.grpc.RemoteController/Connect",
      [self](CallContext<pb::ControllerConnectRequest> c) {
        return self->connect(std::move(c));
      });
  router.add_unary<pb::ControllerDisconnectRequest, pb::Empty>(
      "/proto.grpc.RemoteController/Disconnect",
      [self](CallContext<pb::ControllerDisconnectRequest> c) {
        return self->disconnect(std::move(c));
      });
  router.add_unary<pb::GetSessionsRequest, pb::Sessions>(
      "/proto.grpc.RemoteController/GetSessions",
      [self](CallContext<pb::GetSessionsRequest> c) {
        return self->get_sessions(std::move(c));
      });
  router.add_unary<pb::AddAudioInputStreamRequest, pb::AudioInputStream>(
      "/proto.grpc.RemoteController/AddAudioInputStream",
      [self](CallContext<pb::AddAudioInputStreamRequest> c) {
        return self->add_audio_input_stream(std::move(c));
      });
  router.add_unary<pb::AddAudioOutputStreamRequest, pb::AudioOutputStream>(
      "/proto.grpc.RemoteController/AddAudioOutputStream",
      [self](CallContext<pb::AddAudioOutputStreamRequest> c) {
        return self->add_audio_output_stream(std::move(c));
      });
  router.add_unary<pb::AddAudioAnalyzerRequest, pb::AudioAnalyzer>(
      "/proto.grpc.RemoteController/AddAudioAnalyzer",
      [self](CallContext<pb::AddAudioAnalyzerRequest> c) {
        return self->add_audio_analyzer(std::move(c));
      });
  router.add_unary<pb::SubscribeToAudioAnalyzerRequest,
                   pb::InstanceSubscriptions>(
      "/proto.grpc.RemoteController/SubscribeToAudioAnalyzer",
      [self](CallContext<pb::SubscribeToAudioAnalyzerRequest> c) {
        return self->subscribe_to_audio_analyzer(std::move(c));
      });
  router.add_unary<pb::ConnectLightsToAudioAnalyzerRequest,
                   pb::InstanceSubscriptions>(
      "/proto.grpc.RemoteController/ConnectLightsToAudioAnalyzer",
      [self](CallContext<pb::ConnectLightsToAudioAnalyzerRequest> c) {
        return self->connect_lights_to_audio_analyzer(std::move(c));
      });
  add_unary(router, "ListAudioDevices", &ControllerService::list_audio_devices);
  add_unary(router, "ListSerialPorts", &ControllerService::list_serial_ports);
  add_unary(router, "GetSessionGraph", &ControllerService::get_session_graph);
  add_unary(router, "RemoveAudioInputStream",
            &ControllerService::remove_audio_input_stream);
  add_unary(router, "RemoveAudioOutputStream",
            &ControllerService::remove_audio_output_stream);
  add_unary(router, "RemoveAudioAnalyzer",
            &ControllerService::remove_audio_analyzer);
  add_unary(router, "UnsubscribeFromAudioAnalyzer",
            &ControllerService::unsubscribe_from_audio_analyzer);
  add_unary(router, "DisconnectLights", &ControllerService::disconnect_lights);
  router.add_server_streaming<pb::WatchSessionRequest>(
      "/proto.grpc.RemoteController/WatchSession",
      [self](CallContext<pb::WatchSessionRequest> c) {
        return self->watch_session(std::move(c));
      });
}

template <class Req, class Resp>
void ControllerService::add_unary(
    net::grpc::Router& router, const char* method,
    asio::awaitable<Result<Resp>> (ControllerService::*handler)(
        CallContext<Req>)) {
  auto self = shared_from_this();
  router.add_unary<Req, Resp>(
      std::string("/proto.grpc.RemoteController/") + method,
      [self, handler](CallContext<Req> c) {
        return ((*self).*handler)(std::move(c));
      });
}

}  // namespace zarbo::service
