#pragma once

#include <cstdint>

#include "remote.pb.h"

namespace zarbo::service {

/// The answer to one clock-sync exchange that arrived at `received_us`
/// (wall clock, see wall_clock_us); its send time is read last, so the
/// client sees the server's turnaround and can leave it out of the trip.
::proto::grpc::SyncClockResponse answer_sync_clock(
    const ::proto::grpc::SyncClockRequest& request, std::int64_t received_us);

}  // namespace zarbo::service
