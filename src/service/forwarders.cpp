/*
 * Runs three coroutines that consume an analyzer's result stream and drive lights. One turns each
 * result into a single colour for a lights queue, optionally delayed to a playout time. One draws
 * whole frames with a LightEffect into a frame mailbox at a capped rate. One copies beat results
 * into a SharedBeat that frame effects read. Each loops on recv() and checks its stop flag and its
 * output's closed state only after a result arrives.
 */
#include "service/forwarders.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "common/wall_clock.hpp"

#include "common/log.hpp"
#include "common/log_source.hpp"
#include "proto/text_forms.hpp"
#include "service/frame_rate_gate.hpp"
#include "service/light_colors.hpp"

namespace zarbo::service {

namespace asio = boost::asio;

namespace {

std::string debug_of(const runtime::RecvError& e) {
  // A lagged receiver reports how many results it missed; any other error is shown as Closed.
  return e.lagged() ? fmt::format("Lagged({})", e.missed)
                    : std::string("Closed");
}

// The result a received item carries, or null after writing why there is
// none; `closed` is set once the analyzer's broadcast has ended.
const analysis::AnalysisResult* result_of(
    const Result<audio::graph::AnalysisItem, runtime::RecvError>& item,
    LogSource& log, bool& closed) {
  if (!item) {
    log.log_err("output receive error: {}", debug_of(item.error()));
    // A lag only loses results, so the caller goes on; a closed broadcast sets the flag that ends
    // the caller.
    closed = item.error().closed();
    return nullptr;
  }
  const auto& outcome = **item;
  if (!outcome) {
    log.log_err("output receive error: AudioAnalysisError({})",
                proto::quote(outcome.error().message));
    return nullptr;
  }
  return &*outcome;
}

hardware::Color dimmed(hardware::Color c, float k) {
  auto one = [k](std::uint8_t v) {
    // Adding 0.5 before truncation rounds to the nearest value: 200 at 0.5 gives 100, and 3 at 0.5
    // gives 2.
    return static_cast<std::uint8_t>(static_cast<float>(v) * k + 0.5f);
  };
  return {one(c.r), one(c.g), one(c.b)};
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
  // The handler captures the timer so the timer outlives this call. It rechecks closed because the
  // lights thread may end during the wait, and a full queue still drops the colour.
  timer->async_wait([timer, colors, color](boost::system::error_code ec) {
    if (!ec && !colors->closed()) (void)colors->try_push(color);
  });
}

}  // namespace

asio::awaitable<void> run_lights_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::ColorQueue> colors, StopFlag stop,
    float brightness, PlayoutDelay delay, std::chrono::microseconds latency) {
  const auto strand = co_await asio::this_coro::executor;
  LogSource log;
  for (;;) {
    auto item = co_await results.recv();
    // Stop is checked before the closed queue, so a stopped forwarder ends without logging.
    if (stop->load()) co_return;
    if (colors->closed()) {
      log_err("lights forwarder ends: its lights thread has ended");
      co_return;
    }
    bool closed = false;
    const auto* outcome = result_of(item, log, closed);
    if (closed) co_return;
    if (!outcome) continue;
    std::optional<hardware::Color> color;
    // A spectral result wins over a beat one; results with neither are skipped.
    if (outcome->has_spectral())
      color = color_from_spectral(outcome->spectral());
    else if (outcome->has_beat())
      color = color_from_beat(outcome->beat());
    if (!color) continue;
    if (brightness < 1.0f) color = dimmed(*color, brightness);
    // Without a delay the wait is zero and the colour is pushed at once. The delay is reread for
    // every result, so a change applies from the next colour.
    const auto wait =
        delay ? playout_wait(outcome->capture_time_us(),
                             delay->load(std::memory_order_relaxed), latency,
                             wall_clock_us())
              : std::chrono::microseconds{};
    offer_when_due(strand, colors, *color, wait);
  }
}

asio::awaitable<void> run_frame_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::FrameMailbox> frames, StopFlag stop,
    FrameForwarding how) {
  LogSource log;
  const std::size_t pixels = frames->back().pixels.size();
  LightEffect effect(std::move(how.effect), pixels);
  FrameRateGate gate(how.fps);
  for (;;) {
    auto item = co_await results.recv();
    if (stop->load() || frames->closed()) co_return;
    bool closed = false;
    const auto* outcome = result_of(item, log, closed);
    if (closed) co_return;
    if (!outcome) continue;
    const auto now = FrameRateGate::Clock::now();
    if (!outcome->has_spectral() && !outcome->has_beat()) continue;
    // The gate is asked only for spectral or beat results, but its slot is spent before drawing,
    // so a beat result the effect refuses still uses one.
    if (!gate.pass(now)) continue;
    auto& frame = frames->back();
    if (outcome->has_spectral()) {
      effect.draw(outcome->spectral(), how.beat ? how.beat->load() : BeatMoment{},
                  frame.pixels);
    } else if (!effect.draw(outcome->beat(), frame.pixels)) {
      continue;
    }
    frame.made = now;
    frames->publish();
  }
}

asio::awaitable<void> run_beat_follower(
    audio::graph::AnalysisReceiver results, std::shared_ptr<SharedBeat> beat,
    std::shared_ptr<hardware::FrameMailbox> frames, StopFlag stop) {
  for (;;) {
    auto item = co_await results.recv();
    if (stop->load() || frames->closed()) co_return;
    if (!item) {
      // A lag is skipped without logging; the next beat result brings fresh values.
      if (item.error().closed()) co_return;
      continue;
    }
    const auto& outcome = **item;
    if (!outcome || !outcome->has_beat()) continue;
    const auto& b = outcome->beat();
    beat->bpm.store(b.bpm(), std::memory_order_relaxed);
    beat->confidence.store(b.confidence(), std::memory_order_relaxed);
    beat->phase.store(b.phase(), std::memory_order_relaxed);
  }
}

}  // namespace zarbo::service
