// The controller's removals. Each takes its entry out of the session under
// the map's lock, then stops what it ran (device closed, threads joined) on
// the blocking pool, without any lock: nothing of it blocks a runtime
// worker, and the session's maps stay free while a device closes.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "common/log.hpp"
#include "hardware/lights_link.hpp"
#include "proto/keys.hpp"
#include "proto/text_forms.hpp"
#include "runtime/blocking.hpp"
#include "service/controller_service.hpp"
#include "session/metadata.hpp"

namespace zarbo::service {

using session::extract_caller;
using session::shown_id;
using session::shown_token;

namespace {

// Ends the subscriptions and lights that follow `analyzer`; returns the
// lights, to be stopped off the runtime's workers.
std::vector<std::shared_ptr<hardware::LightsLink>> detach_followers(
    session::Session& s, const pb::AudioAnalyzerDescriptor& analyzer) {
  const proto::KeyEq eq;
  {
    std::lock_guard lk(s.subscriptions->mu);
    std::erase_if(s.subscriptions->list, [&](const session::Subscription& sub) {
      if (!eq(sub.analyzer, analyzer)) return false;
      sub.stop->store(true);
      return true;
    });
  }
  std::vector<std::shared_ptr<hardware::LightsLink>> links;
  std::unique_lock lk(s.lights->mu);
  std::erase_if(s.lights->map, [&](const auto& entry) {
    if (!eq(entry.second->analyzer(), analyzer)) return false;
    links.push_back(entry.second);
    return true;
  });
  return links;
}

}  // namespace

asio::awaitable<Result<pb::Empty>> ControllerService::remove_audio_input_stream(
    CallContext<pb::RemoveAudioInputStreamRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!call.request.has_input_descriptor())
    co_return fail(Status::invalid_argument("missing input stream descriptor"));
  const auto& wanted = call.request.input_descriptor();
  log_out("[{}] remove input stream {} in session {}", shown_id(caller->id),
          proto::display(wanted), shown_token(caller->token));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  std::shared_ptr<audio::graph::AudioInputNode> node;
  {
    auto& s = **session;
    // inputs, then outputs and analyzers: the order the add methods use.
    std::unique_lock lk(s.inputs->mu);
    auto it = s.inputs->map.find(wanted);
    if (it == s.inputs->map.end())
      co_return fail(Status::not_found(
          fmt::format("no input {} found", proto::display(wanted))));
    std::vector<std::string> users;
    const proto::KeyEq eq;
    {
      std::shared_lock out_lk(s.outputs->mu);
      for (const auto& [d, n] : s.outputs->map)
        if (eq(d.input(), wanted)) users.push_back(proto::display(d));
    }
    {
      std::shared_lock an_lk(s.analyzers->mu);
      for (const auto& [d, n] : s.analyzers->map)
        if (eq(d.input(), wanted)) users.push_back(proto::display(d));
    }
    if (!users.empty()) {
      std::sort(users.begin(), users.end());
      co_return fail(Status::failed_precondition(
          fmt::format("input {} is still used by {}", proto::display(wanted),
                      fmt::join(users, ", "))));
    }
    node = std::move(it->second);
    s.inputs->map.erase(it);
  }
  co_await runtime::run_blocking([&node] { node->stop(); });
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>> ControllerService::remove_audio_output_stream(
    CallContext<pb::RemoveAudioOutputStreamRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!call.request.has_output_descriptor())
    co_return fail(
        Status::invalid_argument("missing output stream descriptor"));
  const auto& wanted = call.request.output_descriptor();
  log_out("[{}] remove output stream {} in session {}", shown_id(caller->id),
          proto::display(wanted), shown_token(caller->token));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  std::shared_ptr<audio::graph::AudioOutputNode> node;
  {
    auto& outputs = *(*session)->outputs;
    std::unique_lock lk(outputs.mu);
    auto it = outputs.map.find(wanted);
    if (it == outputs.map.end())
      co_return fail(Status::not_found(
          fmt::format("no output {} found", proto::display(wanted))));
    node = std::move(it->second);
    outputs.map.erase(it);
  }
  co_await runtime::run_blocking([&node] { node->stop(); });
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>> ControllerService::remove_audio_analyzer(
    CallContext<pb::RemoveAudioAnalyzerRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!call.request.has_audio_analyzer_descriptor())
    co_return fail(
        Status::invalid_argument("missing audio analyzer descriptor"));
  const auto& wanted = call.request.audio_analyzer_descriptor();
  log_out("[{}] remove analyzer {} in session {}", shown_id(caller->id),
          proto::display(wanted), shown_token(caller->token));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  std::shared_ptr<audio::graph::AudioAnalyzerNode> node;
  {
    auto& analyzers = *(*session)->analyzers;
    std::unique_lock lk(analyzers.mu);
    auto it = analyzers.map.find(wanted);
    if (it == analyzers.map.end())
      co_return fail(Status::not_found(fmt::format(
          "no audio analyzer {} found", proto::display(wanted))));
    node = std::move(it->second);
    analyzers.map.erase(it);
  }
  // Subscribers and lights are added only while the analyzer is in the
  // map, so once it is out these are all there will be.
  auto links = detach_followers(**session, wanted);
  co_await runtime::run_blocking([&node, &links] {
    for (auto& link : links) link->stop();
    node->stop();
  });
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>>
ControllerService::unsubscribe_from_audio_analyzer(
    CallContext<pb::UnsubscribeFromAudioAnalyzerRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const auto& req = call.request;
  if (!req.has_instance_id())
    co_return fail(Status::invalid_argument("missing instance id"));
  if (!req.has_audio_analyzer_descriptor())
    co_return fail(
        Status::invalid_argument("missing audio analyzer descriptor"));
  const std::string& viewer_id = req.instance_id().id();
  const auto& analyzer = req.audio_analyzer_descriptor();
  log_out("[{}] unsubscribe from analyzer: {} {}", shown_id(caller->id),
          shown_token(caller->token), shown_id(viewer_id));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  std::size_t ended = 0;
  {
    auto& subs = *(*session)->subscriptions;
    const proto::KeyEq eq;
    std::lock_guard lk(subs.mu);
    ended = std::erase_if(subs.list, [&](const session::Subscription& sub) {
      if (sub.viewer_id != viewer_id || !eq(sub.analyzer, analyzer))
        return false;
      sub.stop->store(true);
      return true;
    });
  }
  if (ended == 0)
    co_return fail(Status::not_found(
        fmt::format("no subscription of viewer instance {} to {} found",
                    shown_id(viewer_id), proto::display(analyzer))));
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>> ControllerService::disconnect_lights(
    CallContext<pb::DisconnectLightsRequest> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  const std::string& port = call.request.serial_port();
  if (port.empty())
    co_return fail(
        Status::invalid_argument("missing light serial connection port"));
  log_out("[{}] disconnect lights on {} in session {}", shown_id(caller->id),
          proto::quote(port), shown_token(caller->token));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  std::shared_ptr<hardware::LightsLink> link;
  {
    auto& lights = *(*session)->lights;
    std::unique_lock lk(lights.mu);
    auto it = lights.map.find(port);
    if (it == lights.map.end())
      co_return fail(Status::not_found(
          fmt::format("no lights on serial port {} found", proto::quote(port))));
    link = std::move(it->second);
    lights.map.erase(it);
  }
  co_await runtime::run_blocking([&link] { link->stop(); });
  co_return pb::Empty{};
}

}  // namespace zarbo::service
