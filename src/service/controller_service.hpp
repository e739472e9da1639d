#pragma once

#include <memory>
#include <vector>

#include "net/grpc/router.hpp"
#include "remote.pb.h"
#include "service/analyzer_fanout.hpp"
#include "service/caller.hpp"
#include "service/cluster_subscriptions.hpp"
#include "session/identifiers.hpp"
#include "session/server_state.hpp"

namespace zarbo::service {

namespace asio = boost::asio;
namespace pb = ::proto::grpc;
using net::grpc::CallContext;
using runtime::ResponseChannel;

/// The RemoteController service: sessions overview and a session's audio
/// graph. Besides the fan-out step of each subscribed analyzer, everything
/// lives in the registry.
/// Thread safety: all methods may run concurrently on the runtime.
class ControllerService
    : public std::enable_shared_from_this<ControllerService> {
 public:
  explicit ControllerService(std::shared_ptr<session::ServerState> server)
      : server_(std::move(server)) {}

  asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> connect(
      CallContext<pb::ControllerConnectRequest> call);
  asio::awaitable<Result<pb::Empty>> disconnect(
      CallContext<pb::ControllerDisconnectRequest> call);
  asio::awaitable<Result<pb::Sessions>> get_sessions(
      CallContext<pb::GetSessionsRequest> call);

  asio::awaitable<Result<pb::AudioInputStream>> add_audio_input_stream(
      CallContext<pb::AddAudioInputStreamRequest> call);
  asio::awaitable<Result<pb::AudioOutputStream>> add_audio_output_stream(
      CallContext<pb::AddAudioOutputStreamRequest> call);
  asio::awaitable<Result<pb::AudioAnalyzer>> add_audio_analyzer(
      CallContext<pb::AddAudioAnalyzerRequest> call);
  asio::awaitable<Result<pb::InstanceSubscriptions>>
  subscribe_to_audio_analyzer(
      CallContext<pb::SubscribeToAudioAnalyzerRequest> call);
  asio::awaitable<Result<pb::InstanceSubscriptions>>
  connect_lights_to_audio_analyzer(
      CallContext<pb::ConnectLightsToAudioAnalyzerRequest> call);

  asio::awaitable<Result<pb::AudioDevices>> list_audio_devices(
      CallContext<pb::ListAudioDevicesRequest> call);
  asio::awaitable<Result<pb::SerialPorts>> list_serial_ports(
      CallContext<pb::ListSerialPortsRequest> call);
  asio::awaitable<Result<pb::SessionGraph>> get_session_graph(
      CallContext<pb::GetSessionGraphRequest> call);
  asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> watch_session(
      CallContext<pb::WatchSessionRequest> call);

  asio::awaitable<Result<pb::Empty>> remove_audio_input_stream(
      CallContext<pb::RemoveAudioInputStreamRequest> call);
  asio::awaitable<Result<pb::Empty>> remove_audio_output_stream(
      CallContext<pb::RemoveAudioOutputStreamRequest> call);
  asio::awaitable<Result<pb::Empty>> remove_audio_analyzer(
      CallContext<pb::RemoveAudioAnalyzerRequest> call);
  asio::awaitable<Result<pb::Empty>> unsubscribe_from_audio_analyzer(
      CallContext<pb::UnsubscribeFromAudioAnalyzerRequest> call);
  asio::awaitable<Result<pb::Empty>> disconnect_lights(
      CallContext<pb::DisconnectLightsRequest> call);

  asio::awaitable<Result<pb::SessionSettings>> set_session_settings(
      CallContext<pb::SessionSettings> call);
  asio::awaitable<Result<pb::SyncClockResponse>> sync_clock(
      CallContext<pb::SyncClockRequest> call);

  /// Makes the session one across the servers of a cluster; set before
  /// serving.
  void use_cluster(std::shared_ptr<ClusterSubscriptions> cluster) {
    cluster_ = std::move(cluster);
  }

  /// The rows of this service's methods for the router.
  std::vector<net::grpc::Method> methods();

 private:
  /// What a subscribe or unsubscribe request names.
  struct SubscriptionCall {
    Caller caller;
    std::string viewer_id;
    pb::AudioAnalyzerDescriptor analyzer;
  };
  /// The caller of `call` and the viewer and analyzer it names; the first
  /// missing part fails the call.
  template <class Request>
  static Result<SubscriptionCall> subscription_call(
      const CallContext<Request>& call) {
    auto caller = extract_caller(call.metadata);
    if (!caller) return fail(std::move(caller.error()));
    const auto& req = call.request;
    if (!req.has_instance_id())
      return fail(Status::invalid_argument("missing instance id"));
    if (!req.has_audio_analyzer_descriptor())
      return fail(
          Status::invalid_argument("missing audio analyzer descriptor"));
    return SubscriptionCall{std::move(*caller), req.instance_id().id(),
                            req.audio_analyzer_descriptor()};
  }

  /// The session named `token`, or NotFound.
  Result<std::shared_ptr<session::Session>> lookup(
      const std::string& token) const;

  /// True when the configuration lets a lights connection open `path`.
  bool serial_port_allowed(const std::string& path) const;
  asio::awaitable<Result<pb::Empty>> disconnect_network_lights(
      Caller caller, std::string target);
  /// The network half of connect_lights_to_audio_analyzer, after the
  /// checks both kinds share.
  asio::awaitable<Result<pb::InstanceSubscriptions>> connect_network_lights(
      Caller caller, pb::ConnectLightsToAudioAnalyzerRequest req);

  std::shared_ptr<session::ServerState> server_;
  AnalyzerFanouts fanouts_;
  std::shared_ptr<ClusterSubscriptions> cluster_;  // in a cluster only
};

}  // namespace zarbo::service
