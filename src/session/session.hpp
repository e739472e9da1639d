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
#include "session/guarded_map.hpp"
#include "session/session_settings.hpp"
#include "session/viewer.hpp"
#include "session/viewer_map.hpp"

namespace zarbo::audio::graph {
class AudioInputNode;
class AudioOutputNode;
class AudioAnalyzerNode;
}  // namespace zarbo::audio::graph

namespace zarbo::hardware {
class LightsLink;
}  // namespace zarbo::hardware

namespace zarbo::session {

using ControllerMap = GuardedMap<std::string, std::shared_ptr<Controller>>;
using InputMap = GuardedMap<::proto::grpc::AudioInputDescriptor,
                            std::shared_ptr<audio::graph::AudioInputNode>,
                            proto::KeyHash, proto::KeyEq>;
using OutputMap = GuardedMap<::proto::grpc::AudioOutputDescriptor,
                             std::shared_ptr<audio::graph::AudioOutputNode>,
                             proto::KeyHash, proto::KeyEq>;
using AnalyzerMap = GuardedMap<::proto::grpc::AudioAnalyzerDescriptor,
                               std::shared_ptr<audio::graph::AudioAnalyzerNode>,
                               proto::KeyHash, proto::KeyEq>;

/// A viewer's subscription to an analyzer, as controllers see and end it.
struct Subscription {
  std::string viewer_id;
  ::proto::grpc::AudioAnalyzerDescriptor analyzer;
  /// Set when the subscription ends: by a controller, to end its forwarder
  /// at the next result, or by the forwarder once the viewer is gone.
  std::shared_ptr<std::atomic<bool>> stop;

  bool ended() const { return stop->load(std::memory_order_acquire); }
};

/// The subscriptions of a session, in the order they were made. Ended ones
/// are dropped at the next add, so a session whose viewers come and go
/// holds only about as many as are live.
/// Thread safety: any thread.
class SubscriptionList {
 public:
  /// Drops the ended subscriptions, then appends `sub`. The session adds
  /// through Session::add_subscription, which checks the analyzer first.
  void add(Subscription sub);

  /// Every live subscription.
  std::vector<Subscription> entries() const;

  /// Entries held, ended ones not dropped yet included.
  std::size_t held() const;

  /// Ends and drops every live subscription for which `pred` holds;
  /// returns how many.
  template <class Pred>
  std::size_t end_if(Pred pred) {
    std::lock_guard lk(mu_);
    std::size_t ended = 0;
    std::erase_if(list_, [&](const Subscription& sub) {
      if (sub.ended()) return true;
      if (!pred(sub)) return false;
      sub.stop->store(true, std::memory_order_release);
      ++ended;
      return true;
    });
    return ended;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Subscription> list_;
};

/// LED boards driven by the session's analyzers, by serial port.
using LightsMap =
    GuardedMap<std::string, std::shared_ptr<hardware::LightsLink>>;

/// How an insert into a session ended.
enum class Insert {
  DONE,
  TAKEN,            // the key is in the map already
  PARENT_MISSING,   // what the entry follows (its input or analyzer) is gone
  SESSION_REMOVED,  // the registry dropped the session meanwhile
};

/// One session: its viewers and controllers and the audio graph its
/// controllers build. Owned by the registry, never copied; removed once it
/// has stayed empty for a while (Registry::remove_empty_sessions).
/// Lock order: registry; viewers or controllers; inputs; outputs or
/// analyzers; lights or subscriptions; an entry's own cells. The methods
/// below take them in that order and release them before returning.
/// Thread safety: any thread.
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
  const std::shared_ptr<SettingsCell> settings =
      std::make_shared<SettingsCell>(config.playout_delay_ms);

  /// The session with its controllers and viewers as they are now.
  ::proto::grpc::SessionInfo info() const;

  /// Inserts and starts `node` unless its descriptor is taken. Every insert
  /// below first looks whether the session was removed, under the lock of
  /// the map it inserts into, so nothing lands in a dropped session.
  Insert add_input(const std::shared_ptr<audio::graph::AudioInputNode>& node);
  /// Inserts and starts `node` while `input` is in the session, so the
  /// input's removal sees every node that reads it.
  Insert add_output(const ::proto::grpc::AudioInputDescriptor& input,
                    const std::shared_ptr<audio::graph::AudioOutputNode>& node);
  Insert add_analyzer(
      const ::proto::grpc::AudioInputDescriptor& input,
      const std::shared_ptr<audio::graph::AudioAnalyzerNode>& node);
  /// Records `sub` while its analyzer is in the session, so the analyzer's
  /// removal ends it.
  Insert add_subscription(Subscription sub);
  /// Records `link` on `port` while its analyzer is in the session.
  Insert add_lights(const std::string& port,
                    std::shared_ptr<hardware::LightsLink> link);

  /// What remove_input found: the node taken out, or nothing and the
  /// display forms of the outputs and analyzers that still read the input
  /// (sorted), or neither when there is no such input.
  struct InputRemoval {
    std::shared_ptr<audio::graph::AudioInputNode> node;
    std::vector<std::string> users;
  };
  InputRemoval remove_input(const ::proto::grpc::AudioInputDescriptor& d);

  /// What remove_analyzer took out: the node (null when absent) and the
  /// lights that followed it; its subscriptions are ended.
  struct AnalyzerRemoval {
    std::shared_ptr<audio::graph::AudioAnalyzerNode> node;
    std::vector<std::shared_ptr<hardware::LightsLink>> lights;
  };
  AnalyzerRemoval remove_analyzer(
      const ::proto::grpc::AudioAnalyzerDescriptor& d);

  /// Write locks of the viewers, controllers, inputs, outputs and analyzers,
  /// taken without waiting, when all of them are empty: holding them, the
  /// registry marks the session removed before anyone inserts. Empty when a
  /// map holds something or is busy.
  std::vector<std::unique_lock<std::shared_mutex>> lock_if_empty();

  /// Set, under the write locks of lock_if_empty, when the registry drops
  /// the session.
  std::atomic<bool> removed{false};
  /// Since when the registry has seen the session empty; the registry's
  /// lock guards it.
  std::optional<std::chrono::steady_clock::time_point> empty_since;

 private:
  // Inserts and starts `node`, which reads `input`, into `readers` (the
  // outputs or the analyzers) while the input is in the session.
  template <class Map, class Node>
  Insert add_reader(const ::proto::grpc::AudioInputDescriptor& input,
                    Map& readers, const Node& node);
};

/// The current wall-clock time as a protobuf timestamp.
google::protobuf::Timestamp now_timestamp();

}  // namespace zarbo::session
