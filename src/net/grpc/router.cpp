#include "net/grpc/router.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zarbo::net::grpc {

Router::Router() {
  constexpr auto U = MethodKind::UNARY;
  constexpr auto S = MethodKind::SERVER_STREAMING;
  constexpr auto B = MethodKind::BIDI_STREAMING;
  const std::string c = "/proto.grpc.RemoteController/";
  const std::string v = "/proto.grpc.RemoteViewer/";
  const std::string p = "proto.grpc.";
  methods_ = {
      {c + "Connect", S, p + "ControllerConnectRequest", p + "ControllerUpdate", {}},
      {c + "Disconnect", U, p + "ControllerDisconnectRequest", p + "Empty", {}},
      {c + "GetSessions", U, p + "GetSessionsRequest", p + "Sessions", {}},
      {c + "AddAudioInputStream", U, p + "AddAudioInputStreamRequest", p + "AudioInputStream", {}},
      {c + "AddAudioOutputStream", U, p + "AddAudioOutputStreamRequest", p + "AudioOutputStream", {}},
      {c + "AddAudioAnalyzer", U, p + "AddAudioAnalyzerRequest", p + "AudioAnalyzer", {}},
      {c + "SubscribeToAudioAnalyzer", U, p + "SubscribeToAudioAnalyzerRequest", p + "InstanceSubscriptions", {}},
      {c + "ConnectLightsToAudioAnalyzer", U, p + "ConnectLightsToAudioAnalyzerRequest", p + "InstanceSubscriptions", {}},
      {c + "ListAudioDevices", U, p + "ListAudioDevicesRequest", p + "AudioDevices", {}},
      {c + "GetSessionGraph", U, p + "GetSessionGraphRequest", p + "SessionGraph", {}},
      {c + "RemoveAudioInputStream", U, p + "RemoveAudioInputStreamRequest", p + "Empty", {}},
      {c + "RemoveAudioOutputStream", U, p + "RemoveAudioOutputStreamRequest", p + "Empty", {}},
      {c + "RemoveAudioAnalyzer", U, p + "RemoveAudioAnalyzerRequest", p + "Empty", {}},
      {c + "UnsubscribeFromAudioAnalyzer", U, p + "UnsubscribeFromAudioAnalyzerRequest", p + "Empty", {}},
      {c + "DisconnectLights", U, p + "DisconnectLightsRequest", p + "Empty", {}},
      {c + "WatchSession", S, p + "WatchSessionRequest", p + "SessionStatus", {}},
      {c + "ListSerialPorts", U, p + "ListSerialPortsRequest", p + "SerialPorts", {}},
      {"/grpc.health.v1.Health/Check", U, "grpc.health.v1.HealthCheckRequest", "grpc.health.v1.HealthCheckResponse", {}},
      {"/grpc.health.v1.Health/Watch", S, "grpc.health.v1.HealthCheckRequest", "grpc.health.v1.HealthCheckResponse", {}},
      {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", B, "grpc.reflection.v1.ServerReflectionRequest", "grpc.reflection.v1.ServerReflectionResponse", {}},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", B, "grpc.reflection.v1alpha.ServerReflectionRequest", "grpc.reflection.v1alpha.ServerReflectionResponse", {}},
      {v + "Connect", S, p + "ViewerConnectRequest", p + "ViewerUpdate", {}},
      {v + "Disconnect", U, p + "ViewerDisconnectRequest", p + "Empty", {}},
      {v + "UpdateSubscription", U, p + "UpdateSubscriptionRequest", p + "Empty", {}},
  };
}

const Method* Router::find(std::string_view path) const {
  for (const auto& m : methods_)
    if (m.path == path) return &m;
  return nullptr;
}

void Router::guard(std::string_view prefix, Guard g) {
  for (auto& m : methods_)
    if (m.path.starts_with(prefix)) m.guard = g;
}

Status Router::placeholder_status(std::string_view path) {
  return Status::unimplemented(fmt::format("{} is not served yet", path));
}

Method& Router::entry(std::string_view path, MethodKind kind,
                      std::string_view request_type,
                      std::string_view response_type) {
  auto it = std::find_if(methods_.begin(), methods_.end(),
                         [&](const Method& m) { return m.path == path; });
  // Registering a path, kind or message type outside the table is a
  // programming error.
  assert(it != methods_.end());
  assert(it->kind == kind);
  assert(it->request_type == request_type);
  assert(response_type.empty() || it->response_type == response_type);
  (void)kind, (void)request_type, (void)response_type;
  return *it;
}

}  // namespace zarbo::net::grpc
