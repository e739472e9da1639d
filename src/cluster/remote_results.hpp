#pragma once

#include <memory>
#include <string>

#include "audio/graph/analyzer_node.hpp"
#include "cluster/cluster_link.hpp"
#include "runtime/broadcast.hpp"

namespace zarbo::cluster {

/// The results of an analyzer on another server, as a receiver like the
/// local analyzer's: one NATS subscription per analyzer on this server,
/// whatever number of local viewers follow it. Keeps as many results for a
/// slow receiver as an analyzer does.
/// Thread safety: any thread.
class RemoteResults : public std::enable_shared_from_this<RemoteResults> {
 public:
  static std::shared_ptr<RemoteResults> open(std::shared_ptr<ClusterLink> link,
                                             const std::string& subject);

  audio::graph::AnalysisReceiver subscribe() const {
    return sender_.subscribe();
  }

 private:
  RemoteResults() = default;
  void received(std::string bytes);

  runtime::BroadcastSender<audio::graph::AnalysisItem> sender_{
      audio::graph::AudioAnalyzerNode::results_kept};
  std::shared_ptr<SubjectSubscription> subscription_;
};

}  // namespace zarbo::cluster
