#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/cluster_store.hpp"
#include "cluster/remote_results.hpp"
#include "common/result.hpp"
#include "remote.pb.h"
#include "service/analyzer_fanout.hpp"
#include "service/forwarders.hpp"
#include "session/registry.hpp"

namespace zarbo::service {

/// A session spread over the servers of a cluster: subscriptions live in
/// the shared state, and each server delivers to its own viewers, from its
/// own analyzers through their fan-out, or from another server's through
/// one subscription to its published results per analyzer. A viewer that
/// comes back to any server gets its subscriptions again with no
/// controller call.
/// Thread safety: any thread.
class ClusterSubscriptions
    : public std::enable_shared_from_this<ClusterSubscriptions> {
 public:
  ClusterSubscriptions(std::shared_ptr<cluster::ClusterStore> store,
                       std::shared_ptr<session::Registry> registry)
      : store_(std::move(store)), registry_(std::move(registry)) {}

  /// Starts following the shared state.
  void start();

  const std::shared_ptr<cluster::ClusterStore>& store() const {
    return store_;
  }
  /// The fan-out steps of this server's analyzers.
  AnalyzerFanouts& fanouts() { return fanouts_; }

  /// An analyzer of this server: the cluster learns of it and gets its
  /// results.
  void analyzer_added(
      const std::string& token,
      const std::shared_ptr<audio::graph::AudioAnalyzerNode>& analyzer);

  /// A subscription a controller of this server made between a viewer and
  /// an analyzer that are both here (already delivering under `stop`).
  void subscribed_here(const std::string& token, const std::string& viewer_id,
                       const ::proto::grpc::AudioAnalyzerDescriptor& analyzer,
                       const std::shared_ptr<session::Viewer>& viewer,
                       StopFlag stop);

  /// A subscription where the viewer or the analyzer is on another server:
  /// NotFound as on one server when neither the cluster knows them.
  Status subscribe_elsewhere(const std::string& token,
                             const std::string& controller_id,
                             const std::string& viewer_id,
                             const ::proto::grpc::AudioAnalyzerDescriptor& d);

  /// Ends the subscription everywhere; true when the cluster had it.
  bool unsubscribe(const std::string& token, const std::string& viewer_id,
                   const ::proto::grpc::AudioAnalyzerDescriptor& d);

  /// A viewer connected here: it gets the subscriptions it has.
  void viewer_connected(const std::string& token, const std::string& id);

  /// Adds what other servers hold to a listing of this server's.
  void add_elsewhere(::proto::grpc::Sessions& sessions) const;
  void add_elsewhere(::proto::grpc::SessionGraph& graph) const;
  void add_elsewhere(::proto::grpc::SessionStatus& status) const;

 private:
  struct Delivery {
    std::weak_ptr<session::Viewer> viewer;
    StopFlag stop;
  };
  struct Remote {
    std::shared_ptr<cluster::RemoteResults> results;
    std::shared_ptr<AnalyzerFanout> fanout;
  };

  void changed(const std::string& key, const cluster::Record* record);
  // Marks `viewers` (of session `token`) as this server's and adds those
  // connected to other servers.
  void add_viewers_elsewhere(
      const std::string& token,
      google::protobuf::RepeatedPtrField<::proto::grpc::ViewerInstanceInfo>&
          viewers) const;
  // Delivers the subscription `key` to its viewer if it is here and not
  // served yet.
  void deliver(const std::string& key,
               const ::proto::grpc::AnalyzerSubscription& sub,
               const std::string& token, const std::string& controller_id);
  std::shared_ptr<AnalyzerFanout> remote_fanout(
      const std::string& token, const ::proto::grpc::AudioAnalyzerDescriptor& d);

  const std::shared_ptr<cluster::ClusterStore> store_;
  const std::shared_ptr<session::Registry> registry_;
  AnalyzerFanouts fanouts_;

  std::mutex mu_;
  std::map<std::string, Delivery> delivering_;  // by subscription key
  std::map<std::string, Remote> remote_;        // by subject
};

}  // namespace zarbo::service
