#include "server/serve.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "common/log.hpp"
#include "net/grpc/router.hpp"
#include "net/listener.hpp"
#include "net/static_files/file_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/controller_service.hpp"
#include "service/health_service.hpp"
#include "service/reflection_service.hpp"
#include "service/viewer_service.hpp"
#include "session/empty_session_sweeper.hpp"

namespace zarbo::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string text_of(const tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

asio::awaitable<Result<void, std::string>> serve(
    std::shared_ptr<ZarboServer> server) {
  const tcp::endpoint grpc_address(asio::ip::address_v4::any(),
                                   server->config.port);
  const tcp::endpoint frontend_address(asio::ip::address_v4::any(),
                                       server->config.frontend_port);
  // Written before binding, so they show even when a bind fails.
  log_out("grpc listening at {}", text_of(grpc_address));
  log_out("frontend served at {}", text_of(frontend_address));

  auto router = std::make_shared<net::grpc::Router>();
  auto controller = std::make_shared<service::ControllerService>(
      std::make_shared<ZarboServer>(*server));
  auto viewer = std::make_shared<service::ViewerService>(
      std::make_shared<ZarboServer>(*server));
  auto health = std::make_shared<service::HealthService>(
      std::make_shared<ZarboServer>(*server));
  controller->register_with(*router);
  viewer->register_with(*router);
  health->register_with(*router);
  service::register_reflection(*router);

  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex,
                 net::static_files::serve_frontend(frontend_address,
                                                   server->config.frontend_dir),
                 "frontend task");

  runtime::spawn(ex,
                 session::sweep_empty_sessions(server->sessions,
                                               server->shutdown),
                 "empty session sweeper");

  auto endpoint = net::GrpcServer::bind(grpc_address, router);
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  auto grpc = *endpoint;

  // The shutdown signal: a copy of the server's receiver, waiting for the
  // flag's next change. If the Server object is freed first, the wait
  // fails, which ends serving as well.
  runtime::spawn(
      ex,
      [](runtime::WatchReceiver<bool> shutdown,
         std::shared_ptr<net::GrpcServer> grpc) -> asio::awaitable<void> {
        auto changed = co_await shutdown.changed();
        if (!changed) log_err("failed to shutdown: {}", changed.error().message());
        grpc->stop();
      }(server->shutdown, grpc),
      "shutdown signal");

  co_await grpc->run();
  co_return Result<void, std::string>{};
}

asio::awaitable<void> serving_task(std::shared_ptr<ZarboServer> server) {
  auto r = co_await serve(std::move(server));
  if (!r) log_err("failed to run zarbo: {}", r.error());
}

}  // namespace zarbo::server
