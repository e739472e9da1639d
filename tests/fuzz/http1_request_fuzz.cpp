// The HTTP/1.1 request path of the gRPC port, end to end over a loopback
// socket: Beast's parser, the gRPC-Web and preflight handling, the call
// object and the response writer. The peer sends the input, half-closes,
// and reads until the server closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>

#include "net/http1/connection.hpp"
#include "remote.pb.h"
#include "runtime/watch.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zarbo;
namespace pg = ::proto::grpc;

namespace {

// Gives requests a real unary method and a real streaming method to reach, so both response paths
// of the writer get exercised.
std::shared_ptr<net::grpc::Router> make_router() {
  auto r = std::make_shared<net::grpc::Router>();
  r->add_unary<pg::GetSessionsRequest, pg::Sessions>(
      "/proto.grpc.RemoteController/GetSessions",
      [](net::grpc::CallContext<pg::GetSessionsRequest>)
          -> asio::awaitable<Result<pg::Sessions>> {
        // The handler ignores its request and answers with one session whose token is "t".
        pg::Sessions s;
        s.add_sessions()->mutable_session_token()->set_token("t");
        co_return s;
      });
  r->add_server_streaming<pg::ViewerConnectRequest, pg::ViewerUpdate>(
      "/proto.grpc.RemoteViewer/Connect",
      [](net::grpc::CallContext<pg::ViewerConnectRequest>)
          -> asio::awaitable<
              Result<std::shared_ptr<net::grpc::ResponseChannel>>> {
        auto ex = co_await asio::this_coro::executor;
        // The buffer of 2 holds both items queued below before the connection consumes any.
        auto ch = std::make_shared<net::grpc::ResponseChannel>(ex, 2);
        ch->try_send(boost::system::error_code{},
                     net::grpc::StreamItem(std::string("\x08\x01")));
        // The status item follows one message, so the stream ends with NOT_FOUND rather than a
        // plain close.
        ch->try_send(boost::system::error_code{},
                     net::grpc::StreamItem(Status::not_found("x")));
        co_return ch;
      });
  return r;
}

// Shared by every input: one io_context, a loopback acceptor on port 0 (the OS picks the port),
// the router, and a stop watch that stays RUNNING.
struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<net::grpc::Router> router = make_router();
  std::pair<runtime::WatchSender<net::StopLevel>,
            runtime::WatchReceiver<net::StopLevel>>
      stop = runtime::make_watch(net::StopLevel::RUNNING);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Built on the first call and never freed, so the acceptor keeps its port across inputs and no
  // destructor runs at exit.
  static Fixture* f = new Fixture;
  tcp::socket client(f->io);
  // The server socket gets its own strand, so the connection's completion handlers run one at a
  // time.
  tcp::socket server(asio::make_strand(f->io));
  // Connected asynchronously: libFuzzer's alarm signal interrupts blocking
  // calls, and Asio's blocking connect reports that as an error.
  boost::system::error_code connect_ec, accept_ec;
  client.async_connect(f->acceptor.local_endpoint(),
                       [&](boost::system::error_code ec) { connect_ec = ec; });
  f->acceptor.async_accept(
      server, [&](boost::system::error_code ec) { accept_ec = ec; });
  // run() returned when the previous input ran out of work; without restart() it would return at
  // once.
  f->io.restart();
  f->io.run();
  // An input whose connection could not be set up is skipped.
  if (connect_ec || accept_ec) return 0;

  net::http1::Limits limits;
  limits.idle_timeout = std::chrono::milliseconds(200);
  // With a 200 ms idle timeout and a 64 KiB body cap, a stalled or oversized request still ends
  // the run.
  limits.max_body = 64 * 1024;
  auto conn = std::make_shared<net::http1::Connection>(
      std::move(server), f->router, f->stop.second, limits);
  // The lambda holds conn by value, which keeps the Connection alive while its coroutine runs.
  asio::co_spawn(
      f->io, [conn] { return conn->run({}); }, asio::detached);

  // The copy must outlive async_write, which reads the buffer until it completes.
  std::string input(reinterpret_cast<const char*>(data), size);
  asio::async_write(client, asio::buffer(input),
                    [&](boost::system::error_code, std::size_t) {
                      boost::system::error_code ignored;
                      // The send side is shut down whether or not the write succeeded, so the
                      // server always sees end of input.
                      client.shutdown(tcp::socket::shutdown_send, ignored);
                    });
  std::string response;
  // Reading stops at 1 << 20 = 1048576 bytes, at EOF, or on error.
  auto sink = asio::dynamic_buffer(response, 1 << 20);
  asio::async_read(client, sink, [](boost::system::error_code, std::size_t) {});
  f->io.restart();
  // Returns only when the connection has finished and the read has completed, so each input is
  // handled fully before the next.
  f->io.run();
  return 0;
}
