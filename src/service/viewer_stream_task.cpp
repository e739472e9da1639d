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
#include "session/metadata.hpp"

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
                                net::grpc::StreamItem item,
                                std::uint64_t viewer_timeout) {
  // With a timeout of 0 a healthy stream, whose slot is often busy for a
  // moment, would fail: it gets at least a second.
  auto sender = cell.get();
  if (!sender) co_return false;
  co_return co_await sender->send(
      std::move(item),
      std::chrono::seconds(std::max<std::uint64_t>(viewer_timeout, 1)));
}

enum class Event { SHUTDOWN, UPDATE, HEARTBEAT };

}  // namespace

asio::awaitable<void> run_viewer_stream(ViewerStreamTask t) {
  auto ex = co_await asio::this_coro::executor;
  const std::string token_text = session::shown_token(t.token);
  const std::string id_text = session::shown_id(t.instance_id);

  {
    pb::ViewerUpdate assignment;
    auto* a = assignment.mutable_assignment();
    a->mutable_session_token()->set_token(t.token);
    a->mutable_instance_id()->set_id(t.instance_id);
    (void)co_await send_item(*t.stream_tx, encode(assignment),
                             t.config.viewer_timeout);
  }

  // One bell wakes the task for all three events: the update channel, the
  // shutdown flag and the heartbeat timer ring it, and the loop looks at
  // what is ready, so an update costs no child task and no exception.
  auto bell = std::make_shared<runtime::Doorbell>(ex);
  t.updates.share_bell(bell);
  asio::steady_timer timer(ex);
  auto arm_timer = [&] {
    timer.expires_after(heartbeat_period);
    timer.async_wait([bell](boost::system::error_code ec) {
      if (!ec) bell->ring();
    });
  };

  std::uint64_t heartbeats = 0;
  arm_timer();
  auto last_heartbeat_ok = Clock::now();
  bool last_send_ok = true;
  bool updates_open = true;
  // Opening a random_device costs tens of microseconds on a virtual
  // machine (it probes the CPU); one per runtime thread serves every task.
  thread_local std::random_device seed_source;
  std::minstd_rand rng(seed_source());

  for (;;) {
    // Among events that are already ready, a random one wins, so a busy
    // update channel never starves heartbeats or shutdown.
    std::array<Event, 3> order{Event::SHUTDOWN, Event::UPDATE, Event::HEARTBEAT};
    std::shuffle(order.begin(), order.end(), rng);
    std::optional<Event> event;
    std::optional<session::UpdateItem> item;
    for (Event e : order) {
      if (e == Event::SHUTDOWN && t.shutdown.changed_or_ring(bell)) {
        event = e;
      } else if (e == Event::UPDATE && updates_open) {
        if ((item = t.updates.try_recv())) event = e;
        else if (t.updates.ended()) event = e;
      } else if (e == Event::HEARTBEAT && timer.expiry() <= Clock::now()) {
        event = e;
      }
      if (event) break;
    }

    if (!event) {
      co_await bell->wait();
      continue;
    }

    if (*event == Event::SHUTDOWN) {
      log_out("shutdown from open connection");
      co_return;
    }

    if (*event == Event::UPDATE) {
      if (!item) {
        // Every sender is gone: stop listening, or the loop would spin.
        updates_open = false;
        continue;
      }
      if (auto* e = std::get_if<session::EncodedUpdate>(&*item)) {
        last_send_ok = co_await send_item(*t.stream_tx, std::move(e->bytes),
                                          t.config.viewer_timeout);
      } else {
        last_send_ok = co_await send_item(
            *t.stream_tx, Status::internal(std::get<std::string>(*item)),
            t.config.viewer_timeout);
      }
    } else {
      arm_timer();
      pb::ViewerUpdate hb;
      hb.mutable_heartbeat()->set_sequence(heartbeats);
      bool ok = co_await send_item(*t.stream_tx, encode(hb),
                                   t.config.viewer_timeout);
      auto silent = std::chrono::duration_cast<std::chrono::seconds>(
          Clock::now() - last_heartbeat_ok);
      if (!ok && static_cast<std::uint64_t>(silent.count()) >
                     t.config.viewer_timeout) {
        log_err("can no longer send to {} {}", token_text, id_text);
        // A viewer that left and came back under this id has its own
        // task: only this task's viewer is removed.
        bool removed = t.viewers->remove_if_same(t.instance_id, t.stream_tx);
        if (!removed) log_err("failed to remove {} {}", token_text, id_text);
        log_err("removed {} {}", token_text, id_text);
        co_return;
      }
      if (ok) last_heartbeat_ok = Clock::now();
      last_send_ok = ok;
      ++heartbeats;
    }

    t.info->set_status(last_send_ok ? pb::CONNECTED : pb::DISCONNECTED);
  }
}

}  // namespace zarbo::service
