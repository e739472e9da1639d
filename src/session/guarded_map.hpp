#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarbo::session {

struct Session;

/// A map behind its own reader-writer lock, shared by handle so tasks can
/// keep it alive without the registry. Every method holds the lock only for
/// its own short section, which never waits on I/O; values are handles that
/// callers copy out and use after the lock is gone.
/// Thread safety: any thread.
template <class K, class V, class Hash = std::hash<K>,
          class Eq = std::equal_to<K>>
class GuardedMap {
 public:
  /// The value under `key`; empty when absent.
  V find(const K& key) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? V{} : it->second;
  }

  /// Every entry as it is now.
  std::vector<std::pair<K, V>> entries() const {
    std::shared_lock lk(mu_);
    return {map_.begin(), map_.end()};
  }

  /// Takes the entry under `key` out and hands its value to the caller, who
  /// drops it outside the lock; empty when absent.
  V take(const K& key) {
    std::unique_lock lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return V{};
    V out = std::move(it->second);
    map_.erase(it);
    return out;
  }

  /// Takes out every entry for which `pred(value)` holds.
  template <class Pred>
  std::vector<V> take_if(Pred pred) {
    std::vector<V> out;
    std::unique_lock lk(mu_);
    std::erase_if(map_, [&](auto& entry) {
      if (!pred(entry.second)) return false;
      out.push_back(std::move(entry.second));
      return true;
    });
    return out;
  }

 private:
  // The session's own sections span two maps (an entry and what it
  // depends on) and take the locks in the order its header fixes.
  friend struct Session;

  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash, Eq> map_;
};

}  // namespace zarbo::session
