#include "service/viewer_stream_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <utility>

#include "common/log.hpp"
#include "proto/encoder.hpp"
#include "session/metadata.hpp"

namespace zarbo::service {
namespace {

namespace asio = boost::asio;
namespace pb = ::proto::grpc;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto heartbeat_period = std::chrono::seconds(5);

std::string encode(const pb::ViewerUpdate& u) { return proto::encode(u); }

// Sends through the viewer's current call. The sender is copied out of the
// cell first, so a client that stops reading blocks only this task.
asio::awaitable<bool> send_item(const session::StreamCell& cell,
                                net::grpc::StreamItem item) {
  auto sender = cell.get();
  if (!sender) co_return false;
  co_return co_await sender->send(std::move(item));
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
    (void)co_await send_item(*t.stream_tx, encode(assignment));
  }

  std::uint64_t heartbeats = 0;
  asio::steady_timer timer(ex);
  timer.expires_after(heartbeat_period);
  auto last_heartbeat_ok = Clock::now();
  bool last_send_ok = true;
  bool updates_open = true;
  // Opening a random_device costs tens of microseconds on a virtual
  // machine (it probes the CPU); one per runtime thread serves every task.
  thread_local std::random_device seed_source;
  std::minstd_rand rng(seed_source());

  // An update taken from the channel and not yet handled. The race below
  // stores what it takes here: a race keeps only its winner's value, and
  // an update taken just as a heartbeat won would otherwise be lost.
  std::optional<session::UpdateItem> pending;
  auto take_update = [&]() -> asio::awaitable<void> {
    pending = co_await t.updates.recv();
  };

  for (;;) {
    // Among events that are already ready, a random one wins, so a busy
    // update channel never starves heartbeats or shutdown.
    std::array<Event, 3> order{Event::SHUTDOWN, Event::UPDATE, Event::HEARTBEAT};
    std::shuffle(order.begin(), order.end(), rng);
    std::optional<Event> event;
    std::optional<session::UpdateItem> item;
    for (Event e : order) {
      if (e == Event::SHUTDOWN && t.shutdown.has_changed()) {
        event = e;
      } else if (e == Event::UPDATE && updates_open) {
        if (pending || (pending = t.updates.try_recv())) event = e;
        else if (t.updates.ended()) event = e;
      } else if (e == Event::HEARTBEAT && timer.expiry() <= Clock::now()) {
        event = e;
      }
      if (event) break;
    }

    if (!event) {
      if (updates_open) {
        auto r = co_await (t.shutdown.changed() || take_update() ||
                           timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          event = Event::SHUTDOWN;
        } else if (r.index() == 1) {
          event = Event::UPDATE;
        } else {
          event = Event::HEARTBEAT;
        }
      } else {
        auto r = co_await (t.shutdown.changed() ||
                           timer.async_wait(asio::use_awaitable));
        event = r.index() == 0 ? Event::SHUTDOWN : Event::HEARTBEAT;
      }
    }

    if (*event == Event::SHUTDOWN) {
      log_out("shutdown from open connection");
      co_return;
    }

    if (*event == Event::UPDATE) {
      item = std::exchange(pending, std::nullopt);
      if (!item) {
        // Every sender is gone: stop listening, or the loop would spin.
        updates_open = false;
        continue;
      }
      if (auto* u = std::get_if<pb::ViewerUpdate>(&*item)) {
        last_send_ok = co_await send_item(*t.stream_tx, encode(*u));
      } else {
        last_send_ok = co_await send_item(
            *t.stream_tx, Status::internal(std::get<std::string>(*item)));
      }
    } else {
      timer.expires_after(heartbeat_period);
      pb::ViewerUpdate hb;
      hb.mutable_heartbeat()->set_sequence(heartbeats);
      bool ok = co_await send_item(*t.stream_tx, encode(hb));
      auto silent = std::chrono::duration_cast<std::chrono::seconds>(
          Clock::now() - last_heartbeat_ok);
      if (!ok && static_cast<std::uint64_t>(silent.count()) >
                     t.config.viewer_timeout) {
        log_err("can no longer send to {} {}", token_text, id_text);
        bool removed;
        {
          std::unique_lock lk(t.viewers->mu);
          removed = t.viewers->erase_locked(t.instance_id);
        }
        if (!removed) log_err("failed to remove {} {}", token_text, id_text);
        log_err("removed {} {}", token_text, id_text);
        co_return;
      }
      if (ok) last_heartbeat_ok = Clock::now();
      last_send_ok = ok;
      ++heartbeats;
    }

    int state = last_send_ok ? pb::CONNECTED : pb::DISCONNECTED;
    if (t.info->state() != state) t.info->set_status(state);
  }
}

}  // namespace zarbo::service
