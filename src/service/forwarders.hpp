#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "audio/graph/analyzer_node.hpp"
#include "hardware/lights.hpp"
#include "session/viewer.hpp"

namespace zarbo::service {

/// Who a subscription forwarder works for, for its log lines.
struct SubscriptionNames {
  std::string controller_id;  // display forms
  std::string viewer_id;
  std::string token;
};

/// Passes every result of an analyzer to one viewer, numbering them 0, 1,
/// 2, ... without gaps; analysis errors are dropped. Runs until the
/// viewer's stream task has ended (its update channel is closed) or the
/// analyzer's broadcast closes, and says which in one line.
boost::asio::awaitable<void> run_subscription_forwarder(
    audio::graph::AnalysisReceiver results, session::UpdateSender viewer,
    SubscriptionNames names);

/// Turns every spectral result of an analyzer into one colour and offers it
/// to the lights thread's queue; a full queue drops the colour. Ends, with
/// one line, once the queue is closed (the lights thread has ended).
boost::asio::awaitable<void> run_lights_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::ColorQueue> colors);

}  // namespace zarbo::service
