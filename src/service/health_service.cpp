/*
 * Implements the standard gRPC health check for the empty server name and the two served services,
 * reading the server's shutdown watch. Check answers once and fails unknown names with NotFound.
 * Watch returns a one-slot channel at once and feeds it from a spawned coroutine, which resends
 * the status whenever a shutdown change alters it. register_with binds both methods through a
 * shared pointer, so the service must be shared-owned.
 */
#include "service/health_service.hpp"

#include <array>
#include <string_view>

#include "net/grpc/router.hpp"
#include "proto/encoder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "session/viewer.hpp"

namespace zarbo::service {
namespace {

constexpr std::array<std::string_view, 3> served_services = {
    "", "proto.grpc.RemoteController", "proto.grpc.RemoteViewer"};

bool is_served(const std::string& service) {
  for (auto s : served_services)
    if (s == service) return true;
  return false;
}

}  // namespace

HealthService::Response::ServingStatus HealthService::status_of(
    const std::string& service) const {
  if (!is_served(service)) return Response::SERVICE_UNKNOWN;
  // All known names share one status, taken from the shutdown flag: set means NOT_SERVING.
  return server_->shutdown.borrow() ? Response::NOT_SERVING : Response::SERVING;
}

asio::awaitable<Result<HealthService::Response>> HealthService::check(
    net::grpc::CallContext<Request> call) {
  // Unlike watch, which reports SERVICE_UNKNOWN, check rejects an unknown name outright.
  if (!is_served(call.request.service()))
    co_return fail(Status::not_found("unknown service"));
  Response out;
  out.set_status(status_of(call.request.service()));
  co_return out;
}

asio::awaitable<Result<std::shared_ptr<runtime::ResponseChannel>>>
HealthService::watch(net::grpc::CallContext<Request> call) {
  auto channel =
      std::make_shared<runtime::ResponseChannel>(runtime::executor(), 1);
  auto task =
      [](std::shared_ptr<HealthService> self, std::string service,
         std::shared_ptr<session::ResponseSender> sender,
         runtime::WatchReceiver<bool> shutdown) -> asio::awaitable<void> {
    auto last = self->status_of(service);
    for (;;) {
      Response r;
      r.set_status(last);
      // A named item: GCC 12 destroys a temporary inside a co_await
      // expression twice.
      runtime::StreamItem item{proto::encode(r)};
      // A false send means the stream is gone, so the task ends.
      if (!co_await sender->send(std::move(item))) co_return;
      // Only stop() changes a status; after it nothing changes again, and
      // the stream stays until the client ends it.
      for (;;) {
        // A change that leaves the status as it was sends nothing; only a different status loops
        // back to send.
        if (!co_await shutdown.changed()) co_return;  // the server is gone
        auto now = self->status_of(service);
        if (now != last) {
          last = now;
          break;
        }
      }
    }
  };
  runtime::spawn(runtime::executor(),
                 task(shared_from_this(), call.request.service(),
                      std::make_shared<session::ResponseSender>(channel),
                      server_->shutdown),
                 "health watch");
  co_return channel;
}

void HealthService::register_with(net::grpc::Router& router) {
  auto self = shared_from_this();
  router.add_unary<Request, Response>(
      "/grpc.health.v1.Health/Check",
      [self](net::grpc::CallContext<Request> c) {
        return self->check(std::move(c));
      });
  router.add_server_streaming<Request, Response>(
      "/grpc.health.v1.Health/Watch",
      [self](net::grpc::CallContext<Request> c) {
        return self->watch(std::move(c));
      });
}

}  // namespace zarbo::service
