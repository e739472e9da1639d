#include "net/grpc/call.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "net/grpc_web/cors.hpp"
#include "net/grpc_web/web.hpp"

namespace zarbo::net::grpc {

namespace {
// close() alone completes waiting receivers only; a producer blocked in a
// send would wait forever. cancel() must come first: it tells waiting
// senders from receivers by a state that close() overwrites.
void shut(ResponseChannel& ch) {
  ch.cancel();
  ch.close();
  ch.outbox.close();
}

using Phase = Call::Phase;

constexpr bool may_move(Phase from, Phase to) {
  switch (to) {
    case Phase::READING:
      return false;
    case Phase::RUNNING:
      return from == Phase::READING;
    case Phase::SETTLED:
      return from == Phase::READING || from == Phase::RUNNING;
    case Phase::STREAMING:
      return from == Phase::SETTLED;
    case Phase::FINISHED:
      return from == Phase::SETTLED || from == Phase::STREAMING;
    case Phase::CANCELLED:
      return from != Phase::CANCELLED;
  }
  return false;
}
}  // namespace

std::string_view to_string(Call::Phase phase) {
  switch (phase) {
    case Phase::READING:
      return "READING";
    case Phase::RUNNING:
      return "RUNNING";
    case Phase::SETTLED:
      return "SETTLED";
    case Phase::STREAMING:
      return "STREAMING";
    case Phase::FINISHED:
      return "FINISHED";
    case Phase::CANCELLED:
      return "CANCELLED";
  }
  return "?";
}

CallHead make_call_head(std::string path, Metadata metadata) {
  CallHead h;
  h.path = std::move(path);
  if (auto ct = metadata.get("content-type")) {
    if (auto enc = grpc_web::classify_content_type(*ct)) {
      h.request_wire =
          *enc == grpc_web::Encoding::TEXT ? Wire::WEB_TEXT : Wire::WEB_BINARY;
      auto accept = metadata.get("accept");
      h.response_wire = accept && grpc_web::accepts_text(*accept)
                            ? Wire::WEB_TEXT
                            : Wire::WEB_BINARY;
    }
  }
  if (auto o = metadata.get("origin")) h.origin = std::string(*o);
  if (auto t = metadata.get("grpc-timeout")) h.timeout = parse_timeout(*t);
  h.metadata = std::move(metadata);
  return h;
}

std::shared_ptr<Call> Call::create(asio::any_io_executor strand,
                                   std::shared_ptr<const Router> router,
                                   CallHead head, Notify notify,
                                   Notify outbox_wake) {
  return std::shared_ptr<Call>(new Call(std::move(strand), std::move(router),
                                        std::move(head), std::move(notify),
                                        std::move(outbox_wake)));
}

Call::Call(asio::any_io_executor strand, std::shared_ptr<const Router> router,
           CallHead head, Notify notify, Notify outbox_wake)
    : strand_(std::move(strand)),
      router_(std::move(router)),
      head_(std::move(head)),
      notify_(std::move(notify)),
      outbox_wake_(std::move(outbox_wake)) {
  method_ = router_->find(head_.path);
  // Unknown path: grpc-status 12 alone, no message, no method runs.
  if (!method_)
    settle(Status{StatusCode::UNIMPLEMENTED, {}});
  else if (method_->guard)
    if (auto refused = method_->guard(head_.metadata))
      settle(std::move(*refused));
  bidi_ = method_ && method_->kind == MethodKind::BIDI_STREAMING;
  if (head_.request_wire == Wire::WEB_TEXT) base64_.emplace();
}

void Call::move_to(Phase next) {
  if (!may_move(phase_, next)) [[unlikely]] {
    // Carrying on would write a response that contradicts what the call
    // already handed over.
    log_err("{}: a call cannot move from {} to {}", head_.path,
            to_string(phase_), to_string(next));
    std::abort();
  }
  phase_ = next;
}

// Ends the call with `status` unless its outcome is known already.
void Call::settle(Status status) {
  if (answered() || phase_ == Phase::CANCELLED) return;
  move_to(Phase::SETTLED);
  final_ = std::move(status);
}

void Call::stop_handler() {
  if (handler_running_) cancel_.emit(asio::cancellation_type::terminal);
}

bool Call::taking_requests() const {
  if (phase_ == Phase::CANCELLED) return false;
  // A bidirectional call takes requests while its response streams.
  return !answered() || (bidi_ && !final_);
}

void Call::refuse(Status status) {
  if (phase_ != Phase::READING) return;
  settle(std::move(status));
  reader_ = MessageReader();
}

void Call::on_body(std::string_view bytes) {
  if (!taking_requests() || body_ended_) return;
  if (base64_) {
    decoded_.clear();
    if (!base64_->feed(bytes, decoded_)) {
      end_early(Status::internal("malformed base64 request"));
      return;
    }
    bytes = decoded_;
  }
  if (bidi_) {
    feed_requests(bytes);
    return;
  }
  if (auto s = reader_.feed(bytes)) settle(std::move(*s));
}

void Call::on_body_end() {
  if (body_ended_) return;
  body_ended_ = true;
  if (!taking_requests()) return;
  if (base64_) {
    decoded_.clear();
    if (!base64_->finish(decoded_)) {
      end_early(Status::internal("malformed base64 request"));
      return;
    }
    if (bidi_) {
      feed_requests(decoded_);
    } else if (auto s = reader_.feed(decoded_)) {
      settle(std::move(*s));
      return;
    }
  }
  if (bidi_) {
    start_bidi();
    if (taking_requests() &&
        !requests_->try_send(boost::system::error_code{}, std::nullopt))
      end_early(Status::resource_exhausted("too many requests waiting"));
    return;
  }
  auto request = reader_.finish();
  if (!request) {
    settle(std::move(request.error()));
    return;
  }
  start(RawCall{head_.path, std::move(head_.metadata), std::move(*request),
                nullptr});
}

void Call::start_bidi() {
  if (requests_) return;
  requests_ =
      std::make_shared<RequestChannel>(strand_, request_channel_capacity);
  start(RawCall{head_.path, std::move(head_.metadata), {}, requests_});
}

void Call::feed_requests(std::string_view bytes) {
  start_bidi();
  bool full = false;
  auto s = splitter_.feed(bytes, [&](std::string message) {
    if (full ||
        !requests_->try_send(boost::system::error_code{}, std::move(message)))
      full = true;
  });
  if (!s && full) s = Status::resource_exhausted("too many requests waiting");
  if (s) end_early(std::move(*s));
}

void Call::end_early(Status status) {
  if (!answered()) {
    settle(std::move(status));
    stop_handler();
  } else if (!final_) {
    final_ = std::move(status);
    close_channel();
  }
  if (requests_) shut_requests();
}

void Call::shut_requests() {
  requests_->cancel();
  requests_->close();
}

void Call::start(RawCall raw) {
  move_to(Phase::RUNNING);
  handler_running_ = true;
  if (head_.timeout) {
    deadline_ = std::make_unique<asio::steady_timer>(strand_, *head_.timeout);
    deadline_->async_wait(
        [self = shared_from_this()](boost::system::error_code ec) {
          if (ec || self->phase_ != Phase::RUNNING) return;
          self->settle(Status::deadline_exceeded("Deadline Exceeded"));
          self->stop_handler();
          self->notify_();
        });
  }
  // The handler starts on the strand the transport calls from and hands its
  // outcome over from inside the coroutine, so one that finishes at once is
  // answered in the same pass, without a trip through the scheduler (often
  // a wake-up of another worker, which costs more than a cheap call).
  starting_ = true;
  asio::co_spawn(
      strand_, run_handler(shared_from_this(), std::move(raw)),
      // The spawned coroutine uses cancel_'s slot until it has completed:
      // its completion handler keeps this call alive that long.
      asio::bind_cancellation_slot(
          cancel_.slot(), [self = shared_from_this()](std::exception_ptr) {}));
  starting_ = false;
}

asio::awaitable<void> Call::run_handler(std::shared_ptr<Call> self,
                                        RawCall raw) {
  std::exception_ptr e;
  Outcome outcome;
  try {
    outcome = co_await self->method_->handler(std::move(raw));
  } catch (...) {
    e = std::current_exception();
  }
  self->on_outcome(e, std::move(outcome));
  // co_spawn posts once more before it completes when the coroutine never
  // suspended, and that post wakes another worker. A dispatch onto the
  // strand we are on finishes at once but counts as a suspension.
  try {
    co_await asio::dispatch(asio::use_awaitable);
  } catch (...) {
    // Cancelled: there is nothing left to do anyway.
  }
}

void Call::on_outcome(std::exception_ptr e, Outcome outcome) {
  handler_running_ = false;
  if (deadline_) deadline_->cancel();
  if (phase_ != Phase::RUNNING) {
    // Too late (deadline or cancel): a stream nobody will read is closed
    // so its producer stops.
    if (auto* ch = std::get_if<std::shared_ptr<ResponseChannel>>(&outcome))
      if (*ch) shut(**ch);
    return;
  }
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log_err("{} handler failed: {}", head_.path, x.what());
    } catch (...) {
      log_err("{} handler failed", head_.path);
    }
    settle(Status::internal("handler failed"));
  } else if (auto* bytes = std::get_if<std::string>(&outcome)) {
    move_to(Phase::SETTLED);
    next_message_ = std::move(*bytes);
    final_ = Status::ok();
  } else if (auto* st = std::get_if<Status>(&outcome)) {
    settle(std::move(*st));
  } else {
    move_to(Phase::SETTLED);
    channel_ = std::move(std::get<std::shared_ptr<ResponseChannel>>(outcome));
    if (!channel_) {
      final_ = Status::ok();
    } else if (outbox_wake_) {
      channel_->outbox.set_wake(std::move(outbox_wake_));
    } else {
      std::weak_ptr<Call> weak = weak_from_this();
      channel_->outbox.set_wake([weak, strand = strand_] {
        asio::post(strand, [weak] {
          if (auto self = weak.lock(); self && self->phase_ != Phase::CANCELLED)
            self->notify_();
        });
      });
    }
  }
  // Finished inside on_body_end(): the transport asks head() next anyway.
  if (!starting_) notify_();
}

void Call::cancel() {
  if (phase_ == Phase::CANCELLED) return;
  move_to(Phase::CANCELLED);
  stop_handler();
  if (deadline_) deadline_->cancel();
  close_channel();
  if (requests_) shut_requests();
}

void Call::abort(Status status) {
  if (phase_ == Phase::CANCELLED || phase_ == Phase::FINISHED) return;
  if (!answered()) {
    settle(std::move(status));
    stop_handler();
    if (deadline_) deadline_->cancel();
    return;
  }
  if (final_) return;  // the call's own ending is already on its way
  next_message_.reset();
  final_ = std::move(status);
  close_channel();
}

void Call::close_channel() {
  if (channel_) shut(*channel_);
}

void Call::take(boost::system::error_code ec, StreamItem item) {
  if (final_) return;  // aborted while the receive was pending
  if (ec) {
    // The producer closed the channel: the call ends with OK.
    final_ = Status::ok();
  } else if (auto* m = std::get_if<std::string>(&item)) {
    // An outbox message may have been taken while this receive was out.
    (next_message_ ? held_ : next_message_) = std::move(*m);
  } else {
    final_ = std::move(std::get<Status>(item));
  }
  // After the final status nothing more is read: later sends must fail.
  if (final_) close_channel();
}

// True when the next message or the final status is at hand; otherwise a
// receive is pending and notify_ follows its completion.
bool Call::pull() {
  if (next_message_) return true;
  if (held_) {
    next_message_ = std::move(held_);
    held_.reset();
    return true;
  }
  if (final_) return true;
  if (!channel_ || phase_ == Phase::CANCELLED) return false;
  if (auto m = channel_->outbox.take()) {
    next_message_ = std::move(*m);
    return true;
  }
  if (receiving_) return false;
  if (!channel_->is_open()) {
    final_ = Status::ok();
    return true;
  }
  bool got = channel_->try_receive(
      [this](boost::system::error_code ec, StreamItem item) {
        take(ec, std::move(item));
      });
  if (got) return true;
  receiving_ = true;
  channel_->async_receive(asio::bind_executor(
      strand_, [self = shared_from_this()](boost::system::error_code ec,
                                           StreamItem item) {
        self->receiving_ = false;
        if (self->phase_ == Phase::CANCELLED) return;
        self->take(ec, std::move(item));
        self->notify_();
      }));
  return false;
}

void Call::append_status_headers(HeaderList& h) const {
  h.emplace_back("grpc-status", std::to_string(static_cast<int>(final_->code)));
  if (!final_->message.empty())
    h.emplace_back("grpc-message", percent_encode(final_->message));
}

std::optional<ResponseHead> Call::head() {
  if (phase_ != Phase::SETTLED || !pull()) return std::nullopt;
  ResponseHead r;
  r.headers.reserve(4);
  switch (head_.response_wire) {
    case Wire::GRPC:
      r.headers.emplace_back("content-type", "application/grpc");
      break;
    case Wire::WEB_BINARY:
      r.headers.emplace_back("content-type",
                             std::string(grpc_web::response_content_type(
                                 grpc_web::Encoding::BINARY)));
      break;
    case Wire::WEB_TEXT:
      r.headers.emplace_back("content-type",
                             std::string(grpc_web::response_content_type(
                                 grpc_web::Encoding::TEXT)));
      break;
  }
  if (head_.origin) grpc_web::append_cors_headers(r.headers, *head_.origin);
  r.trailers_only = !next_message_;
  if (r.trailers_only) {
    append_status_headers(r.headers);
    move_to(Phase::FINISHED);
    close_channel();
  } else {
    move_to(Phase::STREAMING);
  }
  return r;
}

void Call::frame_into_buffer(std::string_view message) {
  if (head_.response_wire == Wire::WEB_TEXT) {
    scratch_.clear();
    append_frame(scratch_, message);
    grpc_web::base64_append(out_, scratch_);
  } else {
    append_frame(out_, message);
  }
}

Call::BodyRead Call::read_body(char* dst, std::size_t cap) {
  std::size_t n = 0;
  for (;;) {
    if (out_offset_ < out_.size()) {
      std::size_t take = std::min(cap - n, out_.size() - out_offset_);
      std::memcpy(dst + n, out_.data() + out_offset_, take);
      n += take;
      out_offset_ += take;
      if (out_offset_ < out_.size()) return {n, false};
      continue;
    }
    out_.clear();
    out_offset_ = 0;
    if (phase_ == Phase::FINISHED) return {n, true};
    if (n == cap || phase_ != Phase::STREAMING) return {n, false};
    if (!pull()) return {n, false};
    if (next_message_) {
      frame_into_buffer(*next_message_);
      next_message_.reset();
      continue;
    }
    if (head_.response_wire != Wire::GRPC) {
      HeaderList trailers;
      append_status_headers(trailers);
      if (head_.response_wire == Wire::WEB_TEXT) {
        scratch_.clear();
        grpc_web::append_trailer_frame(scratch_, trailers);
        grpc_web::base64_append(out_, scratch_);
      } else {
        grpc_web::append_trailer_frame(out_, trailers);
      }
    }
    move_to(Phase::FINISHED);
  }
}

HeaderList Call::trailers() const {
  HeaderList h;
  if (head_.response_wire == Wire::GRPC && final_) append_status_headers(h);
  return h;
}

std::chrono::microseconds Call::may_hold() const {
  if (!channel_ || !channel_->playout) return {};
  // Held messages wait in the outbox, which takes 8: four analyzers' worth
  // of results for 33 ms, with room for a late tick. Longer, a long delay
  // would make results lag.
  constexpr std::int64_t longest_us = 33000;
  return std::chrono::microseconds(std::min<std::int64_t>(
      std::int64_t{channel_->playout->load(std::memory_order_relaxed)} * 1000 /
          3,
      longest_us));
}

}  // namespace zarbo::net::grpc
