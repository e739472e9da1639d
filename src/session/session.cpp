/*
 * Implements a session's guarded maps of nodes and its subscription list. An addition that depends
 * on a parent takes the parent map's lock shared before the child's lock, so the parent cannot be
 * removed between the check and the insert. Each addition rechecks the removed flag under a map
 * lock, and removals hand the taken nodes back to the caller.
 */
#include "session/session.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "hardware/lights_link.hpp"
#include "proto/text_forms.hpp"

namespace zarbo::session {

google::protobuf::Timestamp now_timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // For times after the epoch nanos is the sub-second remainder, 0 to 999999999, so it fits the
  // int32 field.
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs.count());
  ts.set_nanos(static_cast<std::int32_t>(nanos.count()));
  return ts;
}

Session::Session(std::string t, Config c)
    : token(std::move(t)), config(std::move(c)), started(now_timestamp()) {}

::proto::grpc::SessionInfo Session::info() const {
  ::proto::grpc::SessionInfo out;
  out.mutable_session_token()->set_token(token);
  // entries() is a snapshot, so each controller's info is read without the map's lock.
  for (const auto& [id, c] : controllers->entries())
    *out.add_controllers()->mutable_info() = c->info->get();
  for (auto& v : viewers->infos()) *out.add_viewers() = std::move(v);
  *out.mutable_started() = started;
  return out;
}

std::vector<Subscription> SubscriptionList::entries() const {
  std::lock_guard lk(mu_);
  std::vector<Subscription> live;
  // Ended subscriptions are skipped but stay until the next add prunes them, so held() can exceed
  // entries().size().
  for (const auto& sub : list_)
    if (!sub.ended()) live.push_back(sub);
  return live;
}

std::size_t SubscriptionList::held() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

void SubscriptionList::add(Subscription sub) {
  std::lock_guard lk(mu_);
  std::erase_if(list_, [](const Subscription& s) { return s.ended(); });
  list_.push_back(std::move(sub));
}

namespace {

// Inserts and starts `node` in `map`, whose write lock the caller holds.
template <class Map, class Node>
Insert insert_node_locked(const Session& s, Map& map, const Node& node) {
  // The sweep sets removed while holding these map locks, so an insert either lands before the
  // sweep looks or sees the flag.
  if (s.removed.load(std::memory_order_acquire)) return Insert::SESSION_REMOVED;
  // A duplicate descriptor keeps the existing node and returns TAKEN without starting the new one.
  auto [it, inserted] = map.try_emplace(node->descriptor(), node);
  if (!inserted) return Insert::TAKEN;
  node->start();
  return Insert::DONE;
}

}  // namespace

Insert Session::add_input(
    const std::shared_ptr<audio::graph::AudioInputNode>& node) {
  std::unique_lock lk(inputs->mu_);
  return insert_node_locked(*this, inputs->map_, node);
}

Insert Session::add_output(
    const ::proto::grpc::AudioInputDescriptor& input,
    const std::shared_ptr<audio::graph::AudioOutputNode>& node) {
  return add_reader(input, *outputs, node);
}

Insert Session::add_analyzer(
    const ::proto::grpc::AudioInputDescriptor& input,
    const std::shared_ptr<audio::graph::AudioAnalyzerNode>& node) {
  return add_reader(input, *analyzers, node);
}

template <class Map, class Node>
Insert Session::add_reader(const ::proto::grpc::AudioInputDescriptor& input,
                           Map& readers, const Node& node) {
  // The read lock on inputs stays held across the insert; remove_input needs it for writing, so
  // the parent input cannot go first.
  std::shared_lock in_lk(inputs->mu_);
  if (!inputs->map_.contains(input)) return Insert::PARENT_MISSING;
  std::unique_lock lk(readers.mu_);
  return insert_node_locked(*this, readers.map_, node);
}

Insert Session::add_subscription(Subscription sub) {
  // remove_analyzer's take needs the write lock, so it ends every subscription added before it.
  std::shared_lock an_lk(analyzers->mu_);
  if (removed.load(std::memory_order_acquire)) return Insert::SESSION_REMOVED;
  if (!analyzers->map_.contains(sub.analyzer)) return Insert::PARENT_MISSING;
  subscriptions->add(std::move(sub));
  return Insert::DONE;
}

Insert Session::add_lights(const std::string& port,
                           std::shared_ptr<hardware::LightsLink> link) {
  std::shared_lock an_lk(analyzers->mu_);
  // Both locks are held over the check and the insert, so no link lands for an analyzer already
  // taken out.
  std::unique_lock lk(lights->mu_);
  if (removed.load(std::memory_order_acquire)) return Insert::SESSION_REMOVED;
  if (!analyzers->map_.contains(link->analyzer()))
    return Insert::PARENT_MISSING;
  if (!lights->map_.emplace(port, std::move(link)).second) return Insert::TAKEN;
  return Insert::DONE;
}

Session::InputRemoval Session::remove_input(
    const ::proto::grpc::AudioInputDescriptor& wanted) {
  InputRemoval out;
  std::unique_lock lk(inputs->mu_);
  auto it = inputs->map_.find(wanted);
  // An unknown descriptor gives an empty result: no node, no users.
  if (it == inputs->map_.end()) return out;
  const proto::KeyEq eq;
  {
    // The input map's write lock also keeps add_reader from adding a user during this scan.
    std::shared_lock out_lk(outputs->mu_);
    for (const auto& [d, n] : outputs->map_)
      if (eq(d.input(), wanted)) out.users.push_back(proto::display(d));
  }
  {
    std::shared_lock an_lk(analyzers->mu_);
    for (const auto& [d, n] : analyzers->map_)
      if (eq(d.input(), wanted)) out.users.push_back(proto::display(d));
  }
  if (!out.users.empty()) {
    // Sorted, the users read in a fixed order; the input stays in its map.
    std::sort(out.users.begin(), out.users.end());
    return out;
  }
  out.node = std::move(it->second);
  inputs->map_.erase(it);
  return out;
}

Session::AnalyzerRemoval Session::remove_analyzer(
    const ::proto::grpc::AudioAnalyzerDescriptor& wanted) {
  AnalyzerRemoval out;
  out.node = analyzers->take(wanted);
  if (!out.node) return out;
  // Subscribers and lights are added only while the analyzer is in the
  // map, so once it is out these are all there will be.
  const proto::KeyEq eq;
  subscriptions->end_if(
      [&](const Subscription& sub) { return eq(sub.analyzer, wanted); });
  // A link goes if either its analyzer or its optional beat analyzer is the removed one.
  out.lights = lights->take_if([&](const auto& link) {
    return eq(link->analyzer(), wanted) ||
           (link->beat_analyzer() && eq(*link->beat_analyzer(), wanted));
  });
  return out;
}

std::vector<std::unique_lock<std::shared_mutex>> Session::lock_if_empty() {
  std::vector<std::unique_lock<std::shared_mutex>> held;
  // Each map is looked at only while its lock is held; && stops at the
  // first busy or non-empty one.
  auto empty_under = [&](std::shared_mutex& mu, const auto& map) {
    std::unique_lock lk(mu, std::try_to_lock);
    // try_to_lock never waits: a map held by another thread counts as not empty this pass.
    if (!lk.owns_lock() || !map.empty()) return false;
    held.push_back(std::move(lk));
    return true;
  };
  // Lights and subscriptions are not looked at.
  if (empty_under(viewers->mu_, viewers->map_) &&
      empty_under(controllers->mu_, controllers->map_) &&
      empty_under(inputs->mu_, inputs->map_) &&
      empty_under(outputs->mu_, outputs->map_) &&
      empty_under(analyzers->mu_, analyzers->map_))
    return held;
  // Clearing releases any locks taken before the busy or non-empty map, so the caller holds
  // nothing.
  held.clear();
  return held;
}

}  // namespace zarbo::session
