/*
 * Keeps the server's sessions in one map behind a reader-writer lock. Writers hold it across
 * lookup and insertion, and each session built here is linked to the cluster store when one is
 * set. In a cluster, the store's sessions held elsewhere count for limits and token collisions.
 */
#include "session/registry.hpp"

#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "proto/text_forms.hpp"
#include "session/identifiers.hpp"
#include "session/token.hpp"

namespace zarbo::session {

std::shared_ptr<Session> Registry::get_or_insert_locked(
    const std::string& token) {
  // The new slot starts empty and is filled only on insertion, so an existing session is returned
  // as it is.
  auto [it, inserted] = sessions_.try_emplace(token);
  if (inserted) it->second = make_session_locked(token);
  return it->second;
}

std::shared_ptr<Session> Registry::make_session_locked(
    const std::string& token) {
  auto s = std::make_shared<Session>(token, config_);
  if (store_) s->viewers->share_with(store_, token);
  return s;
}

void Registry::use_store(std::shared_ptr<RegistryStore> store) {
  std::unique_lock lk(mu_);
  store_ = std::move(store);
  for (auto& [token, s] : sessions_) s->viewers->share_with(store_, token);
}

Result<std::string> Registry::new_session() {
  std::unique_lock lk(mu_);
  // In a cluster the sessions held only elsewhere count as well.
  std::size_t count = sessions_.size();
  const auto elsewhere =
      store_ ? store_->sessions_elsewhere() : std::set<std::string>{};
  for (const auto& t : elsewhere)
    if (!sessions_.contains(t)) ++count;
  log_out("there are {} sessions", count);
  if (config_.max_sessions && count >= *config_.max_sessions)
    return fail(Status::unavailable(fmt::format(
        "maximum number of sessions ({}) exceeded", *config_.max_sessions)));
  // Each draw is checked against local and remote tokens; after 100 collisions the call fails with
  // internal.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string token = random_token();
    if (sessions_.contains(token)) continue;
    if (elsewhere.contains(token)) continue;
    sessions_.emplace(token, make_session_locked(token));
    return token;
  }
  return fail(Status::internal("failed to generate a new session token"));
}

Result<ViewerJoin> Registry::connect_viewer(ViewerConnect c) {
  log_out("[viewer] new instance id for session: {}", shown_token(c.token));
  std::unique_lock lk(mu_);
  auto session = get_or_insert_locked(c.token);
  auto viewers = session->viewers;
  // The registry's write lock is held through the map's connect; a successful join is then given
  // the map and settings handles its stream task uses.
  auto joined = viewers->connect(std::move(c), config_);
  if (joined) {
    joined->viewers = std::move(viewers);
    joined->settings = session->settings;
  }
  return joined;
}

std::size_t Registry::remove_empty_sessions(
    std::chrono::steady_clock::time_point now) {
  const auto idle = std::chrono::seconds(config_.viewer_timeout);
  std::vector<std::shared_ptr<Session>> removed;
  {
    std::unique_lock lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      // An empty vector means some map was busy or occupied, which resets the empty clock.
      auto held = s.lock_if_empty();
      if (held.empty()) {
        s.empty_since.reset();
        ++it;
        continue;
      }
      // The first empty sighting only starts the clock. With viewer_timeout 10, a session first
      // seen empty at t=0 is removed on the first later call with now at least 10.
      if (!s.empty_since) {
        s.empty_since = now;
        ++it;
        continue;
      }
      if (now - *s.empty_since < idle) {
        ++it;
        continue;
      }
      // The flag is set while all five maps' locks are held, so an insert that takes one of those
      // locks afterwards sees it and returns SESSION_REMOVED.
      s.removed.store(true, std::memory_order_release);
      held.clear();
      removed.push_back(std::move(it->second));
      it = sessions_.erase(it);
    }
  }
  // Logging runs after mu_ is released.
  for (const auto& s : removed)
    log_out("removed empty session {}", shown_token(s->token));
  return removed.size();
}

std::shared_ptr<Session> Registry::find(const std::string& token) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(token);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Registry::adopt(const std::string& token) {
  std::unique_lock lk(mu_);
  // Unknown tokens return null without inserting anything.
  if (!sessions_.contains(token) &&
      !(store_ && store_->sessions_elsewhere().contains(token)))
    return nullptr;
  return get_or_insert_locked(token);
}

std::vector<std::shared_ptr<Session>> Registry::sessions() const {
  std::vector<std::shared_ptr<Session>> out;
  std::shared_lock lk(mu_);
  out.reserve(sessions_.size());
  for (const auto& [token, s] : sessions_) out.push_back(s);
  return out;
}

}  // namespace zarbo::session
