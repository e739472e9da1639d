/*
 * A bounded queue of encoded messages, guarded by one mutex, that coalesces wakes. Only a push
 * that finds no wake pending returns TAKEN_WAKE. take() clears that flag only when it finds the
 * queue empty, so a consumer that drains until nullopt gets one wake per batch.
 */
#include "net/grpc/outbox.hpp"

namespace zarbo::net::grpc {

Outbox::Push Outbox::push(std::string message) {
  std::lock_guard lk(mu_);
  if (closed_) return Push::CLOSED;
  if (items_.size() >= capacity) return Push::FULL;
  items_.push_back(std::move(message));
  if (due_) return Push::TAKEN;
  due_ = true;
  return Push::TAKEN_WAKE;
}

void Outbox::wake() const {
  std::shared_ptr<const std::function<void()>> w;
  {
    std::lock_guard lk(mu_);
    w = wake_;
  }
  // Runs outside the lock: the callback may call back into this outbox.
  if (w) (*w)();
}

std::optional<std::string> Outbox::take() {
  std::lock_guard lk(mu_);
  if (items_.empty()) {
    due_ = false;
    return std::nullopt;
  }
  std::string m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void Outbox::close() {
  // Declared before the lock, so the dropped messages are destroyed after the mutex is released.
  std::deque<std::string> dropped;  // freed outside the lock
  std::lock_guard lk(mu_);
  closed_ = true;
  dropped.swap(items_);
}

void Outbox::set_wake(std::function<void()> wake) {
  auto w = std::make_shared<const std::function<void()>>(std::move(wake));
  std::lock_guard lk(mu_);
  wake_ = std::move(w);
}

}  // namespace zarbo::net::grpc
