#include "session/session.hpp"

#include <chrono>
#include <mutex>

namespace zarbo::session {

google::protobuf::Timestamp now_timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs.count());
  ts.set_nanos(static_cast<std::int32_t>(nanos.count()));
  return ts;
}

namespace {

// The number whose decimal text `id` is (no sign, no leading zero), or 0.
std::size_t number_of(const std::string& id) {
  if (id.empty() || id.size() > 19 || id[0] == '0') return 0;
  std::size_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

bool ViewerMap::erase_locked(const std::string& id) {
  if (map.erase(id) == 0) return false;
  if (auto n = number_of(id); n != 0 && n <= filled_) released_.insert(n);
  return true;
}

std::size_t ViewerMap::smallest_free_number_locked() {
  // A free number up to filled_ is among the released ones; those that
  // were taken again are dropped on the way.
  while (!released_.empty()) {
    auto n = *released_.begin();
    if (!map.contains(std::to_string(n))) return n;
    released_.erase(released_.begin());
  }
  while (map.contains(std::to_string(filled_ + 1))) ++filled_;
  return filled_ + 1;
}

Session::Session(std::string t, Config c)
    : token(std::move(t)), config(std::move(c)), started(now_timestamp()) {}

::proto::grpc::SessionInfo Session::info() const {
  ::proto::grpc::SessionInfo out;
  out.mutable_session_token()->set_token(token);
  {
    std::shared_lock lk(controllers->mu);
    for (const auto& [id, c] : controllers->map)
      *out.add_controllers()->mutable_info() = c->info->get();
  }
  {
    std::shared_lock lk(viewers->mu);
    for (const auto& [id, v] : viewers->map)
      *out.add_viewers() = v->info_message();
  }
  *out.mutable_started() = started;
  return out;
}

}  // namespace zarbo::session
