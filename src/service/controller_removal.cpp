// The controller's removals. Each takes its entry out of the session, then
// stops what it ran (device closed, threads joined) on
// the blocking pool, without any lock: nothing of it blocks a runtime
// worker, and the session's maps stay free while a device closes.
#include <fmt/format.h>

#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "common/log.hpp"
#include "hardware/lights_link.hpp"
#include "proto/keys.hpp"
#include "proto/text_forms.hpp"
#include "runtime/blocking.hpp"
#include "service/caller.hpp"
#include "service/controller_service.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {

using session::shown_id;
using session::shown_token;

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

  // The session answers with the input's remaining users and the removed node. Users are checked
  // first, so an input still in use fails naming them, for example "input X is still used by a,
  // b".
  auto removal = (*session)->remove_input(wanted);
  if (!removal.users.empty())
    co_return fail(Status::failed_precondition(
        fmt::format("input {} is still used by {}", proto::display(wanted),
                    fmt::join(removal.users, ", "))));
  if (!removal.node)
    co_return fail(Status::not_found(
        fmt::format("no input {} found", proto::display(wanted))));
  auto& node = removal.node;
  // The input is stopped only after it is out of the session. node is captured by reference and
  // lives in the coroutine frame across the await.
  co_await runtime::run_blocking([&node] { node->stop(); });
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>>
ControllerService::remove_audio_output_stream(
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

  // take() removes the output from the session and hands it back. An empty result means no such
  // output.
  auto node = (*session)->outputs->take(wanted);
  if (!node)
    co_return fail(Status::not_found(
        fmt::format("no output {} found", proto::display(wanted))));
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

  // The removal also returns the lights attached to this analyzer. One blocking job stops all of
  // those lights first, then the analyzer node.
  auto removal = (*session)->remove_analyzer(wanted);
  if (!removal.node)
    co_return fail(Status::not_found(
        fmt::format("no audio analyzer {} found", proto::display(wanted))));
  co_await runtime::run_blocking([&removal] {
    hardware::stop_all(removal.lights);
    removal.node->stop();
  });
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>>
ControllerService::unsubscribe_from_audio_analyzer(
    CallContext<pb::UnsubscribeFromAudioAnalyzerRequest> call) {
  auto sub = subscription_call(call);
  if (!sub) co_return fail(std::move(sub.error()));
  const auto& [caller, viewer_id, analyzer] = *sub;
  log_out("[{}] unsubscribe from analyzer: {} {}", shown_id(caller.id),
          shown_token(caller.token), shown_id(viewer_id));
  auto session = lookup(caller.token);
  if (!session) co_return fail(std::move(session.error()));

  const proto::KeyEq eq;
  // Every local subscription with this viewer and an equal analyzer key is ended, and end_if
  // returns how many there were.
  const std::size_t ended = (*session)->subscriptions->end_if(
      [&, &wanted = *sub](const session::Subscription& s) {
        return s.viewer_id == wanted.viewer_id &&
               eq(s.analyzer, wanted.analyzer);
      });
  // The cluster is asked as well, even after local matches were ended. The call fails only when
  // neither side ended anything.
  const bool ended_elsewhere =
      cluster_ && cluster_->unsubscribe(caller.token, viewer_id, analyzer);
  if (ended == 0 && !ended_elsewhere)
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
  const std::string& target = call.request.target();
  // The same exclusive choice as when connecting: exactly one of port and target must be set.
  if (port.empty() && target.empty())
    co_return fail(
        Status::invalid_argument("missing light serial connection port"));
  if (!port.empty() && !target.empty())
    co_return fail(
        Status::invalid_argument("set either serial_port or target"));
  if (!target.empty()) co_return co_await disconnect_network_lights(*caller, target);
  log_out("[{}] disconnect lights on {} in session {}", shown_id(caller->id),
          proto::quote(port), shown_token(caller->token));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));

  auto link = (*session)->lights->take(port);
  if (!link)
    co_return fail(Status::not_found(
        fmt::format("no lights on serial port {} found", proto::quote(port))));
  // The board's patience starts now, not when a blocking thread is free,
  // so disconnects made together wait side by side.
  link->request_stop();
  // stop() reports how the link ended. Only DARK means the board took the final black; any other
  // ending is logged, but the call still succeeds.
  const auto ending = co_await runtime::run_blocking([&link] { return link->stop(); });
  if (ending == hardware::LightsLink::Ending::DARK)
    log_out("lights on {} disconnected", proto::quote(port));
  else
    log_out("lights on {} disconnected; the board did not take the final "
            "black, so the strips may stay lit",
            proto::quote(port));
  co_return pb::Empty{};
}

asio::awaitable<Result<pb::Empty>> ControllerService::disconnect_network_lights(
    Caller caller, std::string target) {
  log_out("[{}] disconnect lights on {} in session {}", shown_id(caller.id),
          proto::quote(target), shown_token(caller.token));
  auto session = lookup(caller.token);
  if (!session) co_return fail(std::move(session.error()));
  // The link is taken out of the session before it is stopped. Unlike the serial path, no
  // request_stop precedes the blocking stop.
  auto link = (*session)->lights->take(target);
  if (!link)
    co_return fail(Status::not_found(
        fmt::format("no lights on target {} found", proto::quote(target))));
  const auto ending =
      co_await runtime::run_blocking([&link] { return link->stop(); });
  // The ending only changes the log line; the reply is empty either way.
  log_out("lights on {} disconnected{}", proto::quote(target),
          ending == hardware::LightsLink::Ending::DARK
              ? ""
              : "; the target did not take the final black");
  co_return pb::Empty{};
}

}  // namespace zarbo::service
