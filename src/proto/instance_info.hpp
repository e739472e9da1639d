#pragma once

#include <chrono>
#include <cstdint>

#include "remote.pb.h"

namespace zarbo::proto {

/// A new instance record: DISCONNECTED, `connected_since` absent.
::proto::grpc::InstanceInfo make_instance_info(
    const ::proto::grpc::SessionToken& token,
    const ::proto::grpc::InstanceId& id);

/// Moves `info` to `state`. On a change, `connected_since` becomes the
/// current wall-clock time when the new state is CONNECTED (0) and is
/// cleared otherwise; setting the current state again changes nothing, so
/// `connected_since` keeps the moment the state last became CONNECTED.
void set_status(::proto::grpc::InstanceInfo& info, std::int32_t state);

/// The wall-clock time `t` as a Timestamp (nanos always in 0..999999999).
::google::protobuf::Timestamp to_timestamp(
    std::chrono::system_clock::time_point t);

}  // namespace zarbo::proto
