/*
 * Serves the RemoteController calls whose bodies are here and builds the router table for every
 * method of the service. Each handler is a coroutine on the runtime that returns a Result, so a
 * failed check ends the call with that status. The table binds each full method name to a member
 * through a shared pointer to the service. The service must therefore already be owned by a
 * shared_ptr when methods() runs, and it stays alive as long as the router holds the rows.
 */
#include "service/controller_service.hpp"

#include "common/log.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "service/caller.hpp"
#include "session/identifiers.hpp"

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
  // Disconnect only checks the caller's metadata and logs it. It changes no session state, so a
  // missing or bad caller is its only failure.
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  log_out("[controller] disconnect: {} {}", session::shown_token(caller->token),
          session::shown_id(caller->id));
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Sessions>> ControllerService::get_sessions(
    CallContext<pb::GetSessionsRequest>) {
  pb::Sessions out;
  // This server's own sessions come first, each as its own info message.
  for (const auto& session : server_->sessions->sessions())
    *out.add_sessions() = session->info();
  // Only a clustered server appends the sessions held by other servers; without use_cluster the
  // list covers this server alone.
  if (cluster_) cluster_->add_elsewhere(out);
  co_return out;
}

std::vector<net::grpc::Method> ControllerService::methods() {
  using net::grpc::streaming_method;
  using net::grpc::unary_method;
  auto self = shared_from_this();
  // The prefix plus each name gives the full gRPC path, for example
  // "/proto.grpc.RemoteController/GetSessions". A changed string here changes what clients must
  // call.
  const std::string s = "/proto.grpc.RemoteController/";
  using C = ControllerService;
  return {
      streaming_method<pb::ControllerUpdate>(s + "Connect", self, &C::connect),
      unary_method(s + "Disconnect", self, &C::disconnect),
      unary_method(s + "GetSessions", self, &C::get_sessions),
      unary_method(s + "AddAudioInputStream", self, &C::add_audio_input_stream),
      unary_method(s + "AddAudioOutputStream", self,
                   &C::add_audio_output_stream),
      unary_method(s + "AddAudioAnalyzer", self, &C::add_audio_analyzer),
      unary_method(s + "SubscribeToAudioAnalyzer", self,
                   &C::subscribe_to_audio_analyzer),
      unary_method(s + "ConnectLightsToAudioAnalyzer", self,
                   &C::connect_lights_to_audio_analyzer),
      unary_method(s + "ListAudioDevices", self, &C::list_audio_devices),
      unary_method(s + "ListSerialPorts", self, &C::list_serial_ports),
      unary_method(s + "GetSessionGraph", self, &C::get_session_graph),
      unary_method(s + "RemoveAudioInputStream", self,
                   &C::remove_audio_input_stream),
      unary_method(s + "RemoveAudioOutputStream", self,
                   &C::remove_audio_output_stream),
      unary_method(s + "RemoveAudioAnalyzer", self, &C::remove_audio_analyzer),
      unary_method(s + "UnsubscribeFromAudioAnalyzer", self,
                   &C::unsubscribe_from_audio_analyzer),
      unary_method(s + "DisconnectLights", self, &C::disconnect_lights),
      streaming_method<pb::SessionStatus>(s + "WatchSession", self,
                                          &C::watch_session),
      unary_method(s + "SyncClock", self, &C::sync_clock),
      unary_method(s + "SetSessionSettings", self, &C::set_session_settings),
  };
}

}  // namespace zarbo::service
