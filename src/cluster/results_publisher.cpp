#include "cluster/results_publisher.hpp"

namespace zarbo::cluster {

boost::asio::awaitable<void> publish_results(
    std::shared_ptr<ClusterLink> link, std::string subject,
    audio::graph::AnalysisReceiver results) {
  std::string bytes;
  for (;;) {
    auto item = co_await results.recv();
    if (!item) {
      if (item.error().closed()) co_return;
      continue;  // lagged: the newest results follow
    }
    if (!**item) continue;  // analysis errors stay on this server
    bytes.clear();
    (**item)->SerializeToString(&bytes);
    link->publish(subject, bytes);
  }
}

}  // namespace zarbo::cluster
