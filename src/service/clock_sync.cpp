/*
 * Builds a clock-sync reply: it echoes the client's send time, records the arrival time the caller
 * measured, and stamps the server send time last.
 */
#include "service/clock_sync.hpp"

#include "common/wall_clock.hpp"

namespace zarbo::service {

::proto::grpc::SyncClockResponse answer_sync_clock(
    const ::proto::grpc::SyncClockRequest& request, std::int64_t received_us) {
  ::proto::grpc::SyncClockResponse out;
  out.set_client_send_us(request.client_send_us());
  out.set_server_receive_us(received_us);
  out.set_server_send_us(wall_clock_us());
  return out;
}

}  // namespace zarbo::service
