/*
 * Keeps analyzer subscriptions as records in the shared cluster store and delivers them to the
 * viewers connected to this server. Controller calls write or erase records through
 * subscribed_here, subscribe_elsewhere and unsubscribe. start() hooks changed() to the store, so
 * records written by any server either stop a delivery or reach deliver(). deliver() feeds a
 * viewer from the local analyzer's fan-out when the session accepts the subscription, and
 * otherwise from one shared remote fan-out per results subject. delivering_ maps each subscription
 * key to the viewer and stop flag it currently serves, under mu_.
 */
#include "service/cluster_subscriptions.hpp"

#include <set>

#include "cluster/keys.hpp"
#include "cluster/results_publisher.hpp"
#include "common/log.hpp"
#include "proto/keys.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "session/identifiers.hpp"

namespace zarbo::service {

namespace pb = ::proto::grpc;
using session::shown_id;
using session::shown_token;

namespace {

// Callers skip records whose bytes fail to parse instead of reporting them.
std::optional<pb::AnalyzerSubscription> subscription_of(
    const cluster::Record& r) {
  pb::AnalyzerSubscription sub;
  if (!sub.ParseFromString(r.bytes)) return std::nullopt;
  return sub;
}

}  // namespace

void ClusterSubscriptions::start() {
  // The callback holds only a weak reference, so the store does not keep this object alive, and
  // changes that arrive after it is gone are ignored.
  store_->on_change([weak = weak_from_this()](const std::string& key,
                                              const cluster::Record* record) {
    if (auto self = weak.lock()) self->changed(key, record);
  });
}

void ClusterSubscriptions::analyzer_added(
    const std::string& token,
    const std::shared_ptr<audio::graph::AudioAnalyzerNode>& analyzer) {
  const auto d = analyzer->descriptor();
  // Publishes the descriptor so other servers can list the analyzer and subscribe to it. It then
  // starts a task that sends the analyzer's results to the subject that remote fan-outs open.
  store_->put(cluster::analyzer_key(token, d), d.SerializeAsString());
  runtime::spawn(runtime::executor(),
                 cluster::publish_results(store_->link(),
                                          cluster::results_subject(token, d),
                                          analyzer->subscribe()),
                 "results publisher");
}

void ClusterSubscriptions::subscribed_here(
    const std::string& token, const std::string& viewer_id,
    const pb::AudioAnalyzerDescriptor& analyzer,
    const std::shared_ptr<session::Viewer>& viewer, StopFlag stop) {
  pb::AnalyzerSubscription sub;
  sub.mutable_instance_id()->set_id(viewer_id);
  *sub.mutable_audio_analyzer_descriptor() = analyzer;
  const auto key = cluster::subscription_key(token, viewer_id, analyzer);
  store_->put(key, sub.SerializeAsString());
  std::lock_guard lk(mu_);
  // Noted by key so that unsubscribe() and a removed record can set this delivery's stop flag.
  delivering_[key] = Delivery{viewer, std::move(stop)};
}

Status ClusterSubscriptions::subscribe_elsewhere(
    const std::string& token, const std::string& controller_id,
    const std::string& viewer_id, const pb::AudioAnalyzerDescriptor& d) {
  auto session = registry_->find(token);
  const bool analyzer_here = session && session->analyzers->find(d);
  // The analyzer and the viewer may each be on this server or known only through the store. Either
  // one being absent gives NotFound.
  if (!analyzer_here && !store_->get(cluster::analyzer_key(token, d)))
    return Status::not_found(
        fmt::format("no audio analyzer {} found", proto::display(d)));
  const bool viewer_here = session && session->viewers->find(viewer_id);
  if (!viewer_here && !store_->viewers_elsewhere(token).contains(viewer_id))
    return Status::not_found(
        fmt::format("no viewer instance {} found", shown_id(viewer_id)));
  pb::AnalyzerSubscription sub;
  sub.mutable_instance_id()->set_id(viewer_id);
  *sub.mutable_audio_analyzer_descriptor() = d;
  const auto key = cluster::subscription_key(token, viewer_id, d);
  store_->put(key, sub.SerializeAsString());
  // A viewer on another server is not served here. That server's own changed() sees the new record
  // and delivers it.
  if (viewer_here) deliver(key, sub, token, controller_id);
  return Status::ok();
}

bool ClusterSubscriptions::unsubscribe(const std::string& token,
                                       const std::string& viewer_id,
                                       const pb::AudioAnalyzerDescriptor& d) {
  const auto key = cluster::subscription_key(token, viewer_id, d);
  // Read before the erase so the result says whether the cluster held the subscription; the local
  // stop flag is set either way.
  const bool had = store_->get(key).has_value();
  store_->erase(key);
  std::lock_guard lk(mu_);
  if (auto it = delivering_.find(key); it != delivering_.end()) {
    if (it->second.stop) it->second.stop->store(true);
    delivering_.erase(it);
  }
  return had;
}

void ClusterSubscriptions::viewer_connected(const std::string& token,
                                            const std::string& id) {
  for (const auto& [key, record] :
       store_->with_prefix(cluster::viewer_subscriptions_prefix(token, id)))
    if (auto sub = subscription_of(record))
      deliver(key, *sub, token, shown_id(record.node));
}

void ClusterSubscriptions::changed(const std::string& key,
                                   const cluster::Record* record) {
  // Only subscription records matter here. Analyzer and viewer records are read only when listing.
  if (!key.starts_with("s.")) return;
  // A null record means the key was removed, so any local delivery of it is stopped and forgotten.
  if (!record) {
    std::lock_guard lk(mu_);
    if (auto it = delivering_.find(key); it != delivering_.end()) {
      if (it->second.stop) it->second.stop->store(true);
      delivering_.erase(it);
    }
    return;
  }
  auto token = cluster::token_of_key(key);
  auto sub = subscription_of(*record);
  if (token && sub) deliver(key, *sub, *token, shown_id(record->node));
}

void ClusterSubscriptions::deliver(const std::string& key,
                                   const pb::AnalyzerSubscription& sub,
                                   const std::string& token,
                                   const std::string& controller_id) {
  auto session = registry_->find(token);
  if (!session) return;
  const auto& viewer_id = sub.instance_id().id();
  auto viewer = session->viewers->find(viewer_id);
  if (!viewer) return;  // not here; its server delivers
  const auto& d = sub.audio_analyzer_descriptor();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(mu_);
    auto& served = delivering_[key];
    // Returns only when this same viewer object is still served under an unstopped flag. A viewer
    // that reconnected is a different object, so it gets a new delivery.
    if (served.viewer.lock() == viewer && served.stop && !served.stop->load())
      return;  // already delivering to this very viewer
    served = Delivery{viewer, stop};
  }
  SubscriptionTarget target{viewer->update_tx, viewer->stream_tx,
                            viewer->info};
  SubscriptionNames names{controller_id, shown_id(viewer_id),
                          shown_token(token)};
  if (auto analyzer = session->analyzers->find(d)) {
    // The local analyzer is used only when the session takes the subscription (Insert::DONE). Any
    // other outcome, or no local analyzer, falls back to the cluster results for this subject.
    if (session->add_subscription({viewer_id, d, stop}) ==
        session::Insert::DONE) {
      fanouts_.of(analyzer)->add(std::move(target), std::move(names), stop);
      return;
    }
  }
  remote_fanout(token, d)->add(std::move(target), std::move(names),
                               std::move(stop));
}

std::shared_ptr<AnalyzerFanout> ClusterSubscriptions::remote_fanout(
    const std::string& token, const pb::AudioAnalyzerDescriptor& d) {
  const auto subject = cluster::results_subject(token, d);
  std::lock_guard lk(mu_);
  auto& remote = remote_[subject];
  // One remote results stream and fan-out per subject, opened on first use and kept afterwards, so
  // every local viewer of that analyzer shares one cluster subscription.
  if (!remote.fanout) {
    remote.results = cluster::RemoteResults::open(store_->link(), subject);
    remote.fanout =
        AnalyzerFanout::start(runtime::executor(), remote.results->subscribe());
  }
  return remote.fanout;
}

void ClusterSubscriptions::add_viewers_elsewhere(
    const std::string& token,
    google::protobuf::RepeatedPtrField<pb::ViewerInstanceInfo>& viewers) const {
  std::set<std::string> ids;
  for (auto& v : viewers) {
    // Each viewer already listed is tagged with this node, and its id is remembered so a viewer
    // known to several servers appears once.
    v.mutable_info()->set_node(store_->node());
    ids.insert(v.info().instance_id().id());
  }
  for (const auto& id : store_->viewers_elsewhere(token)) {
    if (ids.contains(id)) continue;
    auto record = store_->get(cluster::viewer_key(token, id));
    // A viewer named elsewhere without a readable record is left out.
    if (!record) continue;
    pb::InstanceInfo info;
    if (info.ParseFromString(record->bytes))
      *viewers.Add()->mutable_info() = std::move(info);
  }
}

void ClusterSubscriptions::add_elsewhere(pb::SessionStatus& status) const {
  add_elsewhere(*status.mutable_graph());
  add_viewers_elsewhere(status.graph().session_token().token(),
                        *status.mutable_viewers());
}

void ClusterSubscriptions::add_elsewhere(pb::Sessions& sessions) const {
  // Tokens already listed. Sessions that exist only on other servers are appended once, with just
  // their token and viewers.
  std::set<std::string> listed;
  auto add_viewers = [&](pb::SessionInfo& s) {
    listed.insert(s.session_token().token());
    add_viewers_elsewhere(s.session_token().token(), *s.mutable_viewers());
  };
  for (auto& s : *sessions.mutable_sessions()) add_viewers(s);
  for (const auto& token : store_->sessions_elsewhere()) {
    if (listed.contains(token)) continue;
    auto* s = sessions.add_sessions();
    s->mutable_session_token()->set_token(token);
    add_viewers(*s);
  }
}

void ClusterSubscriptions::add_elsewhere(pb::SessionGraph& graph) const {
  const auto& token = graph.session_token().token();
  const proto::KeyEq eq;
  // Analyzers ("a") and subscriptions ("s") held elsewhere are appended unless an entry equal by
  // KeyEq (and, for subscriptions, by viewer id) is already listed.
  for (const auto& [key, record] :
       store_->with_prefix(cluster::session_prefix("a", token))) {
    pb::AudioAnalyzerDescriptor d;
    if (!d.ParseFromString(record.bytes)) continue;
    bool listed = false;
    for (const auto& a : graph.analyzers()) listed = listed || eq(a, d);
    if (!listed) *graph.add_analyzers() = std::move(d);
  }
  for (const auto& [key, record] :
       store_->with_prefix(cluster::session_prefix("s", token))) {
    auto sub = subscription_of(record);
    if (!sub) continue;
    bool listed = false;
    for (const auto& s : graph.subscriptions())
      listed = listed || (s.instance_id().id() == sub->instance_id().id() &&
                          eq(s.audio_analyzer_descriptor(),
                             sub->audio_analyzer_descriptor()));
    if (!listed) *graph.add_subscriptions() = std::move(*sub);
  }
}

}  // namespace zarbo::service
