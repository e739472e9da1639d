#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "audio/graph/analyzer_node.hpp"
#include "common/playout.hpp"
#include "hardware/lights.hpp"

namespace zarbo::service {

/// Who a subscription forwarder works for, for its log lines.
struct SubscriptionNames {
  std::string controller_id;  // display forms
  std::string viewer_id;
  std::string token;
};

/// Set to end a forwarder or a subscription: it ends when its analyzer
/// next delivers a result.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

/// Turns every spectral result of an analyzer into one colour and offers it
/// to the lights thread's queue; a full queue drops the colour. Ends with
/// the analyzer, once `stop` is set, or, with one line, once the queue is
/// closed (the lights thread has ended).
/// With a playout `delay`, each colour is offered at its result's capture
/// time plus the delay less the strips' `latency` (see playout_wait), so
/// the strips light when the viewers paint. Run it on a strand: the
/// delayed offers complete there, and the queue takes one producer.
boost::asio::awaitable<void> run_lights_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::ColorQueue> colors, StopFlag stop,
    PlayoutDelay delay = nullptr, std::chrono::microseconds latency = {});

}  // namespace zarbo::service
