#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "audio/graph/analyzer_node.hpp"
#include "cluster/cluster_link.hpp"

namespace zarbo::cluster {

/// Publishes each result of an analyzer of this server once, encoded with
/// sequence 0, on the analyzer's subject; the servers whose viewers follow
/// it number the results per subscription. Ends when the results end.
/// While the cluster is out of reach results are dropped, not queued.
boost::asio::awaitable<void> publish_results(
    std::shared_ptr<ClusterLink> link, std::string subject,
    audio::graph::AnalysisReceiver results);

}  // namespace zarbo::cluster
