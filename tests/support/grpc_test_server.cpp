// A gRPC endpoint with controllable handlers on the real router, for
// transport tests and benchmarks. Behaviour is chosen per call through
// request metadata:
//   GetSessions (unary): a fixed Sessions message; "x-sleep-ms" waits
//     first; "x-status" / "x-message" answer that status instead.
//   RemoteViewer/Disconnect (unary): fails with NOT_FOUND and a message
//     that echoes "session-token" and "instance-id".
//   RemoteViewer/Connect (stream): "x-count" heartbeats (-1: endless),
//     "x-interval-ms" apart, "x-payload" bytes of padding each; then
//     "x-status" / "x-message" as a final status item, else the channel is
//     closed. "x-sleep-ms" delays returning the stream. With --fanout it
//     instead sends an Assignment and then every result of one producer
//     that makes a spectral result every 16 ms.
//   RemoteController/Connect (stream): fails at once, before any message.
// Prints "listening on <port>" once bound and "stream <tag>: ..." when a
// producer ends. SIGINT/SIGTERM stop the server gracefully.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "analysis.pb.h"
#include "common/log.hpp"
#include "net/listener.hpp"
#include "remote.pb.h"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;
using namespace zarbo;
using net::grpc::CallContext;
using net::grpc::Metadata;
using net::grpc::ResponseChannel;
using net::grpc::StreamItem;

namespace {

// Makes a co_await yield an (error_code) tuple instead of throwing, so each caller tests ec
// itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A missing key gives `fallback`. strtol base 10 ignores trailing junk and gives 0 for text with
// no number: "250ms" becomes 250, "abc" becomes 0. The copy into std::string gives strtol a
// NUL-terminated buffer.
long meta_long(const Metadata& m, std::string_view key, long fallback) {
  auto v = m.get(key);
  return v ? std::strtol(std::string(*v).c_str(), nullptr, 10) : fallback;
}

// The number in x-status is cast straight to StatusCode. x-message is percent-decoded and is empty
// when absent.
std::optional<Status> meta_status(const Metadata& m) {
  auto code = m.get("x-status");
  if (!code) return std::nullopt;
  return Status{static_cast<StatusCode>(meta_long(m, "x-status", 2)),
                net::grpc::percent_decode(m.get("x-message").value_or(""))};
}

asio::awaitable<void> sleep_ms(long ms) {
  // A zero or negative delay returns without a timer and without suspending.
  if (ms <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Tokens and timestamps are fixed, so every call gets identical bytes: sessions "session0" to
// "session2", each with viewers "viewer0" and "viewer1".
pg::Sessions fixed_sessions() {
  pg::Sessions s;
  for (int i = 0; i < 3; ++i) {
    auto* info = s.add_sessions();
    info->mutable_session_token()->set_token("session" + std::to_string(i));
    info->mutable_started()->set_seconds(1700000000 + i);
    for (int j = 0; j < 2; ++j) {
      auto* v = info->add_viewers()->mutable_info();
      v->mutable_session_token()->set_token("session" + std::to_string(i));
      v->mutable_instance_id()->set_id("viewer" + std::to_string(j));
      v->mutable_connected_since()->set_seconds(1700000100 + j);
    }
  }
  return s;
}

std::string encode(const google::protobuf::Message& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

asio::awaitable<void> produce(std::shared_ptr<ResponseChannel> ch, long count,
                              long interval_ms, long payload,
                              std::optional<Status> final_status,
                              std::string tag) {
  // `sent` counts messages the channel accepted and is what both log lines report.
  long sent = 0;
  // A negative count never ends the loop. With count 3 the sequences are 0, 1 and 2, with no sleep
  // before the first.
  for (; count < 0 || sent < count; ++sent) {
    if (sent > 0) co_await sleep_ms(interval_ms);
    pg::ViewerUpdate u;
    u.mutable_heartbeat()->set_sequence(static_cast<std::uint64_t>(sent));
    std::string bytes = encode(u);
    // Padding rides in an assignment token: still a valid ViewerUpdate.
    if (payload > 0) {
      // The padding is `payload` copies of 'x'. The message is then encoded again, replacing the
      // bytes encoded without it.
      u.mutable_assignment()->mutable_session_token()->set_token(
          std::string(static_cast<std::size_t>(payload), 'x'));
      bytes = encode(u);
    }
    // The co_await suspends until the channel takes the item or fails. A failure ends this
    // producer after logging how many messages got through.
    auto [ec] = co_await ch->async_send(
        boost::system::error_code{}, StreamItem(std::move(bytes)), use_tuple);
    if (ec) {
      log_out("stream {}: send failed after {} messages", tag, sent);
      co_return;
    }
  }
  // A final status is sent as an item of its own; otherwise close() ends the stream with no status
  // item.
  if (final_status) {
    auto [ec] = co_await ch->async_send(boost::system::error_code{},
                                        StreamItem(*final_status), use_tuple);
    if (ec) {
      log_out("stream {}: final status not sent", tag);
      co_return;
    }
  } else {
    ch->close();
  }
  log_out("stream {}: completed after {} messages", tag, sent);
}

// --fanout: one producer, every viewer stream a receiver of its results.
struct Fanout {
  // Holds three results. Receivers that fall further behind see a lag error and skip ahead.
  runtime::BroadcastSender<std::shared_ptr<const std::string>> results{3};
};

asio::awaitable<void> fanout_producer(std::shared_ptr<Fanout> f) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Deadlines are absolute, advancing 16 ms from the previous one, so lateness does not
  // accumulate; after a late wake, past deadlines fire at once to catch up.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::milliseconds(16);
    t.expires_at(next);
    // The wait's error code is discarded, so a cancelled wait does not stop the loop.
    co_await t.async_wait(use_tuple);
    pg::ViewerUpdate u;
    auto* r = u.mutable_audio_analysis_result();
    // The sequence carries wall-clock nanoseconds since the epoch rather than a counter.
    r->set_sequence(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count()));
    r->set_window_size(2048);
    auto* s = r->mutable_spectral();
    s->set_num_bands(24);
    s->set_volume(0.5f);
    for (int i = 0; i < 24; ++i) s->add_values(0.01f * static_cast<float>(i));
    (void)f->results.send(std::make_shared<const std::string>(encode(u)));
  }
}

asio::awaitable<void> fanout_stream(
    std::shared_ptr<ResponseChannel> ch,
    runtime::BroadcastReceiver<std::shared_ptr<const std::string>> rx,
    std::string instance) {
  pg::ViewerUpdate a;
  a.mutable_assignment()->mutable_session_token()->set_token("bench");
  a.mutable_assignment()->mutable_instance_id()->set_id(instance);
  // Every fanout stream begins with an assignment naming "bench" and this stream's tag. If that
  // send fails, the stream stops before reading any results.
  auto [ec0] = co_await ch->async_send(boost::system::error_code{},
                                       StreamItem(encode(a)), use_tuple);
  if (ec0) co_return;
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      if (r.error().closed()) co_return;
      continue;  // lagged: the oldest results were dropped
    }
    auto [ec] = co_await ch->async_send(
        boost::system::error_code{}, StreamItem(std::string(**r)), use_tuple);
    if (ec) co_return;
  }
}

// A null fanout selects the per-call metadata behaviour for viewer streams.
std::shared_ptr<net::grpc::Router> make_router(std::shared_ptr<Fanout> fanout) {
  auto router = std::make_shared<net::grpc::Router>();
  // Built once and shared by every call; each answer copies it.
  auto sessions = std::make_shared<const pg::Sessions>(fixed_sessions());

  router->add_unary<pg::GetSessionsRequest, pg::Sessions>(
      "/proto.grpc.RemoteController/GetSessions",
      [sessions](CallContext<pg::GetSessionsRequest> ctx)
          -> asio::awaitable<Result<pg::Sessions>> {
        // The sleep runs before the status check, so a delayed call can still fail.
        co_await sleep_ms(meta_long(ctx.metadata, "x-sleep-ms", 0));
        if (auto st = meta_status(ctx.metadata)) co_return fail(std::move(*st));
        co_return *sessions;
      });

  router->add_unary<pg::ViewerDisconnectRequest, pg::Empty>(
      "/proto.grpc.RemoteViewer/Disconnect",
      [](CallContext<pg::ViewerDisconnectRequest> ctx)
          -> asio::awaitable<Result<pg::Empty>> {
        // A missing key is shown as "-".
        co_return fail(Status::not_found(
            fmt::format("session-token={} instance-id={}",
                        ctx.metadata.get("session-token").value_or("-"),
                        ctx.metadata.get("instance-id").value_or("-"))));
      });

  router->add_server_streaming<pg::ControllerConnectRequest,
                               pg::ControllerUpdate>(
      "/proto.grpc.RemoteController/Connect",
      [](CallContext<pg::ControllerConnectRequest>)
          -> asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> {
        co_return fail(Status::unavailable("no controller streams here"));
      });

  // Gives untagged streams the tags 0, 1, 2, ... in call order; x-tag overrides it.
  auto counter = std::make_shared<std::atomic<long>>(0);
  router->add_server_streaming<pg::ViewerConnectRequest, pg::ViewerUpdate>(
      "/proto.grpc.RemoteViewer/Connect",
      [fanout, counter](CallContext<pg::ViewerConnectRequest> ctx)
          -> asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> {
        auto ex = co_await asio::this_coro::executor;
        // Buffer of 1: a producer can run at most one item ahead of the connection.
        auto ch = std::make_shared<ResponseChannel>(ex, 1);
        std::string tag(ctx.metadata.get("x-tag").value_or(
            std::to_string(counter->fetch_add(1))));
        // In fanout mode every other x- key is ignored and the channel is returned at once.
        if (fanout) {
          runtime::spawn(ex,
                         fanout_stream(ch, fanout->results.subscribe(), tag),
                         "fanout stream");
          co_return ch;
        }
        // The sleep comes before the channel is returned, so x-sleep-ms delays the handler's
        // result, not the first message.
        co_await sleep_ms(meta_long(ctx.metadata, "x-sleep-ms", 0));
        // The producer outlives this handler and feeds the channel after it has been returned.
        // Without x-count it sends 3 heartbeats.
        runtime::spawn(ex,
                       produce(ch, meta_long(ctx.metadata, "x-count", 3),
                               meta_long(ctx.metadata, "x-interval-ms", 0),
                               meta_long(ctx.metadata, "x-payload", 0),
                               meta_status(ctx.metadata), tag),
                       "test stream");
        co_return ch;
      });
  return router;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool fanout_mode = false;
  net::GrpcServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // atoi and atol give 0 for non-numeric text. Port 0 lets the OS choose, and the port is
    // printed below. An unknown flag, or a flag with no value after it, prints usage and exits
    // with 2.
    if (a == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (a == "--idle-timeout-ms" && i + 1 < argc)
      options.http1.idle_timeout =
          std::chrono::milliseconds(std::atol(argv[++i]));
    else if (a == "--http2-idle-timeout-ms" && i + 1 < argc)
      options.http2.idle_timeout =
          std::chrono::milliseconds(std::atol(argv[++i]));
    else if (a == "--http2-preface-timeout-ms" && i + 1 < argc)
      options.http2.preface_timeout =
          std::chrono::milliseconds(std::atol(argv[++i]));
    else if (a == "--fanout")
      fanout_mode = true;
    else {
      log_err(
          "usage: grpc-test-server [--port N] [--idle-timeout-ms MS] "
          "[--http2-idle-timeout-ms MS] [--http2-preface-timeout-ms MS] "
          "[--fanout]");
      return 2;
    }
  }
  std::shared_ptr<Fanout> fanout;
  if (fanout_mode) {
    fanout = std::make_shared<Fanout>();
    // Started before binding and never ends, so results flow even with no viewers; send() results
    // are ignored.
    runtime::spawn(runtime::executor(), fanout_producer(fanout), "producer");
  }
  auto server = net::GrpcServer::bind(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
      make_router(fanout), options);
  if (!server) {
    log_err("bind failed: {}", server.error());
    return 1;
  }
  auto srv = *server;
  // Prints the port actually bound, which a caller needs when it asked for 0.
  log_out("listening on {}", srv->local_endpoint().port());

  asio::signal_set signals(runtime::context(), SIGINT, SIGTERM);
  // A cancelled wait carries an error and does not stop the server.
  signals.async_wait([srv](boost::system::error_code ec, int) {
    if (!ec) srv->stop();
  });
  // The promise is set when srv->run() finishes, whether it returns or throws. main blocks on it
  // until then.
  std::promise<void> done;
  asio::co_spawn(runtime::executor(), srv->run(),
                 [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  log_out("stopped");
  return 0;
}
