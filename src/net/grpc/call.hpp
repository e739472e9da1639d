#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/base/header_list.hpp"
#include "net/grpc/framing.hpp"
#include "net/grpc/handler.hpp"
#include "net/grpc/router.hpp"
#include "net/grpc_web/base64.hpp"

namespace zarbo::net::grpc {

/// How a request or response body carries its frames.
enum class Wire { GRPC, WEB_BINARY, WEB_TEXT };

/// What a transport learned from the head of a request.
struct CallHead {
  std::string path;
  Metadata metadata;  // every header except pseudo-headers; the handler's
                      // once it starts
  Wire request_wire = Wire::GRPC;
  Wire response_wire = Wire::GRPC;
  std::optional<std::string> origin;
  std::optional<std::chrono::nanoseconds> timeout;
};

/// Builds a CallHead from request headers (lower-case names, pseudo
/// headers excluded); gRPC-Web when the content type says so.
CallHead make_call_head(std::string path, Metadata metadata);

/// The response head: HTTP status 200 with these headers.
struct ResponseHead {
  HeaderList headers;
  bool trailers_only;  // the head carries the status; there is no body
};

/// One call between the wire and a method, the same for gRPC over HTTP/2
/// and gRPC-Web over either HTTP version: it reads the request body,
/// runs the handler with its deadline, and produces the response head,
/// body bytes (frames, the gRPC-Web trailer frame, base64 for the text
/// form) and trailers that the transport writes as they come.
///
/// Back-pressure: a streamed message is taken from the response channel
/// only when the transport asks for body bytes and everything taken before
/// has been handed over, so a producer's send completes only once the
/// transport took the previous message.
///
/// Thread safety: every member runs on the connection's strand, which also
/// runs the handler.
class Call : public std::enable_shared_from_this<Call> {
 public:
  using Notify = std::function<void()>;

  /// Where a call is; every change goes through a move that is listed here
  /// (anything else is a programming error and ends the process):
  ///   READING   -> RUNNING    the handler starts: at the end of the body,
  ///                           or at the first bytes of a bidirectional call
  ///   READING   -> SETTLED    answered without a handler: unknown path,
  ///                           guard, bad or missing request, refuse()
  ///   RUNNING   -> SETTLED    the handler's outcome, the deadline, a bad
  ///                           request stream, abort()
  ///   SETTLED   -> STREAMING  head() gave a head with a body to follow
  ///   SETTLED   -> FINISHED   head() gave a trailers-only head
  ///   STREAMING -> FINISHED   read_body() handed over the last byte
  ///   any phase -> CANCELLED  cancel(): the client went away (once)
  /// A bidirectional call still takes requests in SETTLED and STREAMING
  /// until its final status is known.
  enum class Phase {
    READING,
    RUNNING,
    SETTLED,
    STREAMING,
    FINISHED,
    CANCELLED
  };

  /// `notify` is called on `strand` (never from inside a member of this
  /// object) whenever head() or read_body() may give something new after
  /// having given nothing. `outbox_wake`, when given, is called from any
  /// thread instead when messages wait in the response's Outbox, so a
  /// transport can gather the wakes of its streams; by default it posts
  /// `notify` to the strand.
  static std::shared_ptr<Call> create(asio::any_io_executor strand,
                                      std::shared_ptr<const Router> router,
                                      CallHead head, Notify notify,
                                      Notify outbox_wake = {});

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  /// More request body bytes.
  void on_body(std::string_view bytes);
  /// The request body is complete: the handler starts. A handler that
  /// finishes without waiting has its outcome in place when this returns
  /// (without a notify), so the transport asks head() right after.
  void on_body_end();
  /// True once the outcome is known without the rest of the body, so the
  /// transport may stop reading it.
  bool settled() const { return !taking_requests(); }
  /// Request body bytes the call keeps while it waits for the rest of its
  /// message; none once the handler has the request or the outcome is known.
  std::size_t held_bytes() const {
    return phase_ == Phase::READING ? reader_.held() : 0;
  }
  /// Fails the call before its handler starts, dropping the body kept so
  /// far: the transport cannot keep more of it.
  void refuse(Status status);

  /// The client went away or reset the stream: the handler is cancelled and
  /// the response channel closed, so pending and later sends fail at once.
  void cancel();

  /// The server ends the call with `status` while it is still open: a
  /// running handler is cancelled and the response channel closed; the
  /// transport then writes the status as if the call had ended so (after
  /// any message it already took). No effect once the body is complete.
  /// The transport asks head() or read_body() again afterwards.
  void abort(Status status);
  /// True once every response byte has been handed to the transport (and
  /// the call was not cancelled since).
  bool finished() const { return phase_ == Phase::FINISHED; }

  /// Where the call is now.
  Phase phase() const { return phase_; }

  /// The response head once it is known, nullopt before. Given once.
  std::optional<ResponseHead> head();

  struct BodyRead {
    std::size_t size;  // bytes written to the destination
    bool done;         // the body is complete
  };
  /// Copies up to `cap` bytes of response body to `dst`.
  BodyRead read_body(char* dst, std::size_t cap);

  /// Trailers of a gRPC response, once read_body() reported done (gRPC-Web
  /// carries them in the body and has none).
  HeaderList trailers() const;

  Wire response_wire() const { return head_.response_wire; }

  /// How long the transport may hold this call's messages to write them
  /// together: a third of a viewer stream's playout delay, at most 33 ms;
  /// zero for every other call.
  std::chrono::microseconds may_hold() const;

 private:
  Call(asio::any_io_executor strand, std::shared_ptr<const Router> router,
       CallHead head, Notify notify, Notify outbox_wake);

  void move_to(Phase next);
  bool answered() const { return phase_ > Phase::RUNNING; }
  void settle(Status status);
  void stop_handler();
  bool taking_requests() const;
  void start(RawCall raw);
  void start_bidi();
  void feed_requests(std::string_view bytes);
  void end_early(Status status);
  void shut_requests();
  static asio::awaitable<void> run_handler(std::shared_ptr<Call> self,
                                           RawCall raw);
  void on_outcome(std::exception_ptr e, Outcome outcome);
  bool pull();
  void take(boost::system::error_code ec, StreamItem item);
  void close_channel();
  void append_status_headers(HeaderList& h) const;
  void frame_into_buffer(std::string_view message);

  asio::any_io_executor strand_;
  std::shared_ptr<const Router> router_;
  CallHead head_;
  Notify notify_;
  Notify outbox_wake_;
  const Method* method_ = nullptr;

  MessageReader reader_;
  bool bidi_ = false;
  MessageSplitter splitter_;
  std::shared_ptr<RequestChannel> requests_;  // bidirectional calls
  std::optional<grpc_web::Base64Decoder> base64_;
  std::string decoded_;

  Phase phase_ = Phase::READING;
  bool body_ended_ = false;  // the request body is complete
  // The handler's coroutine has not handed over its outcome yet; cancel_
  // may reach it only that long. It goes on running after the call left
  // RUNNING by the deadline or abort() until it sees the cancellation.
  bool handler_running_ = false;
  bool starting_ = false;  // inside on_body_end's start of the handler
  asio::cancellation_signal cancel_;
  std::unique_ptr<asio::steady_timer> deadline_;

  // The response as it is handed over: the next message, one more that a
  // receive brought while the next was taken from the outbox, and the final
  // status once known.
  std::optional<std::string> next_message_;
  std::optional<std::string> held_;
  std::optional<Status> final_;
  std::shared_ptr<ResponseChannel> channel_;
  bool receiving_ = false;  // a receive on channel_ is out

  std::string out_;  // encoded body bytes not yet handed over
  std::size_t out_offset_ = 0;
  std::string scratch_;
};

/// The name of `phase` in upper case, for log lines.
std::string_view to_string(Call::Phase phase);

}  // namespace zarbo::net::grpc
