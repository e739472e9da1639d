#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "hardware/led_serial_controller.hpp"
#include "hardware/frame_mailbox.hpp"
#include "hardware/lights.hpp"
#include "hardware/network_lights.hpp"
#include "remote.pb.h"

namespace zarbo::hardware {

/// LED strips following one analyzer: either the lights thread on a board
/// whose port is already open with the colour queue that feeds it, or a
/// network target's thread with the frames that feed it; and what
/// controllers see of it.
/// Thread safety: all members may be called from any thread.
class LightsLink {
 public:
  /// Starts the lights thread on `controller`; fails with the system's
  /// reason when it refuses a thread.
  static Result<std::shared_ptr<LightsLink>, std::string> start(
      LEDSerialController controller,
      ::proto::grpc::AudioAnalyzerDescriptor analyzer);

  /// Starts the thread of a network target; fails with the system's reason
  /// when it refuses a thread.
  static Result<std::shared_ptr<LightsLink>, std::string> start_network(
      NetworkLightsSetup setup, ::proto::grpc::Lights lights,
      ::proto::grpc::AudioAnalyzerDescriptor analyzer,
      std::optional<::proto::grpc::AudioAnalyzerDescriptor> beat_analyzer);

  ~LightsLink();
  LightsLink(const LightsLink&) = delete;
  LightsLink& operator=(const LightsLink&) = delete;

  const ::proto::grpc::Lights& lights() const { return lights_; }
  const ::proto::grpc::AudioAnalyzerDescriptor& analyzer() const {
    return analyzer_;
  }
  /// The beat tracker the effect follows, when it has one.
  const std::optional<::proto::grpc::AudioAnalyzerDescriptor>& beat_analyzer()
      const {
    return beat_analyzer_;
  }
  /// The colour queue of a serial board; null for a network target.
  const std::shared_ptr<ColorQueue>& colors() const { return colors_; }
  /// The frames of a network target; null for a serial board.
  const std::shared_ptr<FrameMailbox>& frames() const { return frames_; }
  LightsStatus::Snapshot status() const { return status_->snapshot(); }

  /// Set once stop() began; the lights forwarder ends when it sees it.
  const std::shared_ptr<std::atomic<bool>>& stopping() const {
    return stopping_;
  }

  /// How long stop() lets the board take the colours still queued and the
  /// final black before it cancels what the lights thread waits for.
  static constexpr std::chrono::milliseconds darken_patience{300};

  /// What stop() managed.
  enum class Ending : std::uint8_t {
    DARK,       // the board took the final black
    NOT_DARK,   // the board failed or did not answer in time: cancelled
  };

  /// Begins stop() without waiting: the queue closes and the board's
  /// darken_patience starts. Never blocks.
  void request_stop();

  /// Sends black to every strip, closes the port and waits for the lights
  /// thread to end. A board that does not answer within darken_patience of
  /// the first request_stop() is cut off (its wait cancelled), so this
  /// returns within about that long whatever the board does. Blocks: call
  /// it off the runtime's threads.
  Ending stop();

 private:
  LightsLink(::proto::grpc::Lights lights,
             ::proto::grpc::AudioAnalyzerDescriptor analyzer)
      : lights_(std::move(lights)), analyzer_(std::move(analyzer)) {}

  ::proto::grpc::Lights lights_;
  ::proto::grpc::AudioAnalyzerDescriptor analyzer_;
  std::optional<::proto::grpc::AudioAnalyzerDescriptor> beat_analyzer_;
  std::shared_ptr<ColorQueue> colors_;
  std::shared_ptr<FrameMailbox> frames_;
  std::shared_ptr<LightsStatus> status_ = std::make_shared<LightsStatus>();
  std::shared_ptr<std::atomic<bool>> stopping_ =
      std::make_shared<std::atomic<bool>>(false);

  // Told by the lights thread when it has ended.
  struct ThreadEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    bool dark = false;
    std::optional<std::chrono::steady_clock::time_point> cut_off_at;

    void finish(bool went_dark) {
      {
        std::lock_guard lk(mu);
        ended = true;
        dark = went_dark;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<ThreadEnd> end_ = std::make_shared<ThreadEnd>();
  std::shared_ptr<CancelSignal> cancel_;
  std::mutex thread_mu_;
  std::thread thread_;
};

/// Stops every link of `links` together, so silent boards cost one
/// darken_patience in all rather than one each. Blocks like stop().
void stop_all(std::span<const std::shared_ptr<LightsLink>> links);

}  // namespace zarbo::hardware
