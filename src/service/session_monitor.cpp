#include "service/session_monitor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/status.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "service/session_status.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {
namespace {

namespace asio = boost::asio;

struct Monitor {
  runtime::WatchSender<StatusBytes> tx;
  runtime::WatchReceiver<StatusBytes> keep;  // dropped before the loop runs
};

// The monitors running, by session. Entries leave when their task ends,
// under this lock, so a watcher either joins a running task or starts one.
std::mutex& monitors_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unordered_map<const session::Session*,
                   std::shared_ptr<runtime::WatchSender<StatusBytes>>>&
monitors() {
  static auto* m = new std::unordered_map<
      const session::Session*,
      std::shared_ptr<runtime::WatchSender<StatusBytes>>>;
  return *m;
}

// The sample's bytes, and the bytes without its time, which tell whether
// anything changed.
struct Encoded {
  StatusBytes full;
  std::string content;
};

Encoded encode(::proto::grpc::SessionStatus status) {
  Encoded e;
  auto full = std::make_shared<std::string>();
  status.SerializeToString(full.get());
  status.clear_time();
  status.clear_interval_seconds();
  status.SerializeToString(&e.content);
  e.full = std::move(full);
  return e;
}

asio::awaitable<void> sample_session(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<runtime::WatchSender<StatusBytes>> tx,
    std::shared_ptr<StatusSampler> sampler, std::string last_content,
    SessionMonitor::Extend extend) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_sent = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(SessionMonitor::tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (session->removed.load(std::memory_order_acquire)) {
      // Dropping the sender tells the watchers, who end their calls.
      std::lock_guard lk(monitors_mu());
      monitors().erase(session.get());
      co_return;
    }
    auto status = sampler->sample(*session);
    if (extend) extend(status);
    auto sample = encode(std::move(status));
    const auto now = std::chrono::steady_clock::now();
    const bool due = sample.content != last_content ||
                     now - last_sent >= SessionMonitor::quiet;
    std::lock_guard lk(monitors_mu());
    if (!tx->has_receivers()) {
      monitors().erase(session.get());
      co_return;
    }
    if (due) {
      (void)tx->send(std::move(sample.full));
      last_content = std::move(sample.content);
      last_sent = now;
    }
  }
}

}  // namespace

std::pair<StatusBytes, runtime::WatchReceiver<StatusBytes>>
SessionMonitor::watch(const std::shared_ptr<session::Session>& session,
                      Extend extend) {
  std::lock_guard lk(monitors_mu());
  auto& running = monitors()[session.get()];
  if (running) {
    auto rx = running->subscribe();
    return {rx.borrow(), std::move(rx)};
  }
  // The first sample is taken here, so the watcher has something to send
  // at once; its levels cover the time since the input started.
  auto sampler = std::make_shared<StatusSampler>();
  auto status = sampler->sample(*session);
  if (extend) extend(status);
  auto first = encode(std::move(status));
  auto [tx, rx] = runtime::make_watch<StatusBytes>(first.full);
  running = std::make_shared<runtime::WatchSender<StatusBytes>>(std::move(tx));
  runtime::spawn(runtime::executor(),
                 sample_session(session, running, std::move(sampler),
                                std::move(first.content), std::move(extend)),
                 "session monitor");
  return {std::move(first.full), std::move(rx)};
}

asio::awaitable<void> run_session_watch(
    std::shared_ptr<session::ResponseSender> sender,
    std::shared_ptr<const session::Session> session, StatusBytes first,
    runtime::WatchReceiver<StatusBytes> samples) {
  // Named items: GCC 12 destroys a temporary inside a co_await expression
  // twice.
  runtime::StreamItem item{std::string(*first)};
  if (!co_await sender->send(std::move(item))) co_return;
  for (;;) {
    if (!co_await samples.changed()) {
      // The sampling ends only when the session was removed.
      runtime::StreamItem gone{Status::not_found(
          fmt::format("session {} does not exist",
                      session::shown_token(session->token)))};
      co_await sender->send(std::move(gone));
      co_return;
    }
    runtime::StreamItem next{std::string(*samples.borrow())};
    if (!co_await sender->send(std::move(next))) co_return;
  }
}

}  // namespace zarbo::service
