#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/base/stop_level.hpp"
#include "net/grpc/call.hpp"
#include "net/grpc/router.hpp"
#include "net/http2/body_budget.hpp"
#include "runtime/watch.hpp"

namespace zarbo::net::http2 {

namespace asio = boost::asio;

/// Streams one connection may have open at once (announced in SETTINGS).
constexpr std::uint32_t max_concurrent_streams = 128;
/// Bytes of request header fields accepted per stream.
constexpr std::size_t max_header_list = 16 * 1024;

/// How long a connection may stay without doing anything useful.
struct Limits {
  /// With no open stream, the connection is closed (GOAWAY) after this.
  std::chrono::milliseconds idle_timeout{30000};
  /// The client's SETTINGS, which completes its preface, must arrive
  /// within this.
  std::chrono::milliseconds preface_timeout{10000};
};

/// One HTTP/2 connection: an nghttp2 server session fed by a read loop and
/// drained by a write loop that coalesces every frame that is due into one
/// socket write. Each request stream becomes a grpc::Call.
/// Request bodies are acknowledged (WINDOW_UPDATE) only once their calls
/// have taken them within the connection's body budget; a call that would
/// go over it is refused with RESOURCE_EXHAUSTED.
/// Thread safety: everything runs on the socket's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket,
             std::shared_ptr<const grpc::Router> router,
             runtime::WatchReceiver<StopLevel> stop, Limits limits = {});
  ~Connection();

  /// Serves until the session is over or the peer is gone. `initial` holds
  /// bytes already read from the socket (at least the client preface).
  /// When the endpoint drains, the peer gets GOAWAY and open streams go on;
  /// when it aborts, every open stream ends with stopping_status() and the
  /// connection closes once they are written (or after a short linger).
  asio::awaitable<void> run(std::string initial);

 private:
  struct Stream;

  asio::awaitable<void> reader(std::string initial);
  asio::awaitable<void> writer();
  asio::awaitable<void> watch_stop();
  asio::awaitable<void> watch_idle();
  bool receive(const char* data, std::size_t n);
  void signal_write();
  void write_at_once();
  void write_soon();
  bool write_now();
  void fill_write_buffer();
  void finish();
  void abort_calls();

  void on_request(Stream& s, bool end_stream);
  void respond(Stream& s);
  void respond_plain(Stream& s, const std::string& status,
                     const HeaderList& headers);
  void on_call_ready(std::int32_t id);
  void charge(Stream& s);
  void outbox_ready(std::int32_t id);
  void take_outbox_ready();

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*,
                       size_t, const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*,
                           size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t,
                           uint32_t*, nghttp2_data_source*, void*);

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const grpc::Router> router_;
  runtime::WatchReceiver<StopLevel> stop_;
  const Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  BodyBudget budget_;
  asio::steady_timer wake_;
  bool write_signaled_ = false;
  bool writing_ = false;  // the writer has an asynchronous write out
  bool flush_queued_ = false;
  bool closed_ = false;
  bool in_session_ = false;  // inside mem_recv/mem_send: no re-entry
  bool preface_done_ = false;
  // When the last stream closed (or the connection began).
  asio::steady_timer::time_point idle_since_ =
      asio::steady_timer::clock_type::now();
  std::array<char, 16 * 1024> read_buffer_;
  std::string write_buffer_;  // empty whenever the writer sleeps
  // Streams whose outbox got messages, gathered from any thread so that a
  // producer feeding many streams of this connection wakes it once.
  std::mutex ready_mu_;
  std::vector<std::int32_t> ready_ids_;
  std::vector<std::int32_t> ready_taken_;  // storage kept between rounds
  bool ready_posted_ = false;
};

}  // namespace zarbo::net::http2
