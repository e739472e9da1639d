#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "hardware/led_serial_controller.hpp"
#include "hardware/lights.hpp"
#include "remote.pb.h"

namespace zarbo::hardware {

/// LED strips following one analyzer: the lights thread on a board whose
/// port is already open, the colour queue that feeds it, and what
/// controllers see of it.
/// Thread safety: all members may be called from any thread.
class LightsLink {
 public:
  /// Starts the lights thread on `controller`; fails with the system's
  /// reason when it refuses a thread.
  static Result<std::shared_ptr<LightsLink>, std::string> start(
      LEDSerialController controller,
      ::proto::grpc::AudioAnalyzerDescriptor analyzer);

  ~LightsLink();
  LightsLink(const LightsLink&) = delete;
  LightsLink& operator=(const LightsLink&) = delete;

  const ::proto::grpc::Lights& lights() const { return lights_; }
  const ::proto::grpc::AudioAnalyzerDescriptor& analyzer() const {
    return analyzer_;
  }
  const std::shared_ptr<ColorQueue>& colors() const { return colors_; }
  LightsStatus::Snapshot status() const { return status_->snapshot(); }

  /// Set once stop() began; the lights forwarder ends when it sees it.
  const std::shared_ptr<std::atomic<bool>>& stopping() const {
    return stopping_;
  }

  /// Sends black to every strip, closes the port and waits for the lights
  /// thread to end. Blocks (a silent board for up to the write timeout):
  /// call it off the runtime's threads.
  void stop();

 private:
  LightsLink(::proto::grpc::Lights lights,
             ::proto::grpc::AudioAnalyzerDescriptor analyzer)
      : lights_(std::move(lights)), analyzer_(std::move(analyzer)) {}

  ::proto::grpc::Lights lights_;
  ::proto::grpc::AudioAnalyzerDescriptor analyzer_;
  std::shared_ptr<ColorQueue> colors_ = std::make_shared<ColorQueue>();
  std::shared_ptr<LightsStatus> status_ = std::make_shared<LightsStatus>();
  std::shared_ptr<std::atomic<bool>> stopping_ =
      std::make_shared<std::atomic<bool>>(false);
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace zarbo::hardware
