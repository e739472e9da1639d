#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "audio/graph/analyzer_node.hpp"
#include "common/playout.hpp"
#include "hardware/frame_mailbox.hpp"
#include "hardware/lights.hpp"
#include "service/light_effect.hpp"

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
/// `brightness` (0..1] scales each colour. With a playout `delay`, each
/// colour is offered at its result's capture time plus the delay less the
/// strips' `latency` (see playout_wait), so the strips light when the
/// viewers paint. Run it on a strand: the delayed offers complete there,
/// and the queue takes one producer.
boost::asio::awaitable<void> run_lights_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::ColorQueue> colors, StopFlag stop,
    float brightness = 1.0f, PlayoutDelay delay = nullptr,
    std::chrono::microseconds latency = {});

/// A beat tracker's latest beat, shared between the forwarder that follows
/// the tracker and the effect that reads it.
/// Thread safety: any thread.
struct SharedBeat {
  std::atomic<float> bpm{0.0f};
  std::atomic<float> confidence{0.0f};
  std::atomic<float> phase{0.0f};

  BeatMoment load() const noexcept {
    return {bpm.load(std::memory_order_relaxed),
            confidence.load(std::memory_order_relaxed),
            phase.load(std::memory_order_relaxed)};
  }
};

/// What a network target's forwarder draws with.
struct FrameForwarding {
  LightEffectSettings effect;
  int fps = 60;
  /// The beat tracker's latest, for effects that follow one; may be null.
  std::shared_ptr<const SharedBeat> beat;
};

/// Draws a frame with the effect from every result of an analyzer, where
/// the result arrives, and hands it to the target's thread; at most `fps`
/// frames a second, the others dropped. Ends with the analyzer, once `stop`
/// is set, or once the frames are closed.
boost::asio::awaitable<void> run_frame_forwarder(
    audio::graph::AnalysisReceiver results,
    std::shared_ptr<hardware::FrameMailbox> frames, StopFlag stop,
    FrameForwarding how);

/// Keeps `beat` up to date from a beat tracker's results. Ends like
/// run_frame_forwarder.
boost::asio::awaitable<void> run_beat_follower(
    audio::graph::AnalysisReceiver results, std::shared_ptr<SharedBeat> beat,
    std::shared_ptr<hardware::FrameMailbox> frames, StopFlag stop);

}  // namespace zarbo::service
