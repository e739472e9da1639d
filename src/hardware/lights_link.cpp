#include "hardware/lights_link.hpp"

#include <system_error>

#include "common/log.hpp"

namespace zarbo::hardware {

Result<std::shared_ptr<LightsLink>, std::string> LightsLink::start(
    LEDSerialController controller,
    ::proto::grpc::AudioAnalyzerDescriptor analyzer) {
  std::shared_ptr<LightsLink> link(
      new LightsLink(controller.lights(), std::move(analyzer)));
  try {
    std::lock_guard lk(link->thread_mu_);
    link->thread_ =
        std::thread([controller = std::move(controller), colors = link->colors_,
                     status = link->status_]() mutable {
          drive_lights(controller, *colors, status.get());
          // The queue was closed: the strips go dark before the port closes.
          if (auto r = controller.update_color(Color{}); !r)
            log_out("failed to update color: {}", to_string(r.error()));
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
  if (thread_.joinable()) thread_.detach();
}

void LightsLink::stop() {
  stopping_->store(true);
  colors_->close();
  std::lock_guard lk(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace zarbo::hardware
