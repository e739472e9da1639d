// The controller's audio graph requests and the lights connection.
//
// The session takes its own locks for each lookup and insert. Whatever may
// block (a device open, an FFT plan, a serial port open) runs on the blocking
// pool, never on a runtime worker, and no lock is held while it runs.
#include <fnmatch.h>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "analysis/beat/beat_tracking_analyzer.hpp"
#include "analysis/bpm/bpm_detection.hpp"
#include "analysis/mel_band_analyzer.hpp"
#include "audio/device/device_list.hpp"
#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "common/log.hpp"
#include "hardware/frame_packets.hpp"
#include "hardware/light_hosts.hpp"
#include "hardware/light_target.hpp"
#include "hardware/lights.hpp"
#include "hardware/lights_link.hpp"
#include "proto/text_forms.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/analyzer_fanout.hpp"
#include "service/caller.hpp"
#include "service/controller_service.hpp"
#include "service/forwarders.hpp"
#include "service/light_effect_settings.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {

using audio::graph::AudioAnalyzerNode;
using audio::graph::AudioInputNode;
using audio::graph::AudioOutputNode;
using session::shown_id;
using session::shown_token;

namespace {

// The analyzer the request chooses, built for the input it will read.
Result<std::unique_ptr<analysis::Analyzer>> make_analyzer(
    const ::proto::audio::analysis::AudioAnalyzer& choice,
    const AudioStreamInfo& input) {
  using Choice = ::proto::audio::analysis::AudioAnalyzer;
  // Dispatches on which analyzer the request's oneof holds. Every parameter that depends on the
  // input is filled from the input stream's sample rate and channel count, so the analyzer matches
  // the input node it will be attached to.
  switch (choice.analyzer_case()) {
    case Choice::kSpectral: {
      analysis::SpectralAnalyzerOptions options;
      options.sample_rate = input.sample_rate;
      options.channels = input.channels;
      // The spectral analyzer is built directly. The other two go through a create() that returns
      // a result and may fail.
      return std::unique_ptr<analysis::Analyzer>(
          std::make_unique<analysis::SpectralAnalyzer>(options));
    }
    case Choice::kBpmDetection: {
      analysis::bpm::BpmDetectionAnalyzerConfig config;
      config.sample_rate = input.sample_rate;
      config.channels = input.channels;
      // If create() fails, its own reason is dropped and a generic internal status is returned. On
      // success the built value is moved into a heap object behind the common Analyzer interface.
      auto made = analysis::bpm::BpmDetectionAnalyzer::create(config);
      if (!made) return fail(Status::internal("failed to create bpm analyzer"));
      return std::unique_ptr<analysis::Analyzer>(
          std::make_unique<analysis::bpm::BpmDetectionAnalyzer>(
              std::move(*made)));
    }
    case Choice::kBeatTracking: {
      auto made = analysis::beat::BeatTrackingAnalyzer::create(
          {.sample_rate = input.sample_rate, .channels = input.channels});
      if (!made)
        return fail(
            Status::internal("failed to create beat tracking analyzer"));
      return std::unique_ptr<analysis::Analyzer>(
          std::make_unique<analysis::beat::BeatTrackingAnalyzer>(
              std::move(*made)));
    }
    // An unset oneof falls here, and so does any case not listed above. Both are reported as an
    // argument error, not an internal one.
    default:
      return fail(Status::invalid_argument("missing analyzer"));
  }
}

// Builds the single not-found status for analyzer lookups. Subscribing, connecting lights and a
// lost insert race all use it, so they report the same text.
Status analyzer_not_found(const pb::AudioAnalyzerDescriptor& d) {
  return Status::not_found(
      fmt::format("no audio analyzer {} found", proto::display(d)));
}

// The device a request names; unset (the default device) when empty.
std::optional<std::string> device_name(const std::string& requested) {
  // An empty name stands for the default device. Returning nullopt makes the callers skip the
  // device search and lets create() pick the default.
  if (requested.empty()) return std::nullopt;
  return requested;
}

// Strips the board cannot drive: a pin outside a signed byte, or no LEDs.
Result<void> check_strips(const pb::Lights& lights) {
  // Checks the strips in order and stops at the first bad one, so the error names its index. For
  // example, pins 5 then 200 fail on strip 1 with pin 200. An empty strip list passes here; the
  // caller refuses it before calling this.
  for (int i = 0; i < lights.strips_size(); ++i) {
    const auto& strip = lights.strips(i);
    if (strip.pin() < -128 || strip.pin() > 127)
      return fail(Status::invalid_argument(fmt::format(
          "light strip {}: pin {} is outside -128..127", i, strip.pin())));
    // A count of zero or any negative count is refused. Only the serial path calls this check.
    if (strip.num_lights() < 1)
      return fail(Status::invalid_argument(fmt::format(
          "light strip {}: num_lights {} is below 1", i, strip.num_lights())));
  }
  return {};
}

// Builds the one not-found text for an input descriptor, used both when the lookup misses and when
// the session reports the input gone at insert time.
Status input_not_found(const pb::AudioInputDescriptor& d) {
  return Status::not_found(fmt::format("no input {} found", proto::display(d)));
}

// The status of an insert that did not happen. An empty session may be
// removed between the lookup and the insert; the session then refuses it.
Status refused(session::Insert outcome, const session::Session& s, Status taken,
               Status parent_missing) {
  // Maps the session's insert outcome to a reply status. The caller supplies the statuses for
  // TAKEN and PARENT_MISSING, because what counts as a duplicate or a missing parent differs for
  // each kind of node. DONE maps to ok, but the callers only call this after an outcome other than
  // DONE.
  switch (outcome) {
    case session::Insert::SESSION_REMOVED:
      return Status::not_found(
          fmt::format("session {} does not exist", shown_token(s.token)));
    case session::Insert::TAKEN:
      return taken;
    case session::Insert::PARENT_MISSING:
      return parent_missing;
    case session::Insert::DONE:
      break;
  }
  return Status::ok();
}

}  // namespace

bool ControllerService::serial_port_allowed(const std::string& path) const {
  const auto& allowed = server_->config.serial_ports;
  // With no list configured, every path is allowed. A configured but empty list allows nothing,
  // since any_of over no patterns is false.
  if (!allowed) return true;
  // A wildcard matches neither "/" nor a leading ".", so no pattern lets a
  // path climb out of the folders it names.
  return std::any_of(allowed->begin(), allowed->end(), [&](const auto& p) {
    // fnmatch returns 0 on a match. For example, "/dev/ttyUSB*" matches "/dev/ttyUSB0" but not
    // "/dev/ttyUSB0/x", because with FNM_PATHNAME the star cannot cross a slash.
    return ::fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
  });
}

Result<std::shared_ptr<session::Session>> ControllerService::lookup(
    const std::string& token) const {
  // The local table is tried first. The cluster's adoption is tried only when that misses, so a
  // server without a cluster reports any unknown token as not found.
  auto s = server_->sessions->find(token);
  // A session of the cluster that has nothing here yet: the sound box's
  // controller builds its graph while the viewers are on edges.
  if (!s && cluster_) s = server_->sessions->adopt(token);
  if (!s)
    return fail(Status::not_found(
        fmt::format("session {} does not exist", shown_token(token))));
  return s;
}

asio::awaitable<Result<pb::AudioInputStream>>
ControllerService::add_audio_input_stream(
    CallContext<pb::AddAudioInputStreamRequest> call) {
  // Each request first reads the caller's token and id from the call metadata. Without them the
  // call ends before any session is looked up.
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  log_out("new input stream: {} {}", shown_token(caller->token),
          shown_id(caller->id));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  // Listing and opening a device may take long: never on a runtime worker.
  const auto device = device_name(call.request.device());
  // The lambda captures device by reference. This holds because the coroutine frame keeps device
  // alive until run_blocking resumes it.
  auto node = co_await runtime::run_blocking(
      [&device]() -> Result<std::shared_ptr<AudioInputNode>> {
        // A named device is searched for first. A wrong name then gives not_found with the device
        // list's own message, instead of the generic internal error from a failed open.
        if (device) {
          auto found = audio::device::find_device(
              audio::device::Direction::CAPTURE, device);
          if (!found) return fail(Status::not_found(found.error().message));
        }
        // The device is opened here, on the blocking thread. When no name was given, the log shows
        // the default device's name.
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
  // The descriptor is read from the node before the session is asked to hold it, and it is what
  // the reply carries.
  const auto descriptor = (*node)->descriptor();
  // The device is already open when the insert is tried. Any outcome other than DONE is turned
  // into a status by refused(), with an existing input reported as already_exists.
  if (auto done = (*session)->add_input(*node); done != session::Insert::DONE)
    co_return fail(refused(
        done, **session, Status::already_exists("input stream already exists"),
        Status::ok()));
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
  // The input descriptor is required, and the input must already be in this session before any
  // playback device is searched for or opened.
  if (!call.request.has_input_descriptor())
    co_return fail(Status::invalid_argument("missing input stream descriptor"));
  const auto& wanted = call.request.input_descriptor();
  auto input = (*session)->inputs->find(wanted);
  if (!input) co_return fail(input_not_found(wanted));

  const auto device = device_name(call.request.device());
  auto node = co_await runtime::run_blocking(
      [&device, &input]() -> Result<std::shared_ptr<AudioOutputNode>> {
        if (device) {
          auto found = audio::device::find_device(
              audio::device::Direction::PLAYBACK, device);
          if (!found) return fail(Status::not_found(found.error().message));
        }
        // The output node is built on the input node found above. Like the device search, this
        // runs on the blocking thread.
        auto made = AudioOutputNode::create(input, {.output_device = device});
        if (!made) {
          log_err("cannot open output device \"{}\": {}",
                  device.value_or(audio::device::default_device_name),
                  made.error().message);
          // Unlike the input path, this reply includes the device's own error message.
          return fail(Status::internal(fmt::format(
              "failed to create output stream: {}", made.error().message)));
        }
        return std::move(*made);
      });
  if (!node) co_return fail(std::move(node.error()));
  // A PA driven from here sounds when the viewers paint.
  (*node)->follow_playout((*session)->settings->playout_delay());
  const auto descriptor = (*node)->descriptor();
  // The insert names the input again. If that input was removed while the device was opening, the
  // session answers PARENT_MISSING and the caller gets input_not_found.
  if (auto done = (*session)->add_output(wanted, *node);
      done != session::Insert::DONE)
    co_return fail(refused(
        done, **session, Status::already_exists("output stream already exists"),
        input_not_found(wanted)));
  pb::AudioOutputStream out;
  *out.mutable_output_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Result<pb::AudioAnalyzer>>
ControllerService::add_audio_analyzer(
    CallContext<pb::AddAudioAnalyzerRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  log_out("new analyzer: {} {}", shown_token(caller->token),
          shown_id(caller->id));
  const auto& req = call.request;
  // Both the analyzer choice and the input descriptor are checked before any session lookup, so a
  // malformed request fails without touching the session table.
  if (!req.has_analyzer())
    co_return fail(Status::invalid_argument("missing audio analyzer"));
  if (!req.has_input_descriptor())
    co_return fail(Status::invalid_argument("missing input stream descriptor"));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  auto input = (*session)->inputs->find(req.input_descriptor());
  if (!input) co_return fail(input_not_found(req.input_descriptor()));

  // Planning the FFT takes a while: off the runtime's workers.
  auto analyzer = co_await runtime::run_blocking([&req, &input] {
    return make_analyzer(req.analyzer(), input->input_stream_params());
  });
  if (!analyzer) co_return fail(std::move(analyzer.error()));
  // The analyzer is bound to the input node it reads. If that binding fails, the reply is a
  // generic internal error.
  auto node = AudioAnalyzerNode::create(input, std::move(*analyzer));
  if (!node) co_return fail(Status::internal("failed to create analyzer"));
  const auto descriptor = node->descriptor();
  // The analyzer is inserted under its input's descriptor. PARENT_MISSING means the input
  // disappeared after the lookup above.
  if (auto done = (*session)->add_analyzer(req.input_descriptor(), node);
      done != session::Insert::DONE)
    co_return fail(
        refused(done, **session,
                Status::already_exists("audio analyzer already exists"),
                input_not_found(req.input_descriptor())));
  // The cluster hears of the analyzer only after the session has accepted it.
  if (cluster_) cluster_->analyzer_added(caller->token, node);
  pb::AudioAnalyzer out;
  *out.mutable_audio_analyzer_descriptor() = descriptor;
  co_return out;
}

asio::awaitable<Result<pb::InstanceSubscriptions>>
ControllerService::subscribe_to_audio_analyzer(
    CallContext<pb::SubscribeToAudioAnalyzerRequest> call) {
  // subscription_call yields the caller, the viewer instance id and the analyzer descriptor, or
  // the error that stops the call.
  auto sub = subscription_call(call);
  if (!sub) co_return fail(std::move(sub.error()));
  const auto& [caller, viewer_id, descriptor] = *sub;
  log_out("[{}] subscribe to analyzer: {} {}", shown_id(caller.id),
          shown_token(caller.token), shown_id(viewer_id));
  auto session = lookup(caller.token);
  if (!session) co_return fail(std::move(session.error()));
  auto analyzer = (*session)->analyzers->find(descriptor);
  auto viewer = (*session)->viewers->find(viewer_id);
  // With a cluster, a miss on either side hands the whole request to subscribe_elsewhere. Its
  // status decides the reply, and nothing is recorded in this session. Without a cluster, a
  // missing analyzer is reported before a missing viewer.
  if (cluster_ && !(analyzer && viewer)) {
    // One of them is on another server, or nowhere.
    auto done = cluster_->subscribe_elsewhere(caller.token, shown_id(caller.id),
                                              viewer_id, descriptor);
    if (!done.is_ok()) co_return fail(std::move(done));
    co_return pb::InstanceSubscriptions{};
  }
  if (!analyzer) co_return fail(analyzer_not_found(descriptor));
  if (!viewer)
    co_return fail(Status::not_found(
        fmt::format("no viewer instance {} found", shown_id(viewer_id))));

  // One flag is shared by the session's subscription record and the fanout entry added below, so
  // both refer to the same stop signal.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The session records the subscription first. If it refuses, the fanout never receives the
  // viewer.
  if (auto done = (*session)->add_subscription({viewer_id, descriptor, stop});
      done != session::Insert::DONE)
    co_return fail(
        refused(done, **session, Status::ok(), analyzer_not_found(descriptor)));
  // In cluster mode the cluster is told of the local subscription before the viewer is added to
  // the fanout.
  if (cluster_) cluster_->subscribed_here(caller.token, viewer_id, descriptor,
                                         viewer, stop);
  (cluster_ ? cluster_->fanouts() : fanouts_).of(analyzer)->add(
      SubscriptionTarget{viewer->update_tx, viewer->stream_tx, viewer->info},
      SubscriptionNames{shown_id(caller.id), shown_id(viewer_id),
                        shown_token(caller.token)},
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
  // Exactly one of serial_port and target must be set. Neither gives a missing-port error, and
  // both gives "set either". The remaining checks run in order, so the first failure found is the
  // one reported.
  const bool network = !req.lights().target().empty();
  if (req.lights().serial_port().empty() && !network)
    co_return fail(
        Status::invalid_argument("missing light serial connection port"));
  if (!req.lights().serial_port().empty() && network)
    co_return fail(
        Status::invalid_argument("set either serial_port or target"));
  if (req.lights().strips().empty())
    co_return fail(Status::invalid_argument("no light strips"));
  if (!req.has_audio_analyzer_descriptor())
    co_return fail(
        Status::invalid_argument("missing audio analyzer descriptor"));
  // A network target takes the whole request down its own path. Everything after this line serves
  // serial boards only.
  if (network) co_return co_await connect_network_lights(*caller, req);
  // On a serial board the effect is optional, but when given it must parse and be COLOR. Its
  // brightness, if above zero, goes to the forwarder below; otherwise 1.0 is used, so a brightness
  // of 0 means full, not dark.
  if (req.lights().has_effect()) {
    auto effect = light_effect_settings(req.lights().effect());
    if (!effect) co_return fail(Status::invalid_argument(effect.error()));
    if (effect->kind != EffectKind::COLOR)
      co_return fail(Status::invalid_argument(
          "a serial board shows only the color effect"));
  }
  // Strip checks run before the allow list, so a request that is both malformed and disallowed
  // gets the argument error.
  if (auto bad = check_strips(req.lights()); !bad)
    co_return fail(std::move(bad.error()));
  if (!serial_port_allowed(req.lights().serial_port()))
    co_return fail(
        Status{StatusCode::PERMISSION_DENIED,
               fmt::format("serial port {} is not allowed",
                           proto::quote(req.lights().serial_port()))});
  const auto& descriptor = req.audio_analyzer_descriptor();
  log_out("[{}] connect leds to analyzer {} in session {}",
          shown_id(caller->id), proto::display(descriptor),
          shown_token(caller->token));
  // The session and the analyzer are confirmed before the port is opened, so a bad descriptor
  // never opens a device.
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  auto analyzer = (*session)->analyzers->find(descriptor);
  if (!analyzer) co_return fail(analyzer_not_found(descriptor));

  log_out("light serial port: {}",
          proto::shown_text(req.lights().serial_port()));
  log_out("num light strips: {}", req.lights().strips_size());
  // The port is opened before answering, so a path that is no serial port
  // is reported to the caller; the handshake stays on the lights thread.
  auto controller = co_await runtime::run_blocking([&req] {
    return hardware::LEDSerialController::create(
        req.lights(), hardware::lights_serial_settings);
  });
  // A port that cannot be opened is reported as failed_precondition, with the open's own message.
  if (!controller) {
    log_out("error: {}", hardware::to_string(controller.error()));
    co_return fail(Status::failed_precondition(fmt::format(
        "serial port is not available: {}", controller.error().message)));
  }
  // The link takes ownership of the controller and starts the lights thread. A failure to start is
  // reported as an internal error.
  auto link = hardware::LightsLink::start(std::move(*controller), descriptor);
  if (!link)
    co_return fail(Status::internal(
        fmt::format("failed to start the lights thread: {}", link.error())));
  // Lights are keyed by the port path, so a port can be driven only once per session. TAKEN maps
  // to "already driven", and PARENT_MISSING to a missing analyzer.
  if (auto done = (*session)->add_lights(req.lights().serial_port(), *link);
      done != session::Insert::DONE) {
    // This link never got a colour: it only darkens the strips and closes.
    co_await runtime::run_blocking([&link] { (*link)->stop(); });
    co_return fail(refused(
        done, **session,
        Status::failed_precondition(
            "serial port is not available: already driven in this session"),
        analyzer_not_found(descriptor)));
  }
  // On a strand: colours held back for their playout time are offered
  // from timers, beside the forwarder's own offers.
  runtime::spawn(
      asio::make_strand(runtime::executor()),
      run_lights_forwarder(
          analyzer->subscribe(), (*link)->colors(), (*link)->stopping(),
          req.lights().has_effect() && req.lights().effect().brightness() > 0.0f
              ? req.lights().effect().brightness()
              : 1.0f,
          (*session)->settings->playout_delay(),
          std::chrono::milliseconds(req.lights().latency_ms())),
      "lights forwarder");
  // The reply is sent as soon as the forwarder is spawned, without waiting for any colour to reach
  // the board.
  co_return pb::InstanceSubscriptions{};
}

asio::awaitable<Result<pb::InstanceSubscriptions>>
ControllerService::connect_network_lights(
    Caller caller, pb::ConnectLightsToAudioAnalyzerRequest req) {
  const auto& url = req.lights().target();
  // The target text is parsed first. A parse failure becomes an argument error carrying the
  // parser's message.
  auto target = hardware::parse_light_target(url);
  if (!target) co_return fail(Status::invalid_argument(target.error()));
  // The pixel total is summed over the strips, stopping once it passes the limit, so it is exact
  // only when within the limit. For example, strips of 3 and 5 give 8. On this path only
  // num_lights is checked; check_strips is not called.
  std::size_t pixels = 0;
  for (int i = 0; i < req.lights().strips_size(); ++i) {
    const int n = req.lights().strips(i).num_lights();
    if (n < 1)
      co_return fail(Status::invalid_argument(fmt::format(
          "light strip {}: num_lights {} is below 1", i, n)));
    pixels += static_cast<std::size_t>(n);
    if (pixels > hardware::max_target_pixels)
      break;
  }
  // The loop may have stopped early, so the message's total is recounted over every strip as a
  // 64-bit sum. This sum cannot overflow the way many int counts might.
  if (pixels > hardware::max_target_pixels) {
    std::int64_t total = 0;
    for (const auto& strip : req.lights().strips()) total += strip.num_lights();
    co_return fail(Status::invalid_argument(fmt::format(
        "light strips have {} pixels; a network target takes at most {}",
        total, hardware::max_target_pixels)));
  }
  // The universe layout is checked against the final pixel total.
  if (auto bad = hardware::check_universes(*target, pixels); !bad)
    co_return fail(Status::invalid_argument(bad.error()));
  // The effect is parsed here even when the request sets none, and its kind decides whether a beat
  // analyzer is required.
  auto effect = light_effect_settings(req.lights().effect());
  if (!effect) co_return fail(Status::invalid_argument(effect.error()));
  if (needs_beat(effect->kind) && !req.has_beat_analyzer_descriptor())
    co_return fail(
        Status::invalid_argument("missing beat analyzer descriptor"));

  // The allowed hosts are parsed from server config on every call. A parse failure is reported as
  // internal, since the caller did not cause it.
  auto hosts = hardware::LightHosts::parse(server_->config.light_hosts);
  if (!hosts) co_return fail(Status::internal(hosts.error()));
  const Status not_allowed{StatusCode::PERMISSION_DENIED,
                           "light host is not allowed"};
  // A multicast target is checked by the group address derived from its universe. A unicast host
  // name that is not allowed by name is resolved and checked by address. A name that does not
  // resolve yet is let through, as the existing comment says.
  if (target->multicast) {
    if (!hosts->allows_address(
            hardware::e131_multicast_group(target->universe)))
      co_return fail(not_allowed);
  } else if (!hosts->allows_name(target->host)) {
    // A name is resolved now, and again by the target after errors; one
    // that does not resolve yet is left to the target to retry.
    const auto& host = target->host;
    auto address = co_await runtime::run_blocking(
        [&host] { return hardware::resolve_ipv4(host); });
    if (address && !hosts->allows_address(*address))
      co_return fail(not_allowed);
  }

  const auto& descriptor = req.audio_analyzer_descriptor();
  log_out("[{}] connect leds to analyzer {} in session {}",
          shown_id(caller.id), proto::display(descriptor),
          shown_token(caller.token));
  auto session = lookup(caller.token);
  if (!session) co_return fail(std::move(session.error()));
  auto analyzer = (*session)->analyzers->find(descriptor);
  if (!analyzer) co_return fail(analyzer_not_found(descriptor));
  std::shared_ptr<AudioAnalyzerNode> beat_node;
  std::optional<pb::AudioAnalyzerDescriptor> beat_descriptor;
  // Only effects that need a beat look up the second analyzer. It must exist in the session and be
  // named "BeatTrackingAnalyzer".
  if (needs_beat(effect->kind)) {
    const auto& wanted = req.beat_analyzer_descriptor();
    beat_node = (*session)->analyzers->find(wanted);
    if (!beat_node) co_return fail(analyzer_not_found(wanted));
    if (wanted.name() != "BeatTrackingAnalyzer")
      co_return fail(Status::invalid_argument(
          fmt::format("audio analyzer {} is not a beat tracker",
                      proto::display(wanted))));
    beat_descriptor = wanted;
  }
  log_out("light target: {}", proto::shown_text(url));
  log_out("num light strips: {}", req.lights().strips_size());

  // The setup bundles the target text, its parsed form, the allowed hosts and the checked pixel
  // total for the link.
  hardware::NetworkLightsSetup setup{
      .url = url, .target = *target, .hosts = *hosts, .pixels = pixels};
  auto link = hardware::LightsLink::start_network(
      std::move(setup), req.lights(), descriptor, beat_descriptor);
  if (!link)
    co_return fail(Status::internal(
        fmt::format("failed to start the lights thread: {}", link.error())));
  // Network lights are keyed by the target text, so the same text twice in one session gives
  // already_exists.
  if (auto done = (*session)->add_lights(url, *link);
      done != session::Insert::DONE) {
    // The refused link is stopped and awaited before the error is returned.
    co_await runtime::run_blocking([&link] { (*link)->stop(); });
    co_return fail(refused(
        done, **session,
        Status::already_exists(fmt::format(
            "lights on target {} already exist in this session",
            proto::quote(url))),
        analyzer_not_found(descriptor)));
  }
  // The shared beat exists only when a beat analyzer was chosen. The follower writes into it, and
  // the frame forwarder receives the same pointer; without one, beat stays null.
  std::shared_ptr<SharedBeat> beat;
  if (beat_node) {
    beat = std::make_shared<SharedBeat>();
    runtime::spawn(runtime::executor(),
                   run_beat_follower(beat_node->subscribe(), beat,
                                     (*link)->frames(), (*link)->stopping()),
                   "beat follower");
  }
  // Unlike the serial path, this forwarder is spawned on the executor with no strand. It sends
  // frames at the target's fps using the parsed effect.
  runtime::spawn(runtime::executor(),
                 run_frame_forwarder(analyzer->subscribe(), (*link)->frames(),
                                     (*link)->stopping(),
                                     FrameForwarding{.effect = std::move(*effect),
                                                     .fps = target->fps,
                                                     .beat = beat}),
                 "lights forwarder");
  // The reply is sent without waiting for the first frame to go out.
  co_return pb::InstanceSubscriptions{};
}

}  // namespace zarbo::service
