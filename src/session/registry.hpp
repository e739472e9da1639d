#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/result.hpp"
#include "server/config.hpp"
#include "session/session.hpp"

namespace zarbo::session {

/// Every session of the server, by token. Sessions are created by viewers
/// only, and removed once they have held no viewer and no audio node for
/// viewer_timeout seconds.
/// Thread safety: any thread. The lock is held only for short sections
/// that never wait on I/O; it is the outermost lock of the session model.
class Registry {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<Session>>;

  explicit Registry(server::Config config) : config_(std::move(config)) {}

  /// Creates a session under a fresh random token (at most 100 draws),
  /// honouring max_sessions.
  Result<std::string> new_session();

  /// The smallest free viewer number of `token`'s session, creating that
  /// session if needed; honours max_viewers. Reserves nothing.
  Result<std::string> new_viewer_instance(const std::string& token);

  /// The session named `token`, or null.
  std::shared_ptr<Session> find(const std::string& token) const;

  /// Runs `f(Map&)` under the write lock: lookups and inserts in `f` are
  /// one atomic step. `f` must not wait on anything.
  template <class F>
  decltype(auto) with_write_lock(F&& f) {
    std::unique_lock lk(mu_);
    return f(sessions_);
  }

  /// Runs `f(const Map&)` under the read lock. `f` must not wait.
  template <class F>
  decltype(auto) with_read_lock(F&& f) const {
    std::shared_lock lk(mu_);
    return f(static_cast<const Map&>(sessions_));
  }

  /// Inserts a session for `token` unless one exists; returns it.
  /// The caller holds the write lock (inside with_write_lock).
  std::shared_ptr<Session> get_or_insert_locked(Map& m,
                                                const std::string& token) const;

  /// Removes every session that has been seen empty (no viewer, no
  /// controller, no input, output or analyzer) on an earlier call and for
  /// at least viewer_timeout seconds up to `now`; returns how many. Called
  /// periodically, so a session is gone between viewer_timeout and
  /// viewer_timeout plus one period after it became empty, and never on the
  /// first look. A session whose maps are busy is left for the next call.
  std::size_t remove_empty_sessions(std::chrono::steady_clock::time_point now);

  const server::Config& config() const { return config_; }

 private:
  mutable std::shared_mutex mu_;
  Map sessions_;
  const server::Config config_;
};

}  // namespace zarbo::session
