#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/config.hpp"
#include "common/result.hpp"
#include "session/registry_store.hpp"
#include "session/session.hpp"
#include "session/viewer_map.hpp"

namespace zarbo::session {

/// Every session of the server, by token. Sessions are created by viewers
/// only, and removed once they have held no viewer and no audio node for
/// viewer_timeout seconds.
/// Thread safety: any thread. The lock is held only for short sections
/// that never wait on I/O; it is the outermost lock of the session model.
class Registry {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<Session>>;

  explicit Registry(Config config) : config_(std::move(config)) {}

  /// Creates a session under a fresh random token (at most 100 draws),
  /// honouring max_sessions.
  Result<std::string> new_session();

  /// Connects a viewer to `c.token`'s session, creating that session if
  /// needed (see ViewerMap::connect). The id is chosen and the viewer
  /// inserted in one section under the registry's write lock, so two
  /// connects never share a fresh id and no sweep drops the session
  /// between.
  Result<ViewerJoin> connect_viewer(ViewerConnect c);

  /// Shares the viewers with the other servers of a cluster, and counts
  /// theirs against the limits; set once, before serving.
  void use_store(std::shared_ptr<RegistryStore> store);

  /// The session named `token`, or null.
  std::shared_ptr<Session> find(const std::string& token) const;

  /// The session named `token`, made here when another server of the
  /// cluster holds it; null otherwise.
  std::shared_ptr<Session> adopt(const std::string& token);

  /// Every session as it is now.
  std::vector<std::shared_ptr<Session>> sessions() const;

  /// Removes every session that has been seen empty (no viewer, no
  /// controller, no input, output or analyzer) on an earlier call and for
  /// at least viewer_timeout seconds up to `now`; returns how many. Called
  /// periodically, so a session is gone between viewer_timeout and
  /// viewer_timeout plus one period after it became empty, and never on the
  /// first look. A session whose maps are busy is left for the next call.
  std::size_t remove_empty_sessions(std::chrono::steady_clock::time_point now);

 private:
  // The session of `token`, inserted when absent; mu_ held for writing.
  std::shared_ptr<Session> get_or_insert_locked(const std::string& token);
  // A new session under `token`; mu_ held for writing.
  std::shared_ptr<Session> make_session_locked(const std::string& token);

  mutable std::shared_mutex mu_;
  Map sessions_;
  const Config config_;
  std::shared_ptr<RegistryStore> store_;  // under mu_
};

}  // namespace zarbo::session
