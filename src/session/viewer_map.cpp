/*
 * Tracks a session's viewers by instance id and gives new viewers the smallest free decimal
 * number, also counting viewers on other servers when a store is shared. Numeric ids are tracked
 * through filled_, below which every number is taken or released, and released_, so finding a free
 * number rarely scans. Inserts happen in connect; removals go through erase_locked, which reports
 * the leave to the store.
 */
#include "session/viewer_map.hpp"

#include <mutex>

#include "common/log.hpp"
#include "session/identifiers.hpp"

namespace zarbo::session {

namespace {

// The number whose decimal text `id` is (no sign, no leading zero), or 0.
std::size_t number_of(const std::string& id) {
  // Capping at 19 digits keeps n * 10 + digit within a 64-bit std::size_t. A leading zero or a
  // non-digit gives 0, which is never recorded as released.
  if (id.empty() || id.size() > 19 || id[0] == '0') return 0;
  std::size_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::shared_ptr<Viewer> ViewerMap::find(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

Result<ViewerJoin> ViewerMap::connect(ViewerConnect c, const Config& config) {
  const std::string token_text = shown_token(c.token);
  std::unique_lock lk(mu_);
  // The fresh number is worked out even when the client names itself: its
  // lines are written either way.
  Result<std::string> fresh;
  // In a cluster the viewers on other servers count and keep their ids.
  std::set<std::string> elsewhere;
  if (store_) {
    elsewhere = store_->viewers_elsewhere(c.token);
    std::erase_if(elsewhere,
                  [&](const std::string& id) { return map_.contains(id); });
  }
  const std::size_t count = map_.size() + elsewhere.size();
  if (config.max_viewers && count >= *config.max_viewers) {
    fresh = fail(Status::unavailable(fmt::format(
        "maximum number of viewers ({}) exceeded", *config.max_viewers)));
  } else {
    log_out("session {} has {} viewers", token_text, count);
    // The smallest free number is at most count + 1.
    auto n = smallest_free_number_locked();
    // Ids on other servers are not tracked by filled_ or released_, so the candidate is stepped
    // past them here.
    while (elsewhere.contains(std::to_string(n)) ||
           map_.contains(std::to_string(n)))
      ++n;
    // With count ids in all, some number in 1..count+1 is free in both sets, and the loop starts
    // no higher than it. For example, ids 1, 2, 3 give count 3 and n = 4.
    if (n <= count + 1)
      fresh = std::to_string(n);
    else
      fresh = fail(Status::internal("failed to generate instance id"));
  }
  // Only a connect without a chosen id fails on fresh's error; a named id goes on to insert or
  // reconnect.
  if (!c.chosen) {
    if (!fresh) return fail(std::move(fresh.error()));
    c.chosen = std::move(*fresh);
  }
  std::string id = std::move(*c.chosen);
  const std::string id_text = shown_id(id);
  log_out("[viewer] connect: {} {}", token_text, id_text);

  auto [it, inserted] = map_.try_emplace(id);
  if (!inserted) {
    log_out("instance {} in session {} reconnected", id_text, token_text);
    it->second->stream_tx->replace(std::move(c.sender));
    log_out("exiting");
    return ViewerJoin{std::move(id), it->second, false, nullptr};
  }
  log_out("instance {} in session {} connected", id_text, token_text);
  ::proto::grpc::InstanceInfo info;
  info.mutable_session_token()->set_token(c.token);
  info.mutable_instance_id()->set_id(id);
  info.set_state(::proto::grpc::DISCONNECTED);
  if (store_) store_->viewer_joined(c.token, id);
  it->second = std::make_shared<Viewer>(Viewer{
      .stream_tx = std::make_shared<StreamCell>(std::move(c.sender)),
      .update_tx = std::move(c.updates),
      .config = config,
      .info = std::make_shared<InfoCell>(std::move(info)),
  });
  return ViewerJoin{std::move(id), it->second, true, nullptr};
}

std::shared_ptr<Viewer> ViewerMap::remove(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  auto out = std::move(it->second);
  erase_locked(id);
  return out;
}

bool ViewerMap::remove_if_same(const std::string& id,
                               const std::shared_ptr<StreamCell>& stream) {
  std::shared_ptr<Viewer> removed;  // dropped outside the lock
  std::unique_lock lk(mu_);
  auto it = map_.find(id);
  // A viewer removed and then reconnected under the same id has a new StreamCell, so the pointers
  // differ. A reconnect that only replaced the sender keeps the cell and is removed.
  if (it == map_.end() || it->second->stream_tx != stream) return false;
  removed = std::move(it->second);
  return erase_locked(id);
}

std::vector<::proto::grpc::ViewerInstanceInfo> ViewerMap::infos() const {
  std::vector<::proto::grpc::ViewerInstanceInfo> out;
  std::shared_lock lk(mu_);
  out.reserve(map_.size());
  for (const auto& [id, v] : map_) out.push_back(v->info_message());
  return out;
}

void ViewerMap::share_with(std::shared_ptr<RegistryStore> store,
                           std::string token) {
  std::unique_lock lk(mu_);
  store_ = std::move(store);
  token_ = std::move(token);
}

bool ViewerMap::erase_locked(const std::string& id) {
  if (map_.erase(id) == 0) return false;
  if (store_) store_->viewer_left(token_, id);
  // Numbers above filled_ are not recorded, because the scan from filled_ + 1 finds them anyway.
  if (auto n = number_of(id); n != 0 && n <= filled_) released_.insert(n);
  return true;
}

std::size_t ViewerMap::smallest_free_number_locked() {
  // A free number up to filled_ is among the released ones; those that
  // were taken again are dropped on the way.
  while (!released_.empty()) {
    auto n = *released_.begin();
    // For example, with released_ {2, 5} and 2 taken again by a named connect, 2 is erased and 5
    // is returned.
    if (!map_.contains(std::to_string(n))) return n;
    released_.erase(released_.begin());
  }
  while (map_.contains(std::to_string(filled_ + 1))) ++filled_;
  return filled_ + 1;
}

}  // namespace zarbo::session
