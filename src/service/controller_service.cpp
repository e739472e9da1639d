#include "service/controller_service.hpp"

#include "common/log.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "session/metadata.hpp"

namespace zarbo::service {

asio::awaitable<Result<std::shared_ptr<ResponseChannel>>>
ControllerService::connect(CallContext<pb::ControllerConnectRequest>) {
  // Controllers are sent nothing: the stream ends at once, with OK.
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

std::vector<net::grpc::Method> ControllerService::methods() {
  using net::grpc::streaming_method;
  using net::grpc::unary_method;
  auto self = shared_from_this();
  const std::string s = "/proto.grpc.RemoteController/";
  return {
      streaming_method<pb::ControllerUpdate>(s + "Connect", self, &ControllerService::connect),
      unary_method(s + "Disconnect", self, &ControllerService::disconnect),
      unary_method(s + "GetSessions", self, &ControllerService::get_sessions),
      unary_method(s + "AddAudioInputStream", self, &ControllerService::add_audio_input_stream),
      unary_method(s + "AddAudioOutputStream", self, &ControllerService::add_audio_output_stream),
      unary_method(s + "AddAudioAnalyzer", self, &ControllerService::add_audio_analyzer),
      unary_method(s + "SubscribeToAudioAnalyzer", self, &ControllerService::subscribe_to_audio_analyzer),
      unary_method(s + "ConnectLightsToAudioAnalyzer", self, &ControllerService::connect_lights_to_audio_analyzer),
  };
}

}  // namespace zarbo::service
