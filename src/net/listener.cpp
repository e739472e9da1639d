/*
 * GrpcServer binds one acceptor, accepts on that acceptor's strand, and reads each new
 * connection's first bytes to hand the socket to an HTTP/2 or an HTTP/1.1 Connection. One stop
 * watch carries RUNNING, DRAINING and ABORTING to the accept loop, to protocol detection and to
 * every connection. `live_` counts connections, and the `all_closed_` doorbell lets run() wait
 * until that count reaches zero. The call order is bind(), then run() once; stop() may come from
 * any thread, and only its first call takes effect.
 */
#include "net/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "net/detect.hpp"
#include "net/http2/connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace zarbo::net {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// Awaited operations complete with a tuple that starts with the error_code instead of throwing, so
// every failure is checked inline.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string os_error(const error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Completes once the endpoint aborts (never, should it go first).
asio::awaitable<void> aborting(runtime::WatchReceiver<StopLevel> stop) {
  // The loop waits through changes until ABORTING is seen, and stops early once changed() reports
  // false.
  while (stop.borrow() != StopLevel::ABORTING)
    if (!co_await stop.changed()) break;
  // If the watch ended before ABORTING, the coroutine waits on a timer set to the largest time
  // point, so it never completes; in an `||` race this branch never wins and is cancelled along
  // with the others.
  if (stop.borrow() == StopLevel::ABORTING) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}
}  // namespace

Result<std::shared_ptr<GrpcServer>, std::string> GrpcServer::bind(
    tcp::endpoint endpoint, std::shared_ptr<grpc::Router> router) {
  return bind(endpoint, std::move(router), Options{});
}

Result<std::shared_ptr<GrpcServer>, std::string> GrpcServer::bind(
    tcp::endpoint endpoint, std::shared_ptr<grpc::Router> router,
    Options options) {
  // The acceptor gets a fresh strand, and the constructor takes it back as `strand_` through
  // get_executor().
  tcp::acceptor acceptor(asio::make_strand(runtime::context()));
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(os_error(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(os_error(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error(ec));
  return std::make_shared<GrpcServer>(std::move(acceptor), std::move(router),
                                      options);
}

// `endpoint_` is read from `acceptor_` after the move, which relies on `acceptor_` being declared
// before `endpoint_`. `strand_` is taken from the acceptor before the acceptor is moved.
GrpcServer::GrpcServer(tcp::acceptor acceptor,
                       std::shared_ptr<grpc::Router> router, Options options)
    : strand_(acceptor.get_executor()),
      acceptor_(std::move(acceptor)),
      endpoint_(acceptor_.local_endpoint()),
      router_(std::move(router)),
      options_(options),
      stop_(runtime::make_watch(StopLevel::RUNNING)),
      all_closed_(strand_) {}

// `self` keeps the server alive across the awaits. The doorbell wait sits in a loop, so `live_` is
// checked again after every ring.
asio::awaitable<void> GrpcServer::run() {
  auto self = shared_from_this();
  // The acceptor is only touched on its strand.
  co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
  while (live_.load() > 0) co_await all_closed_.wait();
}

void GrpcServer::stop() {
  // exchange() lets only the first caller send DRAINING. accept_loop also reads `stopped_`, so a
  // stop() made before run() skips accepting.
  if (stopped_.exchange(true)) return;
  (void)stop_.first.send(StopLevel::DRAINING);
}

// The mutex serialises callers on the timer. An existing timer that fires no later than `when` is
// kept, which is how the shorter grace wins. For example, stop(10s) followed by stop(2s) moves the
// expiry earlier, while stop(2s) followed by stop(10s) returns at the check below.
void GrpcServer::stop(std::chrono::steady_clock::duration grace) {
  stop();
  std::lock_guard lk(abort_mu_);
  const auto when = std::chrono::steady_clock::now() + grace;
  if (abort_timer_ && abort_timer_->expiry() <= when) return;
  if (!abort_timer_) abort_timer_.emplace(runtime::context());
  abort_timer_->expires_at(when);  // cancels an earlier, later wait
  abort_timer_->async_wait(
      [self = shared_from_this()](boost::system::error_code ec) {
        // A non-zero ec means a later, sooner expires_at cancelled this wait; the replacing wait
        // sends ABORTING instead.
        if (ec) return;
        (void)self->stop_.first.send(StopLevel::ABORTING);
      });
}

asio::awaitable<void> GrpcServer::accept_loop() {
  runtime::WatchReceiver<StopLevel> stop = stop_.second;
  // Any change of the stop value, DRAINING included, wins the race and cancels accept_forever; the
  // acceptor is then closed.
  if (!stopped_.load()) co_await (accept_forever() || stop.changed());
  error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> GrpcServer::accept_forever() {
  asio::steady_timer backoff(strand_);
  for (;;) {
    // A strand over the io_context's own executor is small enough to sit
    // inside an any_io_executor: one over any_io_executor is not, and every
    // copy of it (each completion handed to the connection) allocated.
    auto [ec, socket] = co_await acceptor_.async_accept(
        asio::make_strand(runtime::context()), use_tuple);
    // Cancellation by the `||` race ends the loop quietly.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: wait instead of spinning.
      log_err("grpc accept: {}", os_error(ec));
      // The wait is 100 ms, which throttles retries when accept keeps failing.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    // Nagle's algorithm is turned off for small frames; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    // The count rises before spawn, and the Ended guard in serve_connection lowers it, so run()
    // never sees zero while a connection is starting.
    ++live_;
    auto ex = socket.get_executor();
    // The connection runs on the socket's own strand, and the captured `self` keeps the server
    // alive for it.
    runtime::spawn(
        ex,
        [self = shared_from_this(), s = std::move(socket)]() mutable {
          return self->serve_connection(std::move(s));
        },
        "grpc connection");
  }
}

void GrpcServer::connection_ended() {
  // Only the decrement that reaches zero rings `all_closed_`.
  if (--live_ == 0) all_closed_.ring();
}

asio::awaitable<void> GrpcServer::serve_connection(tcp::socket socket) {
  // Ended's destructor runs on every exit path, including the early co_returns during detection,
  // so `live_` always drops.
  struct Ended {
    GrpcServer* server;
    ~Ended() { server->connection_ended(); }
  } ended{this};

  std::string initial;
  std::vector<char> chunk(1024);
  // This is one deadline for all of detection, counted from here rather than restarted per read.
  asio::steady_timer timer(socket.get_executor(), options_.http1.idle_timeout);
  Detected kind;
  // The loop reads 1024-byte chunks until detect_protocol stops answering NEED_MORE. Each read
  // races the detection timer and an abort of the endpoint.
  while ((kind = detect_protocol(initial)) == Detected::NEED_MORE) {
    auto r = co_await (socket.async_read_some(asio::buffer(chunk), use_tuple) ||
                       timer.async_wait(use_tuple) || aborting(stop_.second));
    // Index 0 is the read. Any other winner means a timeout or an abort, and the connection is
    // dropped.
    if (r.index() != 0) co_return;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return;
    initial.append(chunk.data(), n);
  }
  // The bytes consumed by detection go along as `initial`, so the chosen connection still sees
  // them.
  if (kind == Detected::HTTP2) {
    auto c = std::make_shared<http2::Connection>(std::move(socket), router_,
                                                 stop_.second, options_.http2);
    co_await c->run(std::move(initial));
  } else {
    auto c = std::make_shared<http1::Connection>(std::move(socket), router_,
                                                 stop_.second, options_.http1);
    co_await c->run(std::move(initial));
  }
}

}  // namespace zarbo::net
