// The controller's audio graph requests and the lights connection.
//
// The registry lock is held only to find the session; each session map is
// then held for its own short section (see still_there for sessions removed
// meanwhile). Whatever may block (a device open, an FFT plan, a serial port
// open) runs on the blocking pool, never on a runtime worker, and no lock is
// held while it runs.
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "analysis/beat/beat_tracking_analyzer.hpp"
#include "analysis/bpm/bpm_detection.hpp"
#include "analysis/mel_band_analyzer.hpp"
#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "common/log.hpp"
#include "audio/device/device_list.hpp"
#include "hardware/lights.hpp"
#include "hardware/lights_link.hpp"
#include "proto/text_forms.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/analyzer_fanout.hpp"
#include "service/controller_service.hpp"
#include "service/forwarders.hpp"
#include "session/metadata.hpp"

namespace zarbo::service {

using audio::graph::AudioAnalyzerNode;
using audio::graph::AudioInputNode;
using audio::graph::AudioOutputNode;
using session::extract_caller;
using session::shown_id;
using session::shown_token;

namespace {

std::shared_ptr<AudioInputNode> find_input(
    const session::Session& s, const pb::AudioInputDescriptor& d) {
  std::shared_lock lk(s.inputs->mu);
  auto it = s.inputs->map.find(d);
  return it == s.inputs->map.end() ? nullptr : it->second;
}

std::shared_ptr<AudioAnalyzerNode> find_analyzer(
    const session::Session& s, const pb::AudioAnalyzerDescriptor& d) {
  std::shared_lock lk(s.analyzers->mu);
  auto it = s.analyzers->map.find(d);
  return it == s.analyzers->map.end() ? nullptr : it->second;
}

// The analyzer the request chooses, built for the input it will read.
Result<std::unique_ptr<analysis::Analyzer>> make_analyzer(
    const ::proto::audio::analysis::AudioAnalyzer& choice,
    const AudioStreamInfo& input) {
  using Choice = ::proto::audio::analysis::AudioAnalyzer;
  switch (choice.analyzer_case()) {
    case Choice::kSpectral: {
      analysis::SpectralAnalyzerOptions options;
      options.sample_rate = input.sample_rate;
      options.channels = input.channels;
      return std::unique_ptr<analysis::Analyzer>(
          std::make_unique<analysis::SpectralAnalyzer>(options));
    }
    case Choice::kBpmDetection: {
      analysis::bpm::BpmDetectionAnalyzerConfig config;
      config.sample_rate = input.sample_rate;
      config.channels = input.channels;
      auto made = analysis::bpm::BpmDetectionAnalyzer::create(config);
      if (!made) return fail(Status::internal("failed to create bpm analyzer"));
      return std::unique_ptr<analysis::Analyzer>(
          std::make_unique<analysis::bpm::BpmDetectionAnalyzer>(std::move(*made)));
    }
    case Choice::kBeatTracking: {
      auto made = analysis::beat::BeatTrackingAnalyzer::create(
          {.sample_rate = input.sample_rate, .channels = input.channels});
      if (!made) return fail(Status::internal("failed to create beat tracking analyzer"));
      return std::unique_ptr<analysis::Analyzer>(
          std::make_unique<analysis::beat::BeatTrackingAnalyzer>(std::move(*made)));
    }
    default:
      return fail(Status::invalid_argument("missing analyzer"));
  }
}

Status analyzer_not_found(const pb::AudioAnalyzerDescriptor& d) {
  return Status::not_found(
      fmt::format("no audio analyzer {} found", proto::display(d)));
}

// The device a request names; unset (the default device) when empty.
std::optional<std::string> device_name(const std::string& requested) {
  if (requested.empty()) return std::nullopt;
  return requested;
}

// Strips the board cannot drive: a pin outside a signed byte, or no LEDs.
Result<void> check_strips(const pb::Lights& lights) {
  for (int i = 0; i < lights.strips_size(); ++i) {
    const auto& strip = lights.strips(i);
    if (strip.pin() < -128 || strip.pin() > 127)
      return fail(Status::invalid_argument(fmt::format(
          "light strip {}: pin {} is outside -128..127", i, strip.pin())));
    if (strip.num_lights() < 1)
      return fail(Status::invalid_argument(fmt::format(
          "light strip {}: num_lights {} is below 1", i, strip.num_lights())));
  }
  return {};
}

// An empty session may be removed between the lookup and the insert; its
// remover marks it while holding every map's lock, so a caller that holds
// one of them sees the mark and inserts nothing into a session that is gone.
Status still_there(const session::Session& s) {
  if (s.removed.load(std::memory_order_acquire))
    return Status::not_found(
        fmt::format("session {} does not exist", shown_token(s.token)));
  return Status::ok();
}

}  // namespace

bool ControllerService::serial_port_allowed(const std::string& path) const {
  const auto& allowed = server_->config.serial_ports;
  if (!allowed) return true;
  // A wildcard matches neither "/" nor a leading ".", so no pattern lets a
  // path climb out of the folders it names.
  return std::any_of(allowed->begin(), allowed->end(), [&](const auto& p) {
    return ::fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
  });
}

Result<std::shared_ptr<session::Session>> ControllerService::lookup(
    const std::string& token) const {
  auto s = server_->sessions->find(token);
  if (!s)
    return fail(Status::not_found(
        fmt::format("session {} does not exist", shown_token(token))));
  return s;
}

asio::awaitable<Result<pb::AudioInputStream>>
ControllerService::add_audio_input_stream(
    CallContext<pb::AddAudioInputStreamRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  log_out("new input stream: {} {}", shown_token(caller->token),
          shown_id(caller->id));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  // Listing and opening a device may take long: never on a runtime worker.
  const auto device = device_name(call.request.device());
  auto node = co_await runtime::run_blocking(
      [&device]() -> Result<std::shared_ptr<AudioInputNode>> {
        if (device) {
          auto found = audio::device::find_device(
              audio::device::Direction::CAPTURE, device);
          if (!found) return fail(Status::not_found(found.error().message));
        }
        auto made = AudioInputNode::create({.input_device = device});
        if (!made) {
          log_err("cannot open input device \"{}\": {}",
                  device.value_or(audio::device::default_device_name),
                  made.error().message);
          return fail(Status::internal("failed to create input stream"));
        }
        return std::move(*made);
      });
  if (!node) co_return fail(std::move(node.error()));
  const auto descriptor = (*node)->descriptor();
  {
    auto& inputs = *(*session)->inputs;
    std::unique_lock lk(inputs.mu);
    if (auto gone = still_there(**session); !gone.is_ok())
      co_return fail(std::move(gone));
    if (inputs.map.contains(descriptor))
      co_return fail(Status::already_exists("input stream already exists"));
    (*node)->start();
    inputs.map.emplace(descriptor, *node);
  }
  pb::AudioInputStream out;
  *out.mutable_input_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Result<pb::AudioOutputStream>>
ControllerService::add_audio_output_stream(
    CallContext<pb::AddAudioOutputStreamRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  log_out("new output stream: {} {}", shown_token(caller->token),
          shown_id(caller->id));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  if (!call.request.has_input_descriptor())
    co_return fail(Status::invalid_argument("missing input stream descriptor"));
  const auto& wanted = call.request.input_descriptor();
  auto input = find_input(**session, wanted);
  if (!input)
    co_return fail(Status::not_found(
        fmt::format("no input {} found", proto::display(wanted))));

  const auto device = device_name(call.request.device());
  auto node = co_await runtime::run_blocking(
      [&device, &input]() -> Result<std::shared_ptr<AudioOutputNode>> {
        if (device) {
          auto found = audio::device::find_device(
              audio::device::Direction::PLAYBACK, device);
          if (!found) return fail(Status::not_found(found.error().message));
        }
        auto made = AudioOutputNode::create(input, {.output_device = device});
        if (!made) {
          log_err("cannot open output device \"{}\": {}",
                  device.value_or(audio::device::default_device_name),
                  made.error().message);
          return fail(Status::internal(fmt::format(
              "failed to create output stream: {}", made.error().message)));
        }
        return std::move(*made);
      });
  if (!node) co_return fail(std::move(node.error()));
  const auto descriptor = (*node)->descriptor();
  {
    // Inserted only while the input is in the session, so its removal
    // sees every output that uses it.
    auto& inputs = *(*session)->inputs;
    std::shared_lock in_lk(inputs.mu);
    if (!inputs.map.contains(wanted))
      co_return fail(Status::not_found(
          fmt::format("no input {} found", proto::display(wanted))));
    auto& outputs = *(*session)->outputs;
    std::unique_lock lk(outputs.mu);
    if (auto gone = still_there(**session); !gone.is_ok())
      co_return fail(std::move(gone));
    if (outputs.map.contains(descriptor))
      co_return fail(Status::already_exists("output stream already exists"));
    (*node)->start();
    outputs.map.emplace(descriptor, *node);
  }
  pb::AudioOutputStream out;
  *out.mutable_output_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Result<pb::AudioAnalyzer>> ControllerService::add_audio_analyzer(
    CallContext<pb::AddAudioAnalyzerRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  log_out("new analyzer: {} {}", shown_token(caller->token),
          shown_id(caller->id));
  const auto& req = call.request;
  if (!req.has_analyzer())
    co_return fail(Status::invalid_argument("missing audio analyzer"));
  if (!req.has_input_descriptor())
    co_return fail(Status::invalid_argument("missing input stream descriptor"));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  auto input = find_input(**session, req.input_descriptor());
  if (!input)
    co_return fail(Status::not_found(fmt::format(
        "no input {} found", proto::display(req.input_descriptor()))));

  // Planning the FFT takes a while: off the runtime's workers.
  auto analyzer = co_await runtime::run_blocking([&req, &input] {
    return make_analyzer(req.analyzer(), input->input_stream_params());
  });
  if (!analyzer) co_return fail(std::move(analyzer.error()));
  auto node = AudioAnalyzerNode::create(input, std::move(*analyzer));
  if (!node) co_return fail(Status::internal("failed to create analyzer"));
  const auto descriptor = node->descriptor();
  {
    auto& inputs = *(*session)->inputs;
    std::shared_lock in_lk(inputs.mu);
    if (!inputs.map.contains(req.input_descriptor()))
      co_return fail(Status::not_found(fmt::format(
          "no input {} found", proto::display(req.input_descriptor()))));
    auto& analyzers = *(*session)->analyzers;
    std::unique_lock lk(analyzers.mu);
    if (auto gone = still_there(**session); !gone.is_ok())
      co_return fail(std::move(gone));
    if (analyzers.map.contains(descriptor))
      co_return fail(Status::already_exists("audio analyzer already exists"));
    node->start();
    analyzers.map.emplace(descriptor, node);
  }
  pb::AudioAnalyzer out;
  *out.mutable_audio_analyzer_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Result<pb::InstanceSubscriptions>>
ControllerService::subscribe_to_audio_analyzer(
    CallContext<pb::SubscribeToAudioAnalyzerRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const auto& req = call.request;
  if (!req.has_instance_id())
    co_return fail(Status::invalid_argument("missing instance id"));
  if (!req.has_audio_analyzer_descriptor())
    co_return fail(
        Status::invalid_argument("missing audio analyzer descriptor"));
  const std::string& viewer_id = req.instance_id().id();
  log_out("[{}] subscribe to analyzer: {} {}", shown_id(caller->id),
          shown_token(caller->token), shown_id(viewer_id));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  auto analyzer = find_analyzer(**session, req.audio_analyzer_descriptor());
  if (!analyzer)
    co_return fail(Status::not_found(fmt::format(
        "no audio analyzer {} found",
        proto::display(req.audio_analyzer_descriptor()))));

  std::shared_ptr<session::Viewer> viewer;
  {
    auto& viewers = *(*session)->viewers;
    std::shared_lock lk(viewers.mu);
    auto it = viewers.map.find(viewer_id);
    if (it != viewers.map.end()) viewer = it->second;
  }
  if (!viewer)
    co_return fail(Status::not_found(
        fmt::format("no viewer instance {} found", shown_id(viewer_id))));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    // Recorded only while the analyzer is in the session, so its removal
    // sees every subscription to end.
    auto& analyzers = *(*session)->analyzers;
    std::shared_lock an_lk(analyzers.mu);
    if (auto gone = still_there(**session); !gone.is_ok())
      co_return fail(std::move(gone));
    if (!analyzers.map.contains(req.audio_analyzer_descriptor()))
      co_return fail(analyzer_not_found(req.audio_analyzer_descriptor()));
    auto& subscriptions = *(*session)->subscriptions;
    std::lock_guard lk(subscriptions.mu);
    subscriptions.list.push_back(
        {viewer_id, req.audio_analyzer_descriptor(), stop});
  }
  fanouts_.of(analyzer)->add(
      SubscriptionTarget{viewer->update_tx, viewer->stream_tx, viewer->info},
      SubscriptionNames{shown_id(caller->id), shown_id(viewer_id),
                        shown_token(caller->token)},
      std::move(stop));
  co_return pb::InstanceSubscriptions{};
}

asio::awaitable<Result<pb::InstanceSubscriptions>>
ControllerService::connect_lights_to_audio_analyzer(
    CallContext<pb::ConnectLightsToAudioAnalyzerRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const auto& req = call.request;
  if (!req.has_lights())
    co_return fail(Status::invalid_argument("missing lights"));
  if (req.lights().serial_port().empty())
    co_return fail(
        Status::invalid_argument("missing light serial connection port"));
  if (req.lights().strips().empty())
    co_return fail(Status::invalid_argument("no light strips"));
  if (!req.has_audio_analyzer_descriptor())
    co_return fail(
        Status::invalid_argument("missing audio analyzer descriptor"));
  if (auto bad = check_strips(req.lights()); !bad)
    co_return fail(std::move(bad.error()));
  if (!serial_port_allowed(req.lights().serial_port()))
    co_return fail(Status{StatusCode::PERMISSION_DENIED,
                          fmt::format("serial port {} is not allowed",
                                      proto::quote(req.lights().serial_port()))});
  const auto& descriptor = req.audio_analyzer_descriptor();
  log_out("[{}] connect leds to analyzer {} in session {}",
          shown_id(caller->id), proto::display(descriptor),
          shown_token(caller->token));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  auto analyzer = find_analyzer(**session, descriptor);
  if (!analyzer)
    co_return fail(Status::not_found(fmt::format(
        "no audio analyzer {} found", proto::display(descriptor))));

  log_out("light serial port: {}", proto::shown_text(req.lights().serial_port()));
  log_out("num light strips: {}", req.lights().strips_size());
  // The port is opened before answering, so a path that is no serial port
  // is reported to the caller; the handshake stays on the lights thread.
  auto controller = co_await runtime::run_blocking([&req] {
    return hardware::LEDSerialController::create(
        req.lights(), hardware::lights_serial_settings);
  });
  if (!controller) {
    log_out("error: {}", hardware::to_string(controller.error()));
    co_return fail(Status::failed_precondition(
        fmt::format("serial port is not available: {}",
                    controller.error().message)));
  }
  auto link = hardware::LightsLink::start(std::move(*controller), descriptor);
  if (!link)
    co_return fail(Status::internal(
        fmt::format("failed to start the lights thread: {}", link.error())));
  std::optional<Status> refused;
  {
    // Recorded only while the analyzer is in the session, so its removal
    // sees every lights connection to end.
    auto& analyzers = *(*session)->analyzers;
    std::shared_lock an_lk(analyzers.mu);
    auto& lights = *(*session)->lights;
    std::unique_lock lk(lights.mu);
    if (auto gone = still_there(**session); !gone.is_ok())
      refused = std::move(gone);
    else if (!analyzers.map.contains(descriptor))
      refused = analyzer_not_found(descriptor);
    else if (!lights.map.emplace(req.lights().serial_port(), *link).second)
      refused = Status::failed_precondition(
          "serial port is not available: already driven in this session");
  }
  if (refused) {
    // This link never got a colour: it only darkens the strips and closes.
    co_await runtime::run_blocking([&link] { (*link)->stop(); });
    co_return fail(std::move(*refused));
  }
  runtime::spawn(runtime::executor(),
                 run_lights_forwarder(analyzer->subscribe(), (*link)->colors(),
                                      (*link)->stopping()),
                 "lights forwarder");
  co_return pb::InstanceSubscriptions{};
}

}  // namespace zarbo::service
