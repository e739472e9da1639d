#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_link.hpp"
#include "session/registry_store.hpp"

namespace zarbo::cluster {

/// A record of the shared state: the server that wrote it and its bytes
/// (a serialized message).
struct Record {
  std::string node;
  std::string bytes;
  bool operator==(const Record&) const = default;
};

/// The cluster's shared state, in one JetStream key-value bucket, mirrored
/// in memory by a watch (never polled). This server's own records (its
/// viewers, analyzers, the subscriptions its controllers made) are kept
/// here too and written again after every outage, so a restarted NATS
/// loses nothing; a heartbeat record tells the others it is alive. Records
/// of a server whose heartbeat is older than viewer_timeout are removed by
/// whichever server sees it first.
///
/// The blocking client calls run on one thread of its own ("zarbo
/// cluster"); changes seen from other servers are told to the listener on
/// the runtime's executor. Reads of the mirror never wait on the network.
/// Thread safety: any thread.
class ClusterStore : public session::RegistryStore,
                     public std::enable_shared_from_this<ClusterStore> {
 public:
  /// Called with each record another server put (value set) or removed.
  using Listener =
      std::function<void(const std::string& key, const Record* record)>;

  static std::shared_ptr<ClusterStore> start(std::shared_ptr<ClusterLink> link,
                                             std::uint64_t viewer_timeout);
  ~ClusterStore() override;

  const std::string& node() const { return link_->node(); }
  const std::shared_ptr<ClusterLink>& link() const { return link_; }

  /// Writes a record of this server's (or removes one, its own or a
  /// departed server's) and keeps it written.
  void put(const std::string& key, std::string bytes);
  void erase(const std::string& key);

  std::optional<Record> get(const std::string& key) const;
  /// Every record under `prefix`, by key.
  std::vector<std::pair<std::string, Record>> with_prefix(
      const std::string& prefix) const;
  /// True for this server and for one whose heartbeat is recent.
  bool alive(const std::string& node) const;

  /// Set once, before records of others may arrive.
  void on_change(Listener listener);

  // session::RegistryStore
  std::set<std::string> viewers_elsewhere(
      const std::string& token) const override;
  std::set<std::string> sessions_elsewhere() const override;
  void viewer_joined(const std::string& token, const std::string& id) override;
  void viewer_left(const std::string& token, const std::string& id) override;

 private:
  using Mirror = std::map<std::string, Record>;

  ClusterStore(std::shared_ptr<ClusterLink> link, std::uint64_t viewer_timeout)
      : link_(std::move(link)), viewer_timeout_(viewer_timeout) {}
  void run();
  bool alive_locked(const std::string& node, std::int64_t now_ms) const;
  // Records another server wrote and the mirror does not hold as such.
  void apply(const std::string& key, std::optional<Record> record,
             Mirror& into, bool tell);
  void tell(std::string key, std::optional<Record> record);

  const std::shared_ptr<ClusterLink> link_;
  const std::uint64_t viewer_timeout_;

  mutable std::mutex mu_;
  Mirror mirror_;
  // This server's writes: the value to keep, or nullopt to remove.
  std::map<std::string, std::optional<std::string>> own_;
  std::set<std::string> dirty_;
  // When a server's name first came with a record, in ms since the epoch.
  std::map<std::string, std::int64_t> first_seen_;
  Listener listener_;

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// Framing of a record's value in the bucket.
std::string encode_record(const Record& r);
std::optional<Record> decode_record(std::string_view value);

}  // namespace zarbo::cluster
