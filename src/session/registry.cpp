#include "session/registry.hpp"

#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "proto/text_forms.hpp"
#include "session/metadata.hpp"
#include "session/token.hpp"

namespace zarbo::session {

std::shared_ptr<Session> Registry::get_or_insert_locked(
    Map& m, const std::string& token) const {
  auto [it, inserted] = m.try_emplace(token);
  if (inserted) it->second = std::make_shared<Session>(token, config_);
  return it->second;
}

Result<std::string> Registry::new_session() {
  std::unique_lock lk(mu_);
  log_out("there are {} sessions", sessions_.size());
  if (config_.max_sessions && sessions_.size() >= *config_.max_sessions)
    return fail(Status::unavailable(fmt::format(
        "maximum number of sessions ({}) exceeded", *config_.max_sessions)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string token = random_token();
    if (sessions_.contains(token)) continue;
    sessions_.emplace(token, std::make_shared<Session>(token, config_));
    return token;
  }
  return fail(Status::internal("failed to generate a new session token"));
}

Result<std::string> Registry::new_viewer_instance(const std::string& token) {
  log_out("[viewer] new instance id for session: {}",
          shown_token(token));
  std::unique_lock lk(mu_);
  auto session = get_or_insert_locked(sessions_, token);
  std::unique_lock vlk(session->viewers->mu);
  auto& viewers = *session->viewers;
  std::size_t count = viewers.map.size();
  if (config_.max_viewers && count >= *config_.max_viewers)
    return fail(Status::unavailable(fmt::format(
        "maximum number of viewers ({}) exceeded", *config_.max_viewers)));
  log_out("session {} has {} viewers", shown_token(token), count);
  // The smallest free number is at most count + 1.
  if (auto n = viewers.smallest_free_number_locked(); n <= count + 1)
    return std::to_string(n);
  return fail(Status::internal("failed to generate instance id"));
}

namespace {

// True when every map of `s` is empty. Each map's write lock is taken
// without waiting and, when the session is empty, handed to `held`, so the
// caller can mark it removed before anyone inserts. A busy map counts as in
// use.
bool lock_if_empty(Session& s, std::vector<std::unique_lock<std::shared_mutex>>& held) {
  held.clear();
  auto take = [&](auto& m) {
    std::unique_lock lk(m.mu, std::try_to_lock);
    if (!lk.owns_lock() || !m.map.empty()) return false;
    held.push_back(std::move(lk));
    return true;
  };
  return take(*s.viewers) && take(*s.controllers) && take(*s.inputs) &&
         take(*s.outputs) && take(*s.analyzers);
}

}  // namespace

std::size_t Registry::remove_empty_sessions(
    std::chrono::steady_clock::time_point now) {
  const auto idle = std::chrono::seconds(config_.viewer_timeout);
  std::vector<std::shared_ptr<Session>> removed;
  std::vector<std::unique_lock<std::shared_mutex>> held;
  {
    std::unique_lock lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      if (!lock_if_empty(s, held)) {
        s.empty_since.reset();
        ++it;
        continue;
      }
      if (!s.empty_since) {
        s.empty_since = now;
        ++it;
        continue;
      }
      if (now - *s.empty_since < idle) {
        ++it;
        continue;
      }
      s.removed.store(true, std::memory_order_release);
      held.clear();
      removed.push_back(std::move(it->second));
      it = sessions_.erase(it);
    }
    held.clear();
  }
  for (const auto& s : removed)
    log_out("removed empty session {}", shown_token(s->token));
  return removed.size();
}

std::shared_ptr<Session> Registry::find(const std::string& token) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(token);
  return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace zarbo::session
