#include "cluster/cluster_store.hpp"

#include <nats/nats.h>

#include <boost/asio/post.hpp>

#include "cluster/keys.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "remote.pb.h"

namespace zarbo::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* bucket = "zarbo";
constexpr auto heartbeat_period = 2s;
// How long the thread waits for a change before it writes and beats again.
constexpr int watch_slice_ms = 50;
constexpr auto initial_patience = 3s;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The node a viewer record names, from its InstanceInfo.
std::string viewer_node(const Record& r) {
  ::proto::grpc::InstanceInfo info;
  if (!info.ParseFromString(r.bytes)) return r.node;
  return info.node().empty() ? r.node : info.node();
}

// The bucket, made on first use. A cluster given three or more NATS URLs
// keeps three copies, so losing one NATS server loses no record.
kvStore* open_bucket(jsCtx* js, int replicas) {
  kvStore* kv = nullptr;
  if (js_KeyValue(&kv, js, bucket) == NATS_OK) return kv;
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = bucket;
  cfg.History = 1;
  cfg.Replicas = replicas;
  if (js_CreateKeyValue(&kv, js, &cfg) == NATS_OK) return kv;
  // Another server may have made it meanwhile.
  if (js_KeyValue(&kv, js, bucket) == NATS_OK) return kv;
  return nullptr;
}

}  // namespace

std::string encode_record(const Record& r) { return r.node + '\n' + r.bytes; }

std::optional<Record> decode_record(std::string_view value) {
  auto nl = value.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return Record{std::string(value.substr(0, nl)),
                std::string(value.substr(nl + 1))};
}

std::shared_ptr<ClusterStore> ClusterStore::start(
    std::shared_ptr<ClusterLink> link, std::uint64_t viewer_timeout) {
  std::shared_ptr<ClusterStore> self(
      new ClusterStore(std::move(link), viewer_timeout));
  self->put(node_key(self->node()), std::to_string(now_ms()));
  self->thread_ = std::thread([raw = self.get()] { raw->run(); });
  return self;
}

ClusterStore::~ClusterStore() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void ClusterStore::put(const std::string& key, std::string bytes) {
  std::lock_guard lk(mu_);
  mirror_[key] = Record{node(), bytes};
  own_[key] = std::move(bytes);
  dirty_.insert(key);
}

void ClusterStore::erase(const std::string& key) {
  std::lock_guard lk(mu_);
  mirror_.erase(key);
  own_[key] = std::nullopt;
  dirty_.insert(key);
}

std::optional<Record> ClusterStore::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = mirror_.find(key);
  if (it == mirror_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Record>> ClusterStore::with_prefix(
    const std::string& prefix) const {
  std::vector<std::pair<std::string, Record>> out;
  std::lock_guard lk(mu_);
  for (auto it = mirror_.lower_bound(prefix);
       it != mirror_.end() && it->first.starts_with(prefix); ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

bool ClusterStore::alive(const std::string& n) const {
  std::lock_guard lk(mu_);
  return alive_locked(n, now_ms());
}

bool ClusterStore::alive_locked(const std::string& n,
                                std::int64_t now) const {
  if (n == node()) return true;
  auto it = mirror_.find(node_key(n));
  // A server whose first beat has not come yet counts from when its first
  // record came.
  std::int64_t beat = 0;
  if (it != mirror_.end()) {
    beat = std::strtoll(it->second.bytes.c_str(), nullptr, 10);
  } else if (auto seen = first_seen_.find(n); seen != first_seen_.end()) {
    beat = seen->second;
  }
  // The last beat may be up to a period older than the server's end: a
  // server counts as gone only once viewer_timeout has surely passed.
  return now - beat <= static_cast<std::int64_t>(viewer_timeout_) * 1000 +
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               heartbeat_period)
                               .count();
}

void ClusterStore::on_change(Listener listener) {
  std::lock_guard lk(mu_);
  listener_ = std::move(listener);
}

std::set<std::string> ClusterStore::viewers_elsewhere(
    const std::string& token) const {
  std::set<std::string> out;
  const auto prefix = session_prefix("v", token);
  const auto now = now_ms();
  std::lock_guard lk(mu_);
  for (auto it = mirror_.lower_bound(prefix);
       it != mirror_.end() && it->first.starts_with(prefix); ++it) {
    const auto where = viewer_node(it->second);
    if (where == node() || !alive_locked(where, now)) continue;
    auto id = from_part(std::string_view(it->first).substr(prefix.size()));
    if (id) out.insert(std::move(*id));
  }
  return out;
}

std::set<std::string> ClusterStore::sessions_elsewhere() const {
  std::set<std::string> out;
  const auto now = now_ms();
  std::lock_guard lk(mu_);
  for (const auto& [key, r] : mirror_) {
    const bool viewer = key.starts_with("v."), analyzer = key.starts_with("a.");
    if (!viewer && !analyzer) continue;
    const auto where = viewer ? viewer_node(r) : r.node;
    if (where == node() || !alive_locked(where, now)) continue;
    if (auto t = token_of_key(key)) out.insert(std::move(*t));
  }
  return out;
}

void ClusterStore::viewer_joined(const std::string& token,
                                 const std::string& id) {
  ::proto::grpc::InstanceInfo info;
  info.mutable_session_token()->set_token(token);
  info.mutable_instance_id()->set_id(id);
  info.set_state(::proto::grpc::CONNECTED);
  const auto ms = now_ms();
  info.mutable_connected_since()->set_seconds(ms / 1000);
  info.mutable_connected_since()->set_nanos(static_cast<int>(ms % 1000) * 1000000);
  info.set_node(node());
  put(viewer_key(token, id), info.SerializeAsString());
}

void ClusterStore::viewer_left(const std::string& token,
                               const std::string& id) {
  // Only while the record is still ours: a viewer that moved to another
  // server keeps the record that server wrote.
  const auto key = viewer_key(token, id);
  {
    std::lock_guard lk(mu_);
    auto it = mirror_.find(key);
    if (it != mirror_.end() && viewer_node(it->second) != node()) return;
  }
  erase(key);
  for (auto& [k, r] : with_prefix(viewer_subscriptions_prefix(token, id)))
    erase(k);
}

void ClusterStore::tell(std::string key, std::optional<Record> record) {
  // Called with mu_ held; the listener runs later, on the runtime.
  if (!listener_) return;
  asio::post(link_->executor(), [listener = listener_, key = std::move(key),
                                 record = std::move(record)] {
    listener(key, record ? &*record : nullptr);
  });
}

void ClusterStore::apply(const std::string& key, std::optional<Record> record,
                         Mirror& into, bool notify) {
  if (record) {
    first_seen_.try_emplace(record->node, now_ms());
    if (key.starts_with("v."))
      first_seen_.try_emplace(viewer_node(*record), now_ms());
  }
  // This server's own records stay as it wrote them: written again when
  // another server removed one, given up when another server took it (a
  // viewer that moved there).
  if (auto own = own_.find(key); own != own_.end()) {
    if (!own->second) return;
    if (!record) {
      dirty_.insert(key);
      return;
    }
    if (record->node == node()) return;
    own_.erase(own);
  }
  auto it = into.find(key);
  if (record) {
    if (it != into.end() && it->second == *record) return;
    into[key] = *record;
  } else {
    if (it == into.end()) return;
    into.erase(it);
  }
  if (notify) tell(key, std::move(record));
}

void ClusterStore::run() {
  set_thread_name("zarbo cluster");
  const int replicas = link_->replicas();
  while (!stopping_.load()) {
    if (!link_->connected()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    kvWatcher* watcher = nullptr;
    if (natsConnection_JetStream(&js, link_->connection(), nullptr) == NATS_OK)
      kv = open_bucket(js, replicas);
    if (kv && kvStore_Watch(&watcher, kv, ">", nullptr) != NATS_OK)
      watcher = nullptr;
    if (!watcher) {
      if (kv) kvStore_Destroy(kv);
      if (js) jsCtx_Destroy(js);
      std::this_thread::sleep_for(500ms);
      continue;
    }
    {
      // Everything of ours is written again: the bucket may have been lost.
      std::lock_guard lk(mu_);
      for (const auto& [key, value] : own_) dirty_.insert(key);
    }
    // The watch first delivers every record, then a null entry; until then
    // the records go into a fresh mirror, which then replaces the old one.
    std::optional<Mirror> initial(std::in_place);
    const auto watched = std::chrono::steady_clock::now();
    auto last_beat = watched - heartbeat_period;
    while (!stopping_.load() && link_->connected()) {
      // A watch made while a just-made replicated bucket settles may never
      // deliver: made again when its first records do not come.
      if (initial && std::chrono::steady_clock::now() - watched > initial_patience)
        break;
      std::vector<std::pair<std::string, std::optional<std::string>>> writes;
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(mu_);
        if (now - last_beat >= heartbeat_period) {
          last_beat = now;
          own_[node_key(node())] = std::to_string(now_ms());
          dirty_.insert(node_key(node()));
          // Viewers of servers gone quiet for viewer_timeout are removed,
          // and the subscriptions of viewers that are gone. Not before the
          // mirror is whole.
          const auto ms = now_ms();
          for (const auto& [key, r] : mirror_) {
            if (initial) break;
            const bool viewer = key.starts_with("v.");
            if ((viewer && own_.contains(key)) ||
                (!viewer && !key.starts_with("s.")))
              continue;
            std::optional<std::string> where;
            if (viewer) {
              where = viewer_node(r);
            } else if (auto it = mirror_.find("v." + key.substr(2, key.rfind('.') - 2));
                       it != mirror_.end()) {
              where = viewer_node(it->second);
            }
            // A viewer record naming this server that it does not keep is
            // left from an earlier run under the same name.
            const bool stale = viewer && where == node();
            if (stale || !where || !alive_locked(*where, ms)) {
              own_[key] = std::nullopt;
              dirty_.insert(key);
            }
          }
        }
        // A key given up since it was marked is no longer ours to write.
        for (const auto& key : dirty_)
          if (auto own = own_.find(key); own != own_.end())
            writes.emplace_back(key, own->second);
        dirty_.clear();
      }
      bool failed = false;
      for (auto& [key, value] : writes) {
        natsStatus s;
        if (value) {
          const auto bytes = encode_record(Record{node(), *value});
          s = kvStore_Put(nullptr, kv, key.c_str(), bytes.data(),
                          static_cast<int>(bytes.size()));
        } else {
          s = kvStore_Delete(kv, key.c_str());
        }
        std::lock_guard lk(mu_);
        if (s != NATS_OK) {
          dirty_.insert(key);
          failed = true;
        } else if (!value) {
          auto it = own_.find(key);
          if (it != own_.end() && !it->second) own_.erase(it);
          mirror_.erase(key);
        }
      }
      if (failed) break;

      kvEntry* e = nullptr;
      natsStatus s = kvWatcher_Next(&e, watcher, watch_slice_ms);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) break;
      std::lock_guard lk(mu_);
      if (!e) {
        if (initial) {
          // Tell what changed while this server did not watch.
          for (const auto& [key, r] : *initial) apply(key, r, mirror_, true);
          std::vector<std::string> gone;
          for (const auto& [key, r] : mirror_)
            if (!own_.contains(key) && !initial->contains(key))
              gone.push_back(key);
          for (const auto& key : gone) apply(key, std::nullopt, mirror_, true);
          initial.reset();
        }
        continue;
      }
      const std::string key = kvEntry_Key(e);
      std::optional<Record> record;
      if (kvEntry_Operation(e) == kvOp_Put)
        record = decode_record(std::string_view(
            static_cast<const char*>(kvEntry_Value(e)),
            static_cast<std::size_t>(kvEntry_ValueLen(e))));
      kvEntry_Destroy(e);
      if (initial) {
        if (record) (*initial)[key] = std::move(*record);
      } else {
        apply(key, std::move(record), mirror_, true);
      }
    }
    kvWatcher_Stop(watcher);
    kvWatcher_Destroy(watcher);
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
    if (!stopping_.load()) std::this_thread::sleep_for(100ms);
  }
}

}  // namespace zarbo::cluster
