#include "server/serve.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/cluster_link.hpp"
#include "cluster/cluster_store.hpp"
#include "cluster/cluster_urls.hpp"
#include "common/log.hpp"
#include "common/thread_priority.hpp"
#include "hardware/lights_link.hpp"
#include "net/grpc/router.hpp"
#include "net/listener.hpp"
#include "net/static_files/file_server.hpp"
#include "runtime/blocking.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/cluster_subscriptions.hpp"
#include "service/controller_key.hpp"
#include "service/controller_service.hpp"
#include "service/health_service.hpp"
#include "service/reflection_service.hpp"
#include "service/viewer_service.hpp"
#include "session/empty_session_sweeper.hpp"

namespace zarbo::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

std::string text_of(const tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The frontend task, which a bounded stop ends: its acceptor closes, so a
// new server can bind the port; connections already open run on until they
// end.
class Frontend : public std::enable_shared_from_this<Frontend> {
 public:
  explicit Frontend(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), done_(ex) {}

  void start(tcp::endpoint address, std::string dir) {
    asio::co_spawn(
        strand_, net::static_files::serve_frontend(address, std::move(dir)),
        asio::bind_cancellation_slot(
            cancel_.slot(), [self = shared_from_this()](std::exception_ptr e) {
              if (e) log_err("frontend task panicked");
              self->done_.ring();
            }));
  }

  /// Cancels the task and waits until its acceptor is closed.
  asio::awaitable<void> stop() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->cancel_.emit(asio::cancellation_type::terminal);
    });
    co_await done_.wait();
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal cancel_;  // used on strand_ only
  runtime::Doorbell done_;
};

// The shutdown signal: a copy of the server's receiver, following the flag.
// The first change stops the endpoint; a bounded stop (then or at a later
// change) also ends the calls still open after its grace. If the Server
// object is freed before any change, the wait fails, which ends serving as
// well.
asio::awaitable<void> follow_shutdown(
    runtime::WatchReceiver<bool> shutdown,
    std::shared_ptr<net::GrpcServer> grpc,
    std::shared_ptr<session::Lifecycle> lifecycle, bool& bounded) {
  for (bool first = true;; first = false) {
    auto changed = co_await shutdown.changed();
    if (!changed) {
      if (first) {
        log_err("failed to shutdown: {}", changed.error().message());
        grpc->stop();
      }
      break;
    }
    if (auto grace = lifecycle->grace()) {
      bounded = true;
      grpc->stop(*grace);
    } else {
      grpc->stop();
    }
  }
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// Once serving has ended the strips go dark and their ports close, so no
// board stays lit after the server and the next server may open it; a board
// that does not answer is cut off, so this takes at most about
// LightsLink::darken_patience.
asio::awaitable<void> darken_all_lights(session::Registry& sessions) {
  std::vector<std::shared_ptr<hardware::LightsLink>> links;
  for (const auto& s : sessions.sessions())
    for (auto& link : s->lights->take_if([](const auto&) { return true; }))
      links.push_back(std::move(link));
  if (links.empty()) co_return;
  co_await runtime::run_blocking([&links] { hardware::stop_all(links); });
}

}  // namespace

asio::awaitable<Result<void, std::string>> serve(
    std::shared_ptr<session::ServerState> server) {
  // The host was checked when the Server was built.
  const auto host = asio::ip::make_address(server->config.host);
  const tcp::endpoint grpc_address(host, server->config.port);
  const tcp::endpoint frontend_address(host, server->config.frontend_port);
  // Written before binding, so they show even when a bind fails.
  log_out("grpc listening at {}", text_of(grpc_address));
  log_out("frontend served at {}", text_of(frontend_address));

  // A cluster that refuses this server ends serving before any port is
  // bound; one out of reach is retried while the node serves alone.
  std::shared_ptr<cluster::ClusterLink> cluster_link;
  if (server->config.cluster) {
    auto joined = co_await runtime::run_blocking(
        [&] { return cluster::ClusterLink::join(server->config, runtime::executor()); });
    if (!joined) co_return fail(std::move(joined.error()));
    cluster_link = std::move(*joined);
    log_out("cluster {} as node {}",
            cluster::redacted(*cluster::split_urls(*server->config.cluster)),
            cluster_link->node());
  }

  auto router = std::make_shared<net::grpc::Router>();
  auto controller = std::make_shared<service::ControllerService>(
      std::make_shared<session::ServerState>(*server));
  auto viewer = std::make_shared<service::ViewerService>(
      std::make_shared<session::ServerState>(*server));
  auto health = std::make_shared<service::HealthService>(
      std::make_shared<session::ServerState>(*server));
  if (cluster_link) {
    // One session across the cluster: the registry shares its viewers, the
    // services their subscriptions and analyzers.
    auto store = cluster::ClusterStore::start(cluster_link,
                                              server->config.viewer_timeout);
    server->sessions->use_store(store);
    auto shared = std::make_shared<service::ClusterSubscriptions>(
        store, server->sessions);
    shared->start();
    controller->use_cluster(shared);
    viewer->use_cluster(shared);
  }
  router->add(controller->methods());
  router->add(viewer->methods());
  health->register_with(*router);
  service::register_reflection(*router);
  if (server->config.controller_key)
    router->guard(
        "/proto.grpc.RemoteController/",
        service::controller_key_guard(*server->config.controller_key));

  auto ex = co_await asio::this_coro::executor;
  auto frontend = std::make_shared<Frontend>(ex);
  frontend->start(frontend_address, server->config.frontend_dir);

  runtime::spawn(
      ex, session::sweep_empty_sessions(server->sessions, server->shutdown),
      "empty session sweeper");

  auto endpoint = net::GrpcServer::bind(grpc_address, router);
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  auto grpc = *endpoint;

  // On a strand: when the endpoint ends, the shutdown signal is cancelled,
  // and a cancellation must not race the signal's own steps on another
  // worker.
  bool bounded = false;
  co_await asio::co_spawn(
      asio::make_strand(runtime::context()),
      [&]() -> asio::awaitable<void> {
        co_await (grpc->run() || follow_shutdown(server->shutdown, grpc,
                                                 server->lifecycle, bounded));
      },
      asio::use_awaitable);
  if (bounded) co_await frontend->stop();
  co_await darken_all_lights(*server->sessions);
  co_return Result<void, std::string>{};
}

asio::awaitable<void> serving_task(
    std::shared_ptr<session::ServerState> server) {
  // Reports the end however the task ends, so nobody waits forever.
  struct Ended {
    std::shared_ptr<session::Lifecycle> lifecycle;
    std::optional<std::string> error;
    ~Ended() { lifecycle->ended(std::move(error)); }
  } ended{server->lifecycle, {}};
  allow_realtime_audio_threads(server->config.realtime_audio);
  auto r = co_await serve(std::move(server));
  if (!r) {
    log_err("failed to run zarbo: {}", r.error());
    ended.error = r.error();
  }
}

}  // namespace zarbo::server
