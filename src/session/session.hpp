#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/config.hpp"
#include "proto/keys.hpp"
#include "remote.pb.h"
#include "session/viewer.hpp"

namespace zarbo::audio::graph {
class AudioInputNode;
class AudioOutputNode;
class AudioAnalyzerNode;
}  // namespace zarbo::audio::graph

namespace zarbo::hardware {
class LightsLink;
}  // namespace zarbo::hardware

namespace zarbo::session {

/// A map behind its own reader-writer lock, shared by handle so tasks can
/// keep it alive without the registry. Held only for short sections that
/// never wait on I/O.
template <class K, class V, class Hash = std::hash<K>,
          class Eq = std::equal_to<K>>
struct GuardedMap {
  mutable std::shared_mutex mu;
  std::unordered_map<K, V, Hash, Eq> map;
};

/// The viewers of a session by instance id. It also keeps what finding the
/// smallest free viewer number needs, so a connect into a session of n
/// viewers does not probe n numbers: erase viewers only through
/// erase_locked.
struct ViewerMap : GuardedMap<std::string, std::shared_ptr<Viewer>> {
  /// Removes `id`; true when it was present. The caller holds `mu` for
  /// writing.
  bool erase_locked(const std::string& id);
  /// The smallest n >= 1 whose decimal text is not an id. The caller holds
  /// `mu` for writing.
  std::size_t smallest_free_number_locked();

 private:
  // Invariant: each of 1..filled_ is an id or is in released_.
  std::size_t filled_ = 0;
  std::set<std::size_t> released_;
};

using ControllerMap = GuardedMap<std::string, std::shared_ptr<Controller>>;
using InputMap =
    GuardedMap<::proto::grpc::AudioInputDescriptor,
               std::shared_ptr<audio::graph::AudioInputNode>, proto::KeyHash,
               proto::KeyEq>;
using OutputMap =
    GuardedMap<::proto::grpc::AudioOutputDescriptor,
               std::shared_ptr<audio::graph::AudioOutputNode>, proto::KeyHash,
               proto::KeyEq>;
using AnalyzerMap =
    GuardedMap<::proto::grpc::AudioAnalyzerDescriptor,
               std::shared_ptr<audio::graph::AudioAnalyzerNode>, proto::KeyHash,
               proto::KeyEq>;

/// A viewer's subscription to an analyzer, as controllers see and end it.
struct Subscription {
  std::string viewer_id;
  ::proto::grpc::AudioAnalyzerDescriptor analyzer;
  /// Set to end the subscription's forwarder (at its next result).
  std::shared_ptr<std::atomic<bool>> stop;
};

/// The subscriptions of a session, in the order they were made.
struct SubscriptionList {
  mutable std::mutex mu;
  std::vector<Subscription> list;
};

/// LED boards driven by the session's analyzers, by serial port.
using LightsMap =
    GuardedMap<std::string, std::shared_ptr<hardware::LightsLink>>;

/// One session: its viewers and controllers and the audio graph its
/// controllers build. Owned by the registry, never copied; removed once it
/// has stayed empty for a while (Registry::remove_empty_sessions).
/// Lock order: registry, then one of the maps, then an entry's own cells.
struct Session {
  Session(std::string token, Config config);

  const std::string token;
  const Config config;
  const google::protobuf::Timestamp started;

  const std::shared_ptr<ControllerMap> controllers =
      std::make_shared<ControllerMap>();
  const std::shared_ptr<ViewerMap> viewers = std::make_shared<ViewerMap>();
  const std::shared_ptr<AnalyzerMap> analyzers =
      std::make_shared<AnalyzerMap>();
  const std::shared_ptr<InputMap> inputs = std::make_shared<InputMap>();
  const std::shared_ptr<OutputMap> outputs = std::make_shared<OutputMap>();
  const std::shared_ptr<SubscriptionList> subscriptions =
      std::make_shared<SubscriptionList>();
  const std::shared_ptr<LightsMap> lights = std::make_shared<LightsMap>();

  /// The session with its controllers and viewers as they are now.
  ::proto::grpc::SessionInfo info() const;

  /// Set, under the write locks of every map, when the registry drops the
  /// session: whoever inserts must look at it under its map's lock.
  std::atomic<bool> removed{false};
  /// Since when the registry has seen the session empty; the registry's
  /// lock guards it.
  std::optional<std::chrono::steady_clock::time_point> empty_since;
};

/// The current wall-clock time as a protobuf timestamp.
google::protobuf::Timestamp now_timestamp();

}  // namespace zarbo::session
