#include "net/http1/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "net/grpc_web/cors.hpp"
#include "net/grpc_web/web.hpp"
#include "net/http1/write_ticker.hpp"

namespace zarbo::net::http1 {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bytes a peer may push ahead (pipelined requests) while a response runs.
constexpr std::size_t max_read_ahead = 64 * 1024;

std::string head_text(int status, const HeaderList& headers) {
  std::string s = fmt::format("HTTP/1.1 {} {}\r\n", status,
                              std::string_view(http::obsolete_reason(
                                  static_cast<http::status>(status))));
  for (const auto& [k, v] : headers) {
    s += k;
    s += ": ";
    s += v;
    s += "\r\n";
  }
  return s;
}

std::string lower(std::string_view v) {
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return s;
}

// Built outside coroutines: GCC 12 miscompiles braced lists of string
// literals inside them.
HeaderList empty_headers(bool close) {
  HeaderList h;
  h.emplace_back("content-length", "0");
  if (close) h.emplace_back("connection", "close");
  return h;
}

void append_chunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  out += fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket,
                       std::shared_ptr<const grpc::Router> router,
                       runtime::WatchReceiver<StopLevel> stop, Limits limits)
    : socket_(std::move(socket)),
      router_(std::move(router)),
      stop_(std::move(stop)),
      limits_(limits),
      buffer_(limits.max_header + max_read_ahead),
      timer_(socket_.get_executor()),
      wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
  // write() tries the socket at once and must be told would_block.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<void> Connection::run(std::string initial) {
  auto b = buffer_.prepare(initial.size());
  asio::buffer_copy(b, asio::buffer(initial));
  buffer_.commit(initial.size());
  co_await (serve() || watch_stop());
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> Connection::watch_stop() {
  while (stop_.borrow() == StopLevel::RUNNING)
    if (!co_await stop_.changed()) break;
  stopping_ = true;
  // An idle connection closes now; a busy one after its response.
  if (idle_) socket_.cancel();
  while (stop_.borrow() != StopLevel::ABORTING)
    if (!co_await stop_.changed()) break;
  if (stop_.borrow() == StopLevel::ABORTING) {
    if (current_ && !current_->finished()) {
      current_->abort(stopping_status());
      wake_.cancel_one();
    }
    // Long enough to write the status to a peer that reads; a peer that
    // does not must not hold the stop up.
    asio::steady_timer linger(socket_.get_executor(), std::chrono::seconds(1));
    co_await linger.async_wait(use_tuple);
    co_return;
  }
  asio::steady_timer forever(socket_.get_executor(),
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Connection::serve() {
  while (!stopping_) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_header));
    parser.body_limit(limits_.max_body);
    if (!co_await read_head(parser)) co_return;

    auto& req = parser.get();
    bool keep_alive = req.keep_alive();
    const bool has_body = !parser.is_done();
    grpc::Metadata metadata;
    for (const auto& f : req)
      metadata.add(lower(f.name_string()), std::string(f.value()));

    if (req.method() == http::verb::options) {
      if (!co_await preflight(metadata) || has_body || !keep_alive) co_return;
      continue;
    }
    if (auto status = refusal(req.method(), metadata)) {
      if (!co_await refuse(*status, has_body) || has_body || !keep_alive)
        co_return;
      continue;
    }

    std::weak_ptr<Connection> weak = weak_from_this();
    hold_us_.store(0, std::memory_order_relaxed);
    auto call = grpc::Call::create(
        socket_.get_executor(), router_,
        grpc::make_call_head(std::string(req.target()), std::move(metadata)),
        [weak] {
          if (auto self = weak.lock()) self->wake_.cancel_one();
        },
        [weak] {
          if (auto self = weak.lock()) self->outbox_ready();
        });
    if (!co_await pump_body(parser, *call)) co_return;
    // A call settled before its body ended leaves unread bytes behind: the
    // connection cannot be reused.
    if (!parser.is_done())
      keep_alive = false;
    else
      call->on_body_end();

    current_ = call;
    auto rr = co_await (respond(call) || watch_peer());
    current_.reset();
    if (rr.index() != 0) {
      call->cancel();  // the peer went away mid-response
      co_return;
    }
    if (!std::get<0>(rr) || !keep_alive) co_return;
  }
}

asio::awaitable<bool> Connection::read_head(Parser& parser) {
  idle_ = buffer_.size() == 0;
  timer_.expires_after(limits_.idle_timeout);
  auto r =
      co_await (http::async_read_header(socket_, buffer_, parser, use_tuple) ||
                timer_.async_wait(use_tuple));
  idle_ = false;
  if (r.index() != 0) co_return false;  // idle timeout
  auto [ec, n] = std::get<0>(r);
  if (ec == http::error::header_limit) {
    co_await write_simple(431, empty_headers(true));
    co_return false;
  }
  if (ec == http::error::body_limit) {  // the Content-Length says so
    co_await write_simple(413, empty_headers(true));
    co_return false;
  }
  if (ec) {
    if (ec != http::error::end_of_stream && ec != asio::error::eof &&
        ec != asio::error::operation_aborted &&
        ec != asio::error::connection_reset)
      co_await write_simple(400, empty_headers(true));
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::preflight(const grpc::Metadata& metadata) {
  auto a = grpc_web::answer_preflight(
      metadata.get("origin"), metadata.get("access-control-request-method"),
      metadata.get("access-control-request-headers"));
  a.headers.emplace_back("content-length", "0");
  co_return co_await write_simple(a.status, a.headers);
}

std::optional<int> Connection::refusal(http::verb method,
                                       const grpc::Metadata& metadata) {
  if (method != http::verb::post) return 405;
  auto ct = metadata.get("content-type");
  if (!ct || !grpc_web::classify_content_type(*ct)) return 415;
  return std::nullopt;
}

// A refused request's body is left unread, so the connection closes after
// the answer.
asio::awaitable<bool> Connection::refuse(int status, bool has_body) {
  HeaderList h = empty_headers(has_body);
  if (status == 405) h.emplace_back("allow", "POST, OPTIONS");
  co_return co_await write_simple(status, h);
}

asio::awaitable<bool> Connection::pump_body(Parser& parser, grpc::Call& call) {
  // Freed when the body is in: a response may stream for hours, and its
  // connection keeps no read buffer.
  std::vector<char> body;
  auto& req = parser.get();
  while (!parser.is_done() && !call.settled()) {
    body.resize(16 * 1024);
    req.body().data = body.data();
    req.body().size = body.size();
    timer_.expires_after(limits_.idle_timeout);
    auto rr = co_await (http::async_read(socket_, buffer_, parser, use_tuple) ||
                        timer_.async_wait(use_tuple));
    if (rr.index() != 0) {
      call.cancel();
      co_return false;
    }
    auto [bec, bn] = std::get<0>(rr);
    if (bec == http::error::need_buffer) bec = {};
    if (bec) {
      call.cancel();
      if (bec == http::error::body_limit)
        co_await write_simple(413, empty_headers(true));
      co_return false;
    }
    call.on_body({body.data(), body.size() - req.body().size});
  }
  co_return true;
}

asio::awaitable<void> Connection::watch_peer() {
  for (;;) {
    if (buffer_.size() >= max_read_ahead) {
      asio::steady_timer forever(socket_.get_executor(),
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    auto [ec, n] = co_await socket_.async_read_some(
        buffer_.prepare(
            std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size())),
        use_tuple);
    if (ec) co_return;
    buffer_.commit(n);
  }
}

asio::awaitable<bool> Connection::respond(std::shared_ptr<grpc::Call> call) {
  std::optional<grpc::ResponseHead> head;
  while (!(head = call->head())) co_await wake_.async_wait(use_tuple);
  if (head->trailers_only) {
    head->headers.emplace_back("content-length", "0");
    co_return co_await write_simple(200, head->headers);
  }

  // Read straight into `body`: a streamed message is a few hundred bytes,
  // and a buffer per connection would cost more memory than the rest of it.
  std::string body;
  auto drain = [&] {
    constexpr std::size_t step = 1024;
    for (;;) {
      auto old = body.size();
      body.resize(old + step);
      auto r = call->read_body(body.data() + old, step);
      body.resize(old + r.size);
      if (r.done) return true;
      if (r.size == 0) return false;
    }
  };
  if (drain()) {  // a unary answer is complete at once
    head->headers.emplace_back("content-length", std::to_string(body.size()));
    std::string out = head_text(200, head->headers) + "\r\n" + body;
    co_return co_await write(out);
  }
  // Streaming: chunked; what the call has taken by now goes out in one
  // write.
  head->headers.emplace_back("transfer-encoding", "chunked");
  std::string out = head_text(200, head->headers) + "\r\n";
  for (;;) {
    append_chunk(out, body);
    body.clear();
    if (!out.empty() && !(co_await write(out))) co_return false;
    out.clear();
    bool done = drain();
    if (done) {
      append_chunk(out, body);
      out += "0\r\n\r\n";
      co_return co_await write(out);
    }
    if (body.empty()) {
      hold_us_.store(call->may_hold().count(), std::memory_order_relaxed);
      co_await wake_.async_wait(use_tuple);
    }
  }
}

// A viewer's results are due on screen only at their playout time: with
// a delay, new messages wait for the next tick of their ticker, and what
// came meanwhile goes out in one write. Messages that wait in the outbox
// ask for no further wake, so a batch costs one wake and one write.
void Connection::outbox_ready() {
  std::weak_ptr<Connection> weak = weak_from_this();
  auto wake = [weak] {
    if (auto self = weak.lock())
      asio::post(self->socket_.get_executor(),
                 [self] { self->wake_.cancel_one(); });
  };
  const std::chrono::microseconds hold(hold_us_.load(std::memory_order_relaxed));
  if (hold.count() > 0)
    WriteTicker::of(hold).add(std::move(wake));
  else
    wake();
}

asio::awaitable<bool> Connection::write_simple(int status,
                                               const HeaderList& headers) {
  co_return co_await write(head_text(status, headers) + "\r\n");
}

// Most writes fit into the socket's buffer: written at once, they take no
// trip through the reactor and the scheduler. The rest waits for room.
asio::awaitable<bool> Connection::write(const std::string& bytes) {
  error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(bytes), ec);
  if (!ec && n == bytes.size()) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
    co_return false;
  auto [wec, m] = co_await asio::async_write(
      socket_, asio::buffer(bytes.data() + n, bytes.size() - n), use_tuple);
  co_return !wec;
}

}  // namespace zarbo::net::http1
