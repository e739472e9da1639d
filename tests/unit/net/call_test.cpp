/*
 * Runs grpc::Call through a table of scripted cases. Each Case names a route, request headers,
 * body chunks and a list of acts, each act paired with the phase the call must be in right after
 * it. A test router supplies the handlers, and a shared Probe records whether a handler or
 * producer saw the call stop. After the steps, the test parses what a transport would have read
 * (head, body frames, trailers) and compares messages, status code, grpc-message and the probe
 * with the case.
 */
#include "net/grpc/call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/grpc_web/base64.hpp"

// Drives grpc::Call the way a transport does (body chunks, body end, head,
// body reads, each from a handler on the call's executor) against handlers
// that answer at once, stream, fail, or wait until they are stopped.
namespace zarbo::net::grpc {

// Lets gtest print phases by name in failure messages.
void PrintTo(Call::Phase p, std::ostream* os) { *os << to_string(p); }

namespace {

using Phase = Call::Phase;
// Completion token that returns the error as the first tuple element instead of throwing, so
// coroutines can test ec after a cancelled wait or a send on a closed channel.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the handlers report back to the test.
struct Probe {
  bool stopped = false;  // a handler or producer saw the call go away
};

asio::awaitable<Outcome> wait_until_stopped(std::shared_ptr<Probe> probe) {
  // A timer set to the farthest time point never expires, so the wait completes only when it is
  // cancelled; the probe is set afterwards, which shows the call stopped the handler.
  asio::steady_timer t(co_await asio::this_coro::executor,
                       asio::steady_timer::time_point::max());
  co_await t.async_wait(use_tuple);
  probe->stopped = true;
  co_return Status::ok();
}

// Sends `items`, then "tick" until a send fails when `endless`.
asio::awaitable<void> produce(std::shared_ptr<ResponseChannel> out,
                              std::vector<StreamItem> items, bool endless,
                              std::shared_ptr<Probe> probe) {
  for (auto& item : items) {
    // A failed send means the call no longer takes responses, which the probe records before the
    // producer ends.
    auto [ec] = co_await out->async_send({}, std::move(item), use_tuple);
    if (ec) {
      probe->stopped = true;
      co_return;
    }
  }
  // With endless set, the producer keeps sending until a send fails, so only cancellation or abort
  // ends it.
  while (endless) {
    auto [ec] = co_await out->async_send({}, StreamItem("tick"), use_tuple);
    if (ec) probe->stopped = true;
    if (ec) co_return;
  }
}

asio::awaitable<Outcome> stream(std::vector<StreamItem> items, bool endless,
                                std::shared_ptr<Probe> probe) {
  auto ex = co_await asio::this_coro::executor;
  // Capacity 1 makes each send wait until the call has taken the previous item, so the producer
  // advances only as fast as the reads.
  auto out = std::make_shared<ResponseChannel>(ex, 1);
  // The producer runs detached on the same executor while the handler returns the channel at once;
  // the channel's items become the response stream.
  asio::co_spawn(ex, produce(out, std::move(items), endless, probe),
                 asio::detached);
  co_return out;
}

// Answers every request with itself; ends with OK after the last.
asio::awaitable<void> echo_each(std::shared_ptr<RequestChannel> in,
                                std::shared_ptr<ResponseChannel> out) {
  for (;;) {
    auto [ec, m] = co_await in->async_receive(use_tuple);
    // An error or an empty item ends the loop, which the bidi case reaches after the request body
    // ends.
    if (ec || !m) break;
    auto [sec] = co_await out->async_send({}, StreamItem(*m), use_tuple);
    // If the call stops taking responses, no status is sent.
    if (sec) co_return;
  }
  // The closing OK status goes through the same channel as the messages.
  co_await out->async_send({}, StreamItem(Status::ok()), use_tuple);
}

asio::awaitable<Outcome> echo_stream(std::shared_ptr<RequestChannel> in) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<ResponseChannel>(ex, 1);
  asio::co_spawn(ex, echo_each(std::move(in), out), asio::detached);
  co_return out;
}

std::shared_ptr<Router> test_router(std::shared_ptr<Probe> probe) {
  auto r = std::make_shared<Router>();
  // Builds a route with the given path, kind and handler, the type names t.Req and t.Resp, and an
  // empty last field.
  auto row = [](std::string path, MethodKind kind, ErasedHandler h) {
    return Method{std::move(path), kind, "t.Req", "t.Resp", std::move(h), {}};
  };
  r->add(row("/t/Echo", MethodKind::UNARY,
             [](RawCall c) -> asio::awaitable<Outcome> {
               // The request becomes the outcome, so the single answer is the request message
               // itself.
               co_return std::move(c.request);
             }));
  r->add(row("/t/Fail", MethodKind::UNARY,
             [](RawCall) -> asio::awaitable<Outcome> {
               // The percent sign checks that grpc-message is percent-encoded: the case expects
               // "bad 100%25".
               co_return Status::invalid_argument("bad 100%");
             }));
  r->add(row("/t/Hang", MethodKind::UNARY,
             [probe](RawCall) { return wait_until_stopped(probe); }));
  r->add(row("/t/Three", MethodKind::SERVER_STREAMING, [probe](RawCall) {
    // Three sends three messages then OK, Gone sends one message then UNAVAILABLE, and Endless
    // sends ticks until stopped.
    return stream({"a", "b", "c", Status::ok()}, false, probe);
  }));
  r->add(row("/t/Gone", MethodKind::SERVER_STREAMING, [probe](RawCall) {
    return stream({"a", Status::unavailable("gone")}, false, probe);
  }));
  r->add(row("/t/Endless", MethodKind::SERVER_STREAMING,
             [probe](RawCall) { return stream({}, true, probe); }));
  r->add(row("/t/EchoEach", MethodKind::BIDI_STREAMING,
             [](RawCall c) { return echo_stream(std::move(c.requests)); }));
  return r;
}

// Wraps m in one gRPC length-prefixed message frame; for "hello" that is a 5-byte prefix plus 5
// letters.
std::string frame(std::string_view m) {
  std::string s;
  append_frame(s, m);
  return s;
}

enum class Act {
  BODY,    // the next request chunk
  END,     // the request body ends
  HEAD,    // ask for the head
  READ,    // read until the body is done or nothing moves
  // Nine bytes are exactly one framed four-byte message such as "tick" (5 + 4).
  READ1,   // read at most 9 bytes once
  WAIT,    // run until the call notifies (a timer fires)
  CANCEL,  // the client goes away
  ABORT,   // the server stops: UNAVAILABLE
  REFUSE,  // the transport cannot hold more: RESOURCE_EXHAUSTED
};

struct Step {
  Act act;
  // The phase the call must be in right after the act.
  Phase after;
};

struct Case {
  std::string name;
  std::string path;
  std::string content_type = "application/grpc";
  // When set, the value is sent as the grpc-timeout header.
  std::optional<std::string> timeout;
  std::vector<std::string> chunks;  // request body pieces, in order
  std::vector<Step> steps;
  // The phase right after Call::create; a path with no route is already SETTLED.
  Phase initial = Phase::READING;
  // The response the transport ends up with.
  bool trailers_only = false;
  std::vector<std::string> messages;
  // Empty when no status was seen at all, as when the client cancels.
  std::optional<int> code;
  std::string message;  // grpc-message as written (percent-encoded)
  // The value Probe::stopped must have at the end.
  bool stopped = false;
};

// What a transport has written after the steps.
struct Written {
  // Set only after a HEAD act.
  std::optional<ResponseHead> head;
  std::string body;
  // Mirrors the done flag of the last read_body result.
  bool done = false;
  std::vector<std::string> messages;
  std::optional<int> code;
  std::string message;
};

// Keeps the last grpc-status and grpc-message found; stoi throws on a non-numeric status.
void take_status(const HeaderList& headers, Written& w) {
  for (const auto& [k, v] : headers) {
    if (k == "grpc-status") w.code = std::stoi(v);
    if (k == "grpc-message") w.message = v;
  }
}

// Splits body frames into messages; a 0x80 frame carries the trailers.
void parse_body(std::string body, bool text, Written& w) {
  // grpc-web-text bodies are base64; both feed and finish must succeed before the frames are
  // split.
  if (text) {
    std::string raw;
    grpc_web::Base64Decoder d;
    ASSERT_TRUE(d.feed(body, raw) && d.finish(raw));
    body = raw;
  }
  std::size_t at = 0;
  // Each frame is a flag byte and a four-byte big-endian length followed by that many bytes; a
  // tail shorter than five bytes stops the loop and fails the check at the end.
  while (at + 5 <= body.size()) {
    auto flag = static_cast<unsigned char>(body[at]);
    std::size_t n = 0;
    for (int i = 1; i <= 4; ++i)
      n = n << 8 | static_cast<unsigned char>(body[at + i]);
    // substr clamps a length that runs past the end, and at then moves beyond the body size, so a
    // truncated frame also fails the final check.
    std::string payload = body.substr(at + 5, n);
    at += 5 + n;
    if (flag != 0x80) {
      w.messages.push_back(payload);
      continue;
    }
    HeaderList trailers;
    for (std::size_t p = 0; p < payload.size();) {
      auto eol = payload.find("\r\n", p);
      auto line = payload.substr(p, eol - p);
      auto colon = line.find(':');
      // Each trailer line is split at its first colon; the value is kept exactly as written.
      trailers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
      p = eol + 2;
    }
    take_status(trailers, w);
  }
  // Every byte must belong to a whole frame.
  EXPECT_EQ(at, body.size());
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each case gets a fresh fixture, so the io_context, probe and notification count start new.
class CallTest : public ::testing::TestWithParam<Case> {
 protected:
  asio::io_context io_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  // Counts calls of the notify callback given to Call::create; WAIT watches it.
  int notified_ = 0;
};

TEST_P(CallTest, StepsThroughItsPhases) {
  const Case& c = GetParam();
  Metadata md;
  md.add("content-type", c.content_type);
  const bool text = c.content_type == "application/grpc-web-text";
  // Text mode also asks for text back through the accept header.
  if (text) md.add("accept", c.content_type);
  if (c.timeout) md.add("grpc-timeout", *c.timeout);
  auto call = Call::create(io_.get_executor(), test_router(probe_),
                           make_call_head(c.path, std::move(md)),
                           [this] { ++notified_; });
  // Some calls settle at creation: an unknown path is SETTLED before any body arrives.
  EXPECT_EQ(call->phase(), c.initial);

  Written w;
  std::size_t chunk = 0;
  // Everything a transport does happens on the call's executor; what it
  // set off runs before the next step.
  auto on_executor = [&](std::function<void()> fn) {
    asio::post(io_, std::move(fn));
    io_.restart();
    io_.poll();
  };
  auto read = [&](std::size_t cap) {
    bool moved = false;
    on_executor([&] {
      std::string buf(cap, '\0');
      // read_body fills at most cap bytes and reports how many it wrote and whether the body is
      // over.
      auto r = call->read_body(buf.data(), cap);
      w.body.append(buf.data(), r.size);
      w.done = r.done;
      // A read counts as progress when bytes came or the body ended.
      moved = r.size > 0 || r.done;
    });
    return moved;
  };
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    switch (s.act) {
      case Act::BODY:
        on_executor([&] { call->on_body(c.chunks.at(chunk++)); });
        break;
      case Act::END:
        on_executor([&] { call->on_body_end(); });
        break;
      case Act::HEAD:
        on_executor([&] { w.head = call->head(); });
        break;
      case Act::READ:
        // Three idle reads in a row end the act, so a stalled stream does not hang the test; any
        // progress resets the count.
        for (int idle = 0; !w.done && idle < 3;) idle = read(64) ? 0 : idle + 1;
        break;
      case Act::READ1:
        read(9);
        break;
      case Act::WAIT: {
        // Runs handlers one at a time for up to 200 slices of 10 ms, about two seconds, until
        // notify is called; grpc-timeout "5m" means 5 milliseconds, so the deadline case ends well
        // within that.
        int before = notified_;
        io_.restart();
        for (int n = 0; notified_ == before && n < 200; ++n)
          io_.run_one_for(std::chrono::milliseconds(10));
        break;
      }
      case Act::CANCEL:
        on_executor([&] { call->cancel(); });
        break;
      case Act::ABORT:
        on_executor(
            [&] { call->abort(Status::unavailable("server is stopping")); });
        break;
      case Act::REFUSE:
        on_executor([&] {
          call->refuse(Status::resource_exhausted("full"));
          // Refusing must release every body byte the call held.
          EXPECT_EQ(call->held_bytes(), 0u);
        });
        break;
    }
    // The phase is checked after every act, not only at the end.
    EXPECT_EQ(call->phase(), s.after) << "after step " << i;
  }

  // The status is in the head for trailers-only answers and in trailers() for plain gRPC once
  // done; grpc-web carries it in a 0x80 body frame that parse_body reads.
  if (w.head) {
    EXPECT_EQ(w.head->trailers_only, c.trailers_only);
    if (c.trailers_only)
      take_status(w.head->headers, w);
    else if (w.done && c.content_type == "application/grpc")
      take_status(call->trailers(), w);
  }
  parse_body(w.body, text, w);
  EXPECT_EQ(w.messages, c.messages);
  EXPECT_EQ(w.code, c.code);
  EXPECT_EQ(w.message, c.message);
  EXPECT_EQ(probe_->stopped, c.stopped);
  // finished() must agree with the FINISHED phase in every case, so it is false for cancelled
  // calls.
  EXPECT_EQ(call->finished(), call->phase() == Phase::FINISHED);
}

// A 10-byte frame: the 5-byte prefix and the five letters.
const std::string hello = frame("hello");
// The grpc-web-text form of the same frame, base64 encoded.
const std::string web_hello = [] {
  std::string s;
  grpc_web::base64_append(s, frame("hello"));
  return s;
}();

// Splits land inside the frame prefix (3 of 5 bytes) or mid-message (7), and the base64 split at 5
// is not a multiple of 4, so the decoder must carry a partial group across chunks. Codes are
// standard gRPC statuses: 0 OK, 3 INVALID_ARGUMENT, 4 DEADLINE_EXCEEDED, 8 RESOURCE_EXHAUSTED, 12
// UNIMPLEMENTED, 13 INTERNAL, 14 UNAVAILABLE.
INSTANTIATE_TEST_SUITE_P(
    , CallTest,
    ::testing::Values(Case{.name = "unary_answered_in_the_body_end",
                           .path = "/t/Echo",
                           .chunks = {hello.substr(0, 3), hello.substr(3)},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::BODY, Phase::READING},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::STREAMING},
                                     {Act::READ, Phase::FINISHED}},
                           .messages = {"hello"},
                           .code = 0},
                      Case{.name = "unary_over_grpc_web_text",
                           .path = "/t/Echo",
                           .content_type = "application/grpc-web-text",
                           .chunks = {web_hello.substr(0, 5),
                                      web_hello.substr(5)},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::BODY, Phase::READING},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::STREAMING},
                                     {Act::READ, Phase::FINISHED}},
                           .messages = {"hello"},
                           .code = 0},
                      Case{.name = "failure_is_trailers_only",
                           .path = "/t/Fail",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::FINISHED},
                                     {Act::READ, Phase::FINISHED}},
                           .trailers_only = true,
                           .code = 3,
                           .message = "bad 100%25"},
                      Case{.name = "unknown_path_settled_before_the_body",
                           .path = "/t/Nothing",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::SETTLED},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::FINISHED}},
                           .initial = Phase::SETTLED,
                           .trailers_only = true,
                           .code = 12},
                      Case{.name = "body_without_a_message",
                           .path = "/t/Echo",
                           .steps = {{Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::FINISHED}},
                           .trailers_only = true,
                           .code = 13,
                           .message = "Missing request message."},
                      Case{.name = "refused_while_reading",
                           .path = "/t/Echo",
                           .chunks = {hello.substr(0, 7), hello.substr(7)},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::REFUSE, Phase::SETTLED},
                                     {Act::BODY, Phase::SETTLED},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::FINISHED}},
                           .trailers_only = true,
                           .code = 8,
                           .message = "full"},
                      Case{.name = "server_stream_in_small_reads",
                           .path = "/t/Three",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::STREAMING},
                                     {Act::READ1, Phase::STREAMING},
                                     {Act::READ1, Phase::STREAMING},
                                     {Act::READ, Phase::FINISHED}},
                           .messages = {"a", "b", "c"},
                           .code = 0},
                      Case{.name = "server_stream_ends_with_a_status",
                           .path = "/t/Gone",
                           .content_type = "application/grpc-web",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::STREAMING},
                                     {Act::READ, Phase::FINISHED}},
                           .messages = {"a"},
                           .code = 14,
                           .message = "gone"},
                      Case{.name = "deadline_stops_the_handler",
                           .path = "/t/Hang",
                           .timeout = "5m",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::RUNNING},
                                     {Act::HEAD, Phase::RUNNING},
                                     {Act::WAIT, Phase::SETTLED},
                                     {Act::HEAD, Phase::FINISHED}},
                           .trailers_only = true,
                           .code = 4,
                           .message = "Deadline Exceeded",
                           .stopped = true},
                      Case{.name = "cancelled_while_running",
                           .path = "/t/Hang",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::RUNNING},
                                     {Act::CANCEL, Phase::CANCELLED},
                                     {Act::HEAD, Phase::CANCELLED},
                                     {Act::READ, Phase::CANCELLED}},
                           .stopped = true},
                      Case{.name = "cancelled_while_reading",
                           .path = "/t/Echo",
                           .chunks = {hello.substr(0, 7), hello.substr(7)},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::CANCEL, Phase::CANCELLED},
                                     {Act::BODY, Phase::CANCELLED},
                                     {Act::END, Phase::CANCELLED},
                                     {Act::HEAD, Phase::CANCELLED}}},
                      Case{.name = "cancelled_mid_stream_stops_the_producer",
                           .path = "/t/Endless",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::STREAMING},
                                     {Act::READ1, Phase::STREAMING},
                                     {Act::CANCEL, Phase::CANCELLED}},
                           .messages = {"tick"},
                           .code = std::nullopt,
                           .stopped = true},
                      Case{.name = "aborted_while_running",
                           .path = "/t/Hang",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::RUNNING},
                                     {Act::ABORT, Phase::SETTLED},
                                     {Act::HEAD, Phase::FINISHED}},
                           .trailers_only = true,
                           .code = 14,
                           .message = "server is stopping",
                           .stopped = true},
                      Case{.name = "aborted_mid_stream",
                           .path = "/t/Endless",
                           .chunks = {hello},
                           .steps = {{Act::BODY, Phase::READING},
                                     {Act::END, Phase::SETTLED},
                                     {Act::HEAD, Phase::STREAMING},
                                     {Act::READ1, Phase::STREAMING},
                                     {Act::ABORT, Phase::STREAMING},
                                     {Act::READ, Phase::FINISHED}},
                           .messages = {"tick"},
                           .code = 14,
                           .message = "server is stopping",
                           .stopped = true},
                      Case{.name = "bidi_answers_while_requests_come",
                           .path = "/t/EchoEach",
                           .chunks = {frame("one"), frame("two")},
                           .steps = {{Act::BODY, Phase::SETTLED},
                                     {Act::HEAD, Phase::STREAMING},
                                     {Act::READ1, Phase::STREAMING},
                                     {Act::BODY, Phase::STREAMING},
                                     {Act::END, Phase::STREAMING},
                                     {Act::READ, Phase::FINISHED}},
                           .messages = {"one", "two"},
                           .code = 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarbo::net::grpc
