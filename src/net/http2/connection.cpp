#include "net/http2/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "net/grpc_web/cors.hpp"

namespace zarbo::net::http2 {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Frames gathered into one socket write at most.
constexpr std::size_t max_write_batch = 256 * 1024;

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> make_nva(const char* status, const HeaderList& h) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(h.size() + 1);
  if (status) nva.push_back(make_nv(":status", status));
  for (const auto& [k, v] : h) nva.push_back(make_nv(k, v));
  return nva;
}

}  // namespace

struct Connection::Stream {
  std::int32_t id;
  std::string method;
  std::string path;
  grpc::Metadata metadata;
  std::size_t header_bytes = 0;
  std::shared_ptr<grpc::Call> call;
  std::size_t charged = 0;  // body bytes taken from the budget
  bool responded = false;
};

Connection::Connection(asio::ip::tcp::socket socket,
                       std::shared_ptr<const grpc::Router> router,
                       runtime::WatchReceiver<StopLevel> stop, Limits limits)
    : socket_(std::move(socket)),
      router_(std::move(router)),
      stop_(std::move(stop)),
      limits_(limits),
      wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs,
                                                          on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  // Request bodies are acknowledged as their calls take them (see
  // on_data_chunk), so what a peer may send is bounded by what we keep.
  nghttp2_option* options;
  nghttp2_option_new(&options);
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_session_server_new2(&session_, cbs, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  // Synchronous writes (write_now) must report would_block, not wait.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

Connection::~Connection() { nghttp2_session_del(session_); }

asio::awaitable<void> Connection::run(std::string initial) {
  co_await ((reader(std::move(initial)) && writer()) || watch_stop() ||
            watch_idle());
  finish();
}

void Connection::finish() {
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
  // The connection is gone: every call still open is cancelled, which
  // fails its pending and later sends.
  for (auto& [id, s] : streams_)
    if (s->call) s->call->cancel();
  streams_.clear();
  budget_.give_back(budget_.held());
}

asio::awaitable<void> Connection::reader(std::string initial) {
  if (!receive(initial.data(), initial.size())) {
    signal_write();
    co_return;
  }
  while (!closed_ && nghttp2_session_want_read(session_)) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(read_buffer_), use_tuple);
    if (ec) break;
    if (!receive(read_buffer_.data(), n)) break;
  }
  closed_ = true;
  signal_write();
}

bool Connection::receive(const char* data, std::size_t n) {
  in_session_ = true;
  auto rv = nghttp2_session_mem_recv(session_,
                                     reinterpret_cast<const uint8_t*>(data), n);
  in_session_ = false;
  // Answers of calls that finished at once, SETTINGS and PING acks.
  write_soon();
  if (rv < 0) {
    // Bad preface or a frame the session cannot take: nghttp2 queued a
    // GOAWAY where it could; the writer flushes it, then the session ends.
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC)
      log_err("http2: {}", nghttp2_strerror(static_cast<int>(rv)));
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

void Connection::signal_write() {
  if (write_signaled_) return;
  write_signaled_ = true;
  wake_.cancel_one();
}

void Connection::write_at_once() {
  if (write_signaled_) return;
  if (!in_session_ && !writing_ && !closed_ && write_now()) return;
  signal_write();
}

// Writes what is due once the handlers that are ready now have run (reads
// of other connections), so that a burst of requests is answered in a
// burst. The write is deferred as a continuation of the running handler:
// it goes to the end of the scheduler's queue without waking another
// worker, which on a small machine costs more than a cheap call.
void Connection::write_soon() {
  if (write_signaled_ || flush_queued_) return;
  flush_queued_ = true;
  auto& io = static_cast<asio::io_context&>(
      asio::query(socket_.get_executor(), asio::execution::context));
  asio::defer(io.get_executor(), [self = shared_from_this()] {
    asio::dispatch(self->socket_.get_executor(), [self] {
      self->flush_queued_ = false;
      if (self->write_signaled_ || self->closed_) return;
      if (!self->writing_ && self->write_now()) return;
      self->signal_write();
    });
  });
}

void Connection::fill_write_buffer() {
  in_session_ = true;
  for (;;) {
    const uint8_t* data;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      if (n < 0) closed_ = true;
      break;
    }
    write_buffer_.append(reinterpret_cast<const char*>(data), n);
    if (write_buffer_.size() >= max_write_batch) break;
  }
  in_session_ = false;
}

// While the writer sleeps, what is due goes out at once: waking the writer
// and completing an asynchronous write would each take a trip through the
// scheduler, often a wake-up of another worker thread. True when
// everything was written and the session goes on; otherwise the writer
// takes over what is left.
bool Connection::write_now() {
  for (;;) {
    fill_write_buffer();
    if (closed_) return false;
    if (write_buffer_.empty()) break;
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(write_buffer_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      return false;  // the writer's write fails the same way and ends
    if (n < write_buffer_.size()) {
      write_buffer_.erase(0, n);
      return false;
    }
    write_buffer_.clear();
  }
  return nghttp2_session_want_read(session_) ||
         nghttp2_session_want_write(session_);
}

asio::awaitable<void> Connection::writer() {
  for (;;) {
    write_signaled_ = false;
    if (write_buffer_.empty()) fill_write_buffer();
    if (!write_buffer_.empty()) {
      writing_ = true;
      auto [ec, n] = co_await asio::async_write(
          socket_, asio::buffer(write_buffer_), use_tuple);
      writing_ = false;
      write_buffer_.clear();
      if (ec) break;
      continue;
    }
    if (closed_ || (!nghttp2_session_want_read(session_) &&
                    !nghttp2_session_want_write(session_)))
      break;
    if (write_signaled_) continue;
    co_await wake_.async_wait(use_tuple);
  }
  // Session over or socket broken: closing the socket ends the reader.
  closed_ = true;
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> Connection::watch_stop() {
  while (stop_.borrow() == StopLevel::RUNNING)
    if (!co_await stop_.changed()) break;
  // No new streams from here on; open ones run until their clients end
  // them, then want_read turns false and the connection closes.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  signal_write();
  while (stop_.borrow() != StopLevel::ABORTING)
    if (!co_await stop_.changed()) break;
  if (stop_.borrow() == StopLevel::ABORTING) {
    abort_calls();
    // Long enough to write the statuses to a peer that reads; a peer that
    // does not must not hold the stop up.
    asio::steady_timer linger(socket_.get_executor(), std::chrono::seconds(1));
    co_await linger.async_wait(use_tuple);
    co_return;
  }
  asio::steady_timer forever(socket_.get_executor(),
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

void Connection::abort_calls() {
  if (closed_) return;
  for (auto& [id, s] : streams_) {
    if (!s->call || s->call->finished()) continue;
    s->call->abort(stopping_status());
    if (!s->responded)
      respond(*s);
    else
      nghttp2_session_resume_data(session_, id);
  }
  signal_write();
}

// Ends a connection that never completes its preface, or that has had no
// open stream for the idle timeout: peers that hold sockets and do nothing
// would otherwise keep them forever. The session is ended with GOAWAY; the
// writer flushes it and closes the socket.
asio::awaitable<void> Connection::watch_idle() {
  using Clock = asio::steady_timer::clock_type;
  const auto started = Clock::now();
  asio::steady_timer timer(socket_.get_executor());
  for (;;) {
    auto now = Clock::now();
    Clock::time_point due;
    if (!preface_done_) {
      due = started + limits_.preface_timeout;
    } else if (streams_.empty()) {
      due = idle_since_ + limits_.idle_timeout;
    } else {
      due = now + limits_.idle_timeout;  // look again later
    }
    if (due <= now) break;
    timer.expires_at(due);
    co_await timer.async_wait(use_tuple);
  }
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  signal_write();
  timer.expires_at(Clock::time_point::max());
  co_await timer.async_wait(use_tuple);
}

int Connection::on_begin_headers(nghttp2_session* session,
                                 const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto* self = static_cast<Connection*>(user);
  auto s = std::make_unique<Stream>();
  s->id = frame->hd.stream_id;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  self->streams_[s->id] = std::move(s);
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                          const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t,
                          void*) {
  if (frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;  // trailers of a request carry nothing we read
  auto* s = static_cast<Stream*>(
      nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s) return 0;
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > max_header_list)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path")
    s->path = v;
  else if (n == ":method")
    s->method = v;
  else if (!n.empty() && n[0] != ':')
    s->metadata.add(std::string(n), std::string(v));
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* session,
                              const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      self->preface_done_ = true;  // the first frame a client must send
      return 0;
    case NGHTTP2_HEADERS: {
      auto* s = static_cast<Stream*>(
          nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
      if (!s) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self->on_request(*s, end);
      } else if (end && s->call) {  // request trailers end the body
        s->call->on_body_end();
        self->charge(*s);
        self->respond(*s);
      }
      return 0;
    }
    case NGHTTP2_DATA: {
      auto* s = static_cast<Stream*>(
          nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
      if (s && end && s->call) {
        s->call->on_body_end();
        self->charge(*s);
        self->respond(*s);
      }
      return 0;
    }
    default:
      return 0;
  }
}

int Connection::on_data_chunk(nghttp2_session* session, uint8_t,
                              int32_t stream_id, const uint8_t* data,
                              size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* s = static_cast<Stream*>(
      nghttp2_session_get_stream_user_data(session, stream_id));
  if (s && s->call) {
    s->call->on_body({reinterpret_cast<const char*>(data), len});
    self->charge(*s);
    self->respond(*s);
  }
  // The call kept these bytes within the budget, or dropped them: either
  // way the peer may send as much again.
  nghttp2_session_consume(session, stream_id, len);
  return 0;
}

// Brings the budget in line with what the stream's call keeps now. A call
// that would go over it is refused and its bytes given back.
void Connection::charge(Stream& s) {
  std::size_t held = s.call ? s.call->held_bytes() : 0;
  if (held > s.charged && !budget_.take(held - s.charged)) {
    s.call->refuse(Status::resource_exhausted(
        "request bodies held by the server exceed its budget"));
    held = s.call->held_bytes();
  }
  if (held < s.charged) budget_.give_back(s.charged - held);
  s.charged = held;
}

int Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t,
                                void* user) {
  auto* self = static_cast<Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  if (it->second->call) it->second->call->cancel();
  self->budget_.give_back(it->second->charged);
  self->streams_.erase(it);
  if (self->streams_.empty())
    self->idle_since_ = asio::steady_timer::clock_type::now();
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session,
                              const nghttp2_frame* frame, void*) {
  // The response is complete while the client still sends: tell it to stop
  // (the gRPC HTTP/2 protocol allows RST_STREAM with NO_ERROR here).
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) ==
          0)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_NO_ERROR);
  return 0;
}

void Connection::on_request(Stream& s, bool end_stream) {
  if (s.method == "OPTIONS") {
    auto a = grpc_web::answer_preflight(
        s.metadata.get("origin"),
        s.metadata.get("access-control-request-method"),
        s.metadata.get("access-control-request-headers"));
    respond_plain(s, std::to_string(a.status), a.headers);
    return;
  }
  std::weak_ptr<Connection> weak = weak_from_this();
  auto id = s.id;
  s.call = grpc::Call::create(
      socket_.get_executor(), router_,
      grpc::make_call_head(std::move(s.path), std::move(s.metadata)),
      [weak, id] {
        if (auto self = weak.lock()) self->on_call_ready(id);
      },
      [weak, id] {
        if (auto self = weak.lock()) self->outbox_ready(id);
      });
  if (end_stream) s.call->on_body_end();
  respond(s);
}

void Connection::respond_plain(Stream& s, const std::string& status,
                               const HeaderList& headers) {
  auto nva = make_nva(status.c_str(), headers);
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
  s.responded = true;
}

void Connection::respond(Stream& s) {
  if (s.responded || !s.call) return;
  auto head = s.call->head();
  if (!head) return;
  s.responded = true;
  auto nva = make_nva("200", head->headers);
  if (head->trailers_only) {
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &s;
  provider.read_callback = read_body;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
}

void Connection::on_call_ready(std::int32_t id) {
  if (in_session_) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), id] { self->on_call_ready(id); });
    return;
  }
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  if (!s.responded)
    respond(s);
  else
    nghttp2_session_resume_data(session_, id);
  // A lone stream has nothing to share a write with; with several, the
  // writer runs after the others that are ready now and takes them all.
  if (streams_.size() <= 1)
    write_at_once();
  else
    signal_write();
}

// Any thread. The first stream to become ready posts one round that
// takes every stream ready by then.
void Connection::outbox_ready(std::int32_t id) {
  bool post;
  {
    std::lock_guard lk(ready_mu_);
    ready_ids_.push_back(id);
    post = !ready_posted_;
    ready_posted_ = true;
  }
  if (post)
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->take_outbox_ready(); });
}

void Connection::take_outbox_ready() {
  {
    std::lock_guard lk(ready_mu_);
    ready_taken_.swap(ready_ids_);
    ready_posted_ = false;
  }
  if (!closed_) {
    for (auto id : ready_taken_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      if (!it->second->responded)
        respond(*it->second);
      else
        nghttp2_session_resume_data(session_, id);
    }
    write_at_once();
  }
  ready_taken_.clear();
}

ssize_t Connection::read_body(nghttp2_session* session, int32_t stream_id,
                              uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  auto r = s->call->read_body(reinterpret_cast<char*>(buf), length);
  if (r.done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (s->call->response_wire() == grpc::Wire::GRPC) {
      auto trailers = s->call->trailers();
      auto nva = make_nva(nullptr, trailers);
      if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) ==
          0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(r.size);
  }
  if (r.size == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(r.size);
}

}  // namespace zarbo::net::http2
