/*
 * Builds instance records, moves them between states while keeping `connected_since` in step, and
 * converts wall-clock time points to protobuf Timestamps.
 */
#include "proto/instance_info.hpp"

namespace zarbo::proto {

::google::protobuf::Timestamp to_timestamp(
    std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // duration_cast truncates to whole nanoseconds before the split into seconds and nanos.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, so that times before 1970 still carry non-negative nanos.
  const auto secs = floor<seconds>(ns);
  ::google::protobuf::Timestamp ts;
  ts.set_seconds(secs.count());
  // For example, half a second before 1970 gives ns = -500000000, so secs = -1 and nanos =
  // 500000000.
  ts.set_nanos(static_cast<std::int32_t>((ns - secs).count()));
  return ts;
}

::proto::grpc::InstanceInfo make_instance_info(
    const ::proto::grpc::SessionToken& token,
    const ::proto::grpc::InstanceId& id) {
  ::proto::grpc::InstanceInfo info;
  *info.mutable_session_token() = token;
  *info.mutable_instance_id() = id;
  info.set_state(::proto::grpc::DISCONNECTED);
  return info;
}

void set_status(::proto::grpc::InstanceInfo& info, std::int32_t state) {
  // The clock is read on every call, before the comparison.
  const auto now = to_timestamp(std::chrono::system_clock::now());
  // Repeating the current state returns early and keeps the existing `connected_since`.
  if (info.state() == state) return;
  // Only CONNECTED stamps the time; every other state clears it.
  if (state == ::proto::grpc::CONNECTED)
    *info.mutable_connected_since() = now;
  else
    info.clear_connected_since();
  info.set_state(static_cast<::proto::grpc::InstanceState>(state));
}

}  // namespace zarbo::proto
