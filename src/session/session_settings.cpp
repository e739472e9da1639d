/*
 * Holds a session's playout delay in an atomic that sinks share, and counts each change on a watch
 * so viewer streams know to read get() again. The mutex in set() makes versions rise in the order
 * values were stored.
 */
#include "session/session_settings.hpp"

#include <fmt/format.h>

namespace zarbo::session {

SettingsCell::SettingsCell(std::int32_t playout_delay_ms)
    : delay_(std::make_shared<std::atomic<std::int32_t>>(playout_delay_ms)),
      changes_(runtime::make_watch<std::uint64_t>(0).first) {}

::proto::grpc::SessionSettings SettingsCell::get() const {
  ::proto::grpc::SessionSettings s;
  s.set_playout_delay_ms(delay_->load(std::memory_order_relaxed));
  return s;
}

void SettingsCell::set(const ::proto::grpc::SessionSettings& s) {
  std::lock_guard lk(mu_);
  // exchange stores the new delay and returns the old one; if they are equal nothing changed, so
  // no version is sent.
  if (delay_->exchange(s.playout_delay_ms(), std::memory_order_relaxed) ==
      s.playout_delay_ms())
    return;
  (void)changes_.send(++version_);  // fails only when nobody watches
}

std::optional<std::string> invalid_settings(
    const ::proto::grpc::SessionSettings& s) {
  const auto d = s.playout_delay_ms();
  if (d < 0 || d > SettingsCell::max_playout_delay_ms)
    return fmt::format("playout delay {} ms is out of range (0 to {})", d,
                       SettingsCell::max_playout_delay_ms);
  return std::nullopt;
}

}  // namespace zarbo::session
