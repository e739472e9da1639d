/*
 * Brings results published on another server's subject into this process. Each message is decoded
 * and handed to every receiver obtained from subscribe().
 */
#include "cluster/remote_results.hpp"

namespace zarbo::cluster {

std::shared_ptr<RemoteResults> RemoteResults::open(
    std::shared_ptr<ClusterLink> link, const std::string& subject) {
  std::shared_ptr<RemoteResults> self(new RemoteResults());
  self->subscription_ = link->subscribe(
      subject, [weak = std::weak_ptr<RemoteResults>(self)](std::string bytes) {
        if (auto self = weak.lock()) self->received(std::move(bytes));
      });
  return self;
}

void RemoteResults::received(std::string bytes) {
  audio::graph::AnalysisResult result;
  if (!result.ParseFromString(bytes)) return;  // not ours to show
  // Without receivers the result is simply not kept.
  (void)sender_.send(std::make_shared<const Result<
                         audio::graph::AnalysisResult,
                         audio::graph::AudioAnalysisError>>(std::move(result)));
}

}  // namespace zarbo::cluster
