#include "service/forwarders.hpp"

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

}  // namespace

asio::awaitable<void> run_lights_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::ColorQueue> colors, StopFlag stop) {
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
    if (outcome->has_spectral())
      (void)colors->try_push(color_from_spectral(outcome->spectral()));
    else if (outcome->has_beat())
      (void)colors->try_push(color_from_beat(outcome->beat()));
  }
}

}  // namespace zarbo::service
