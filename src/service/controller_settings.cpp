// The session's settings and the server's clock, as controllers set and
// read them.
#include "common/log.hpp"
#include "common/wall_clock.hpp"
#include "service/caller.hpp"
#include "service/clock_sync.hpp"
#include "service/controller_service.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {

asio::awaitable<Result<pb::SessionSettings>>
ControllerService::set_session_settings(CallContext<pb::SessionSettings> call) {
  auto caller = extract_caller(call.metadata);
  if (!caller) co_return fail(std::move(caller.error()));
  // Settings are validated before the session is looked up, so malformed settings fail as
  // InvalidArgument even when the token names no session.
  if (auto why = session::invalid_settings(call.request))
    co_return fail(Status::invalid_argument(std::move(*why)));
  auto session = lookup(caller->token);
  if (!session) co_return fail(std::move(session.error()));
  (*session)->settings->set(call.request);
  log_out("[{}] session settings: {} playout delay {} ms",
          session::shown_id(caller->id), session::shown_token(caller->token),
          call.request.playout_delay_ms());
  // The reply is what the session's store holds after the set, read back rather than echoed from
  // the request.
  co_return (*session)->settings->get();
}

asio::awaitable<Result<pb::SyncClockResponse>> ControllerService::sync_clock(
    CallContext<pb::SyncClockRequest> call) {
  // The server's clock is read once, as the call is answered, and handed with the request to
  // answer_sync_clock.
  co_return answer_sync_clock(call.request, wall_clock_us());
}

}  // namespace zarbo::service
