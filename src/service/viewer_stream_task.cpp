#include "service/viewer_stream_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "common/log.hpp"
#include "proto/encoder.hpp"
#include "runtime/doorbell.hpp"
#include "service/caller.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {
namespace {

namespace asio = boost::asio;
namespace pb = ::proto::grpc;
using Clock = std::chrono::steady_clock;

constexpr auto heartbeat_period = std::chrono::seconds(5);

std::string encode(const pb::ViewerUpdate& u) { return proto::encode(u); }

// Sends through the viewer's current call. The sender is copied out of the
// cell first, so a client that stops reading blocks only this task, and for
// at most viewer_timeout: a stream that takes nothing for that long fails
// like a closed one, so the viewer turns DISCONNECTED and is removed.
asio::awaitable<bool> send_item(const session::StreamCell& cell,
                                runtime::StreamItem item,
                                std::uint64_t viewer_timeout) {
  // With a timeout of 0 a healthy stream, whose slot is often busy for a
  // moment, would fail: it gets at least a second.
  auto sender = cell.get();
  if (!sender) co_return false;
  co_return co_await sender->send(
      std::move(item),
      std::chrono::seconds(std::max<std::uint64_t>(viewer_timeout, 1)));
}

enum class Event { SHUTDOWN, UPDATE, HEARTBEAT, SETTINGS };

// One viewer's stream between its events. One bell wakes it for all
// three: the update channel, the shutdown flag and the heartbeat timer ring
// it, and it looks at what is ready, so an update costs no child task and
// no exception.
class ViewerStream {
 public:
  ViewerStream(ViewerStreamTask t, asio::any_io_executor ex)
      : t_(std::move(t)),
        token_text_(session::shown_token(t_.token)),
        id_text_(session::shown_id(t_.instance_id)),
        bell_(std::make_shared<runtime::Doorbell>(ex)),
        timer_(ex),
        rng_(seed_source()),
        settings_changes_(t_.settings->watch()) {
    t_.updates.share_bell(bell_);
  }

  asio::awaitable<void> send_assignment() {
    pb::ViewerUpdate assignment;
    auto* a = assignment.mutable_assignment();
    a->mutable_session_token()->set_token(t_.token);
    a->mutable_instance_id()->set_id(t_.instance_id);
    (void)co_await send(encode(assignment));
    // Without a delay the stream stays as it always was (assignment, then
    // heartbeats and results): clients that know nothing of settings see
    // nothing new, and a page that gets none paints at once.
    if (t_.settings->get().playout_delay_ms() != 0) co_await send_settings();
    arm_heartbeat();
    last_heartbeat_ok_ = Clock::now();
  }

  // The next ready event, if any. Among events that are ready together a
  // random one wins, so a busy update channel never starves heartbeats or
  // shutdown. An UPDATE leaves its item in update_, or nothing once the
  // channel has ended.
  std::optional<Event> next_ready_event() {
    std::array<Event, 4> order{Event::SHUTDOWN, Event::UPDATE,
                               Event::HEARTBEAT, Event::SETTINGS};
    std::shuffle(order.begin(), order.end(), rng_);
    for (Event e : order)
      if (ready(e)) return e;
    return std::nullopt;
  }

  auto wait() { return bell_->wait(); }

  // Handles one event; false when the stream ends. (Each co_await is a
  // statement of its own: GCC 12 mishandles the temporaries of one inside
  // a condition here, and the frame traps when it resumes.)
  asio::awaitable<bool> handle(Event event) {
    switch (event) {
      case Event::SHUTDOWN:
        log_out("shutdown from open connection");
        co_return false;
      case Event::UPDATE:
        if (!update_) {
          // Every sender is gone: stop listening, or the loop would spin.
          updates_open_ = false;
          co_return true;
        }
        last_send_ok_ = co_await send_update(std::move(*update_));
        break;
      case Event::HEARTBEAT: {
        const bool keep_going = co_await heartbeat();
        if (!keep_going) co_return false;
        break;
      }
      case Event::SETTINGS:
        co_await send_settings();
        break;
    }
    // Settings that did not reach the viewer (its stream was gone, and it
    // came back with its id, which brings no assignment) follow the next
    // message that does.
    if (settings_owed_ && last_send_ok_) co_await send_settings();
    t_.info->set_status(last_send_ok_ ? pb::CONNECTED : pb::DISCONNECTED);
    co_return true;
  }

 private:
  // Opening a random_device costs tens of microseconds on a virtual
  // machine (it probes the CPU); one per runtime thread serves every task.
  static std::random_device::result_type seed_source() {
    thread_local std::random_device source;
    return source();
  }

  void arm_heartbeat() {
    timer_.expires_after(heartbeat_period);
    timer_.async_wait([bell = bell_](boost::system::error_code ec) {
      if (!ec) bell->ring();
    });
  }

  bool ready(Event e) {
    switch (e) {
      case Event::SHUTDOWN:
        return t_.shutdown.changed_or_ring(bell_);
      case Event::UPDATE:
        if (!updates_open_) return false;
        update_ = t_.updates.try_recv();
        return update_ || t_.updates.ended();
      case Event::HEARTBEAT:
        return timer_.expiry() <= Clock::now();
      case Event::SETTINGS:
        return settings_changes_.changed_or_ring(bell_);
    }
    return false;
  }

  asio::awaitable<void> send_settings() {
    settings_changes_.mark_seen();
    pb::ViewerUpdate u;
    *u.mutable_settings() = t_.settings->get();
    last_send_ok_ = co_await send(encode(u));
    settings_owed_ = !last_send_ok_;
  }

  asio::awaitable<bool> send_update(session::UpdateItem item) {
    if (auto* e = std::get_if<session::EncodedUpdate>(&item))
      co_return co_await send(std::move(e->bytes));
    co_return co_await send(Status::internal(std::get<std::string>(item)));
  }

  // Sends the next heartbeat. False once heartbeats have failed for longer
  // than viewer_timeout: the viewer is then removed and the stream ends.
  asio::awaitable<bool> heartbeat() {
    arm_heartbeat();
    pb::ViewerUpdate hb;
    hb.mutable_heartbeat()->set_sequence(heartbeats_);
    const bool ok = co_await send(encode(hb));
    auto silent = std::chrono::duration_cast<std::chrono::seconds>(
        Clock::now() - last_heartbeat_ok_);
    if (!ok &&
        static_cast<std::uint64_t>(silent.count()) > t_.config.viewer_timeout) {
      remove_viewer();
      co_return false;
    }
    if (ok) last_heartbeat_ok_ = Clock::now();
    last_send_ok_ = ok;
    ++heartbeats_;
    co_return true;
  }

  void remove_viewer() {
    log_err("can no longer send to {} {}", token_text_, id_text_);
    // A viewer that left and came back under this id has its own task:
    // only this task's viewer is removed.
    if (!t_.viewers->remove_if_same(t_.instance_id, t_.stream_tx))
      log_err("failed to remove {} {}", token_text_, id_text_);
    log_err("removed {} {}", token_text_, id_text_);
  }

  asio::awaitable<bool> send(runtime::StreamItem item) {
    return send_item(*t_.stream_tx, std::move(item), t_.config.viewer_timeout);
  }

  ViewerStreamTask t_;
  const std::string token_text_;
  const std::string id_text_;
  const std::shared_ptr<runtime::Doorbell> bell_;
  asio::steady_timer timer_;
  std::minstd_rand rng_;
  std::optional<session::UpdateItem> update_;
  bool updates_open_ = true;
  bool last_send_ok_ = true;
  std::uint64_t heartbeats_ = 0;
  Clock::time_point last_heartbeat_ok_;
  runtime::WatchReceiver<std::uint64_t> settings_changes_;
  bool settings_owed_ = false;
};

}  // namespace

asio::awaitable<void> run_viewer_stream(ViewerStreamTask t) {
  // The loop waits in this frame, so an idle viewer holds one coroutine
  // frame; the steps' frames live only while they run.
  ViewerStream stream(std::move(t), co_await asio::this_coro::executor);
  co_await stream.send_assignment();
  for (;;) {
    const std::optional<Event> event = stream.next_ready_event();
    if (!event) {
      co_await stream.wait();
      continue;
    }
    const bool open = co_await stream.handle(*event);
    if (!open) co_return;
  }
}

}  // namespace zarbo::service
