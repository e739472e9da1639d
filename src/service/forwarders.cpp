#include "service/forwarders.hpp"

#include "common/log.hpp"
#include "proto/analysis_update.hpp"
#include "proto/encoder.hpp"
#include "proto/text_forms.hpp"

namespace zarbo::service {

namespace asio = boost::asio;

namespace {

std::string text_of(const runtime::RecvError& e) {
  return e.lagged() ? fmt::format("channel lagged by {}", e.missed)
                    : std::string("channel closed");
}

std::string debug_of(const runtime::RecvError& e) {
  return e.lagged() ? fmt::format("Lagged({})", e.missed)
                    : std::string("Closed");
}

// Every subscriber of an analyzer is sent the same result: a runtime
// thread encodes it once and numbers that encoding for each subscriber it
// serves. Holding the result keeps its address from being reused by a
// later one while it is the key.
const std::string& shared_encoding(const audio::graph::AnalysisItem& result) {
  thread_local audio::graph::AnalysisItem last;
  thread_local std::string bytes;
  if (last != result) {
    bytes.clear();
    proto::encode_append(**result, bytes);
    last = result;
  }
  return bytes;
}

}  // namespace

asio::awaitable<void> run_subscription_forwarder(
    audio::graph::AnalysisReceiver results, session::UpdateSender viewer,
    SubscriptionNames names, StopFlag stop) {
  std::uint64_t delivered = 0;
  for (;;) {
    auto item = co_await results.recv();
    if (stop->load()) co_return;
    if (!item) {
      log_err("[{}] failed to receive update in session {}: {}",
              names.controller_id, names.token, text_of(item.error()));
      if (item.error().closed()) co_return;  // nothing will ever come
      continue;
    }
    const auto& outcome = **item;
    if (!outcome) continue;
    // A named item: GCC 12 mishandles temporaries with destructors inside
    // a co_await expression.
    session::UpdateItem update{session::EncodedUpdate{
        outcome->sequence() == 0
            ? proto::encode_analysis_update(shared_encoding(*item), delivered)
            : proto::encode_analysis_update(*outcome, delivered)}};
    auto sent = co_await viewer.send(std::move(update));
    if (sent) {
      ++delivered;
    } else {
      log_err("[{}] failed to send update to viewer {} in session {}: {}",
              names.controller_id, names.viewer_id, names.token,
              "channel closed");
    }
  }
}

asio::awaitable<void> run_lights_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::ColorQueue> colors, StopFlag stop) {
  for (;;) {
    auto item = co_await results.recv();
    if (stop->load()) co_return;
    if (!item) {
      log_err("output receive error: {}", debug_of(item.error()));
      if (item.error().closed()) co_return;
      continue;
    }
    const auto& outcome = **item;
    if (!outcome) {
      log_err("output receive error: AudioAnalysisError({})",
              proto::quote(outcome.error().message));
      continue;
    }
    if (!outcome->has_spectral()) continue;
    (void)colors->try_push(hardware::color_from_spectral(outcome->spectral()));
  }
}

}  // namespace zarbo::service
