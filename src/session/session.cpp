#include "session/session.hpp"

#include <chrono>
#include <mutex>

namespace zarbo::session {

google::protobuf::Timestamp now_timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs.count());
  ts.set_nanos(static_cast<std::int32_t>(nanos.count()));
  return ts;
}

Session::Session(std::string t, server::Config c)
    : token(std::move(t)), config(std::move(c)), started(now_timestamp()) {}

::proto::grpc::SessionInfo Session::info() const {
  ::proto::grpc::SessionInfo out;
  out.mutable_session_token()->set_token(token);
  {
    std::shared_lock lk(controllers->mu);
    for (const auto& [id, c] : controllers->map)
      *out.add_controllers()->mutable_info() = c->info->get();
  }
  {
    std::shared_lock lk(viewers->mu);
    for (const auto& [id, v] : viewers->map)
      *out.add_viewers() = v->info_message();
  }
  *out.mutable_started() = started;
  return out;
}

}  // namespace zarbo::session
