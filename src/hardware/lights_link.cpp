/*
 * Starts and stops the thread that drives one set of LED strips, fed either by a colour queue to a
 * serial board (start) or by a frame mailbox to a network target (start_network). The thread holds
 * its own copies of the shared queue, status and ThreadEnd record, so it can finish after the link
 * is gone, and it reports through ThreadEnd::finish whether the final black went out. Stopping
 * takes two steps: request_stop closes the feed and fixes a cut-off time, then stop waits until
 * that time, cancels a serial board if needed, and joins. stop_all calls every request_stop before
 * any stop so that all cut-offs run at once.
 */
#include "hardware/lights_link.hpp"

#include <system_error>

#include "common/log.hpp"

namespace zarbo::hardware {

Result<std::shared_ptr<LightsLink>, std::string> LightsLink::start(
    LEDSerialController controller,
    ::proto::grpc::AudioAnalyzerDescriptor analyzer) {
  // The constructor is private, so make_shared cannot reach it and new is used instead.
  std::shared_ptr<LightsLink> link(
      new LightsLink(controller.lights(), std::move(analyzer)));
  // Only serial links get cancel_; stop() uses a null cancel_ to recognise a network link.
  link->cancel_ = controller.cancel_signal();
  link->colors_ = std::make_shared<ColorQueue>();
  try {
    // thread_ is assigned under thread_mu_, so stop() and the destructor never see it half moved.
    std::lock_guard lk(link->thread_mu_);
    // The lambda captures copies of the shared pointers, so a detached thread keeps the queue,
    // status and end record alive after the link is destroyed.
    link->thread_ = std::thread([controller = std::move(controller),
                                 colors = link->colors_, status = link->status_,
                                 end = link->end_]() mutable {
      drive_lights(controller, *colors, status.get());
      // The queue was closed: the strips go dark before the port closes.
      bool dark = false;
      // A fired signal means stop()'s cut-off has passed, so no black is sent and dark stays
      // false.
      if (!controller.cancel_signal()->fired()) {
        auto r = controller.update_color(Color{});
        dark = r.has_value();
        // A failure after cancellation is expected and is not logged.
        if (!r && !controller.cancel_signal()->fired())
          log_out("failed to update color: {}", to_string(r.error()));
      }
      end->finish(dark);
    });
  } catch (const std::system_error& e) {
    // The std::thread constructor throws system_error when no thread can be created; the link is
    // then dropped.
    return fail(std::string(e.what()));
  }
  return link;
}

Result<std::shared_ptr<LightsLink>, std::string> LightsLink::start_network(
    NetworkLightsSetup setup, ::proto::grpc::Lights lights,
    ::proto::grpc::AudioAnalyzerDescriptor analyzer,
    std::optional<::proto::grpc::AudioAnalyzerDescriptor> beat_analyzer) {
  std::shared_ptr<LightsLink> link(
      new LightsLink(std::move(lights), std::move(analyzer)));
  link->beat_analyzer_ = std::move(beat_analyzer);
  link->frames_ = std::make_shared<FrameMailbox>(setup.pixels);
  try {
    std::lock_guard lk(link->thread_mu_);
    link->thread_ = std::thread([setup = std::move(setup),
                                 frames = link->frames_, status = link->status_,
                                 end = link->end_] {
      end->finish(drive_network_lights(setup, *frames, *status));
    });
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  return link;
}

LightsLink::~LightsLink() {
  // A link dropped without stop() (the server ends) leaves its thread to
  // the process, as the lights always did.
  std::lock_guard lk(thread_mu_);
  // Destroying a joinable std::thread would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

void LightsLink::request_stop() {
  stopping_->store(true);
  if (colors_) colors_->close();
  if (frames_) frames_->close();
  std::lock_guard lk(end_->mu);
  // Only the first call sets the deadline, so a later call cannot extend it. For example, if
  // request_stop runs at t and stop runs at t+100ms, stop waits until t+300ms at most.
  if (!end_->cut_off_at)
    end_->cut_off_at = std::chrono::steady_clock::now() + darken_patience;
}

LightsLink::Ending LightsLink::stop() {
  request_stop();
  std::lock_guard lk(thread_mu_);
  bool dark = false;
  {
    std::unique_lock end_lk(end_->mu);
    const bool ended = end_->cv.wait_until(end_lk, *end_->cut_off_at,
                                           [this] { return end_->ended; });
    if (!ended && !cancel_) {
      // A network target still waiting for its resolver: it ends on its
      // own when the answer comes and needs nothing of this link.
      end_lk.unlock();
      if (thread_.joinable()) thread_.detach();
      return Ending::NOT_DARK;
    }
    // Fires the controller's cancel signal so that the thread's pending waits end, then waits
    // without a limit for finish().
    if (!ended) cancel_->fire();
    end_->cv.wait(end_lk, [this] { return end_->ended; });
    dark = end_->dark;
  }
  // A second stop() finds the thread already joined and returns the recorded result.
  if (thread_.joinable()) thread_.join();
  return dark ? Ending::DARK : Ending::NOT_DARK;
}

void stop_all(std::span<const std::shared_ptr<LightsLink>> links) {
  for (const auto& link : links) link->request_stop();
  // Each stop() reuses the deadline set in the first loop.
  for (const auto& link : links) link->stop();
}

}  // namespace zarbo::hardware
