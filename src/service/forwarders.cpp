#include "service/forwarders.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "common/wall_clock.hpp"

#include "common/log.hpp"
#include "common/log_source.hpp"
#include "proto/text_forms.hpp"
#include "service/light_colors.hpp"

namespace zarbo::service {

namespace asio = boost::asio;

namespace {

std::string debug_of(const runtime::RecvError& e) {
  return e.lagged() ? fmt::format("Lagged({})", e.missed)
                    : std::string("Closed");
}

// Offers `color` once `wait` has passed, on `strand`, where the forwarder
// offers the rest.
void offer_when_due(const asio::any_io_executor& strand,
                    const std::shared_ptr<hardware::ColorQueue>& colors,
                    hardware::Color color, std::chrono::microseconds wait) {
  if (wait.count() <= 0) {
    (void)colors->try_push(color);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(strand, wait);
  timer->async_wait([timer, colors, color](boost::system::error_code ec) {
    if (!ec && !colors->closed()) (void)colors->try_push(color);
  });
}

}  // namespace

asio::awaitable<void> run_lights_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::ColorQueue> colors, StopFlag stop,
    PlayoutDelay delay, std::chrono::microseconds latency) {
  const auto strand = co_await asio::this_coro::executor;
  LogSource log;
  for (;;) {
    auto item = co_await results.recv();
    if (stop->load()) co_return;
    if (colors->closed()) {
      log_err("lights forwarder ends: its lights thread has ended");
      co_return;
    }
    if (!item) {
      log.log_err("output receive error: {}", debug_of(item.error()));
      if (item.error().closed()) co_return;
      continue;
    }
    const auto& outcome = **item;
    if (!outcome) {
      log.log_err("output receive error: AudioAnalysisError({})",
                  proto::quote(outcome.error().message));
      continue;
    }
    std::optional<hardware::Color> color;
    if (outcome->has_spectral())
      color = color_from_spectral(outcome->spectral());
    else if (outcome->has_beat())
      color = color_from_beat(outcome->beat());
    if (!color) continue;
    const auto wait =
        delay ? playout_wait(outcome->capture_time_us(),
                             delay->load(std::memory_order_relaxed), latency,
                             wall_clock_us())
              : std::chrono::microseconds{};
    offer_when_due(strand, colors, *color, wait);
  }
}

}  // namespace zarbo::service
