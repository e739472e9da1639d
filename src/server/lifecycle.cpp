/*
 * Counts running serving tasks under one mutex, wakes wait_for() through idle_ whenever one ends,
 * and keeps the last error and the shortest requested grace.
 */
#include "server/lifecycle.hpp"

namespace zarbo::server {

void Lifecycle::started() {
  std::lock_guard lk(mu_);
  ++running_;
  error_.reset();
}

void Lifecycle::ended(std::optional<std::string> error) {
  {
    std::lock_guard lk(mu_);
    // The check keeps an unmatched ended() from wrapping the unsigned count below zero.
    if (running_ > 0) --running_;
    if (error) error_ = std::move(error);
  }
  idle_.notify_all();
}

bool Lifecycle::wait_for(std::optional<Duration> timeout) {
  std::unique_lock lk(mu_);
  auto idle = [&] { return running_ == 0; };
  if (!timeout) {
    idle_.wait(lk, idle);
    return true;
  }
  return idle_.wait_for(lk, *timeout, idle);
}

std::optional<std::string> Lifecycle::error() const {
  std::lock_guard lk(mu_);
  return error_;
}

void Lifecycle::request_grace(Duration grace) {
  std::lock_guard lk(mu_);
  // Keeps the minimum: a request for 5 s then 2 s leaves 2 s, and so does 2 s then 5 s.
  if (!grace_ || grace < *grace_) grace_ = grace;
}

std::optional<Lifecycle::Duration> Lifecycle::grace() const {
  std::lock_guard lk(mu_);
  return grace_;
}

}  // namespace zarbo::server
