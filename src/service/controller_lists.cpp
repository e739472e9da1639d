// The controller's listings of what the machine offers and what a session
// holds. None of them opens a device.
#include "audio/device/device_list.hpp"
#include "common/log.hpp"
#include "hardware/serial_port_list.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/caller.hpp"
#include "service/controller_service.hpp"
#include "service/session_monitor.hpp"
#include "service/session_status.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {

// Devices are listed with the default first. Each is marked for capture and playback, and
// is_default is true only for an entry named exactly as the default device.
asio::awaitable<Result<pb::AudioDevices>> ControllerService::list_audio_devices(
    CallContext<pb::ListAudioDevicesRequest>) {
  // The hints come from ALSA's configuration files, which it may read
  // for the first time here: off the runtime's workers.
  auto hints = co_await runtime::run_blocking(
      [] { return audio::device::list_devices_default_first(); });
  // A failed listing becomes an internal error carrying the listing's message.
  if (!hints) co_return fail(Status::internal(hints.error().message));
  pb::AudioDevices out;
  for (const auto& h : *hints) {
    auto* d = out.add_devices();
    d->set_name(h.name);
    d->set_description(h.description);
    d->set_capture(h.can(audio::device::Direction::CAPTURE));
    d->set_playback(h.can(audio::device::Direction::PLAYBACK));
    d->set_is_default(h.name == audio::device::default_device_name);
  }
  co_return out;
}

asio::awaitable<Result<pb::SerialPorts>> ControllerService::list_serial_ports(
    CallContext<pb::ListSerialPortsRequest>) {
  // The port listing returns a plain list with no error result, so a machine with no ports gets an
  // empty reply. The path and description strings are moved into the reply.
  auto ports = co_await runtime::run_blocking(
      [] { return hardware::list_serial_ports(); });
  pb::SerialPorts out;
  for (auto& p : ports) {
    auto* o = out.add_ports();
    o->set_path(std::move(p.path));
    o->set_description(std::move(p.description));
  }
  co_return out;
}

asio::awaitable<Result<pb::SessionGraph>> ControllerService::get_session_graph(
    CallContext<pb::GetSessionGraphRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  // The graph is built from this server's session. In cluster mode the cluster then adds what
  // lives on other servers.
  auto graph = session_graph(**session);
  if (cluster_) cluster_->add_elsewhere(graph);
  co_return graph;
}

asio::awaitable<Result<std::shared_ptr<ResponseChannel>>>
ControllerService::watch_session(CallContext<pb::WatchSessionRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  // The channel holds one pending message.
  auto channel = std::make_shared<ResponseChannel>(runtime::executor(), 1);
  SessionMonitor::Extend extend;
  if (cluster_)
    extend = [cluster = cluster_](pb::SessionStatus& s) {
      cluster->add_elsewhere(s);
    };
  // The monitor gives a first status and a sample source. In cluster mode each status also gets
  // the other servers' entries through extend.
  auto [first, samples] = SessionMonitor::watch(*session, std::move(extend));
  // The channel is returned at once, and the watch loop spawned here feeds it on its own.
  runtime::spawn(
      runtime::executor(),
      run_session_watch(std::make_shared<session::ResponseSender>(channel),
                        *session, std::move(first), std::move(samples)),
      "session watch");
  co_return channel;
}

}  // namespace zarbo::service
