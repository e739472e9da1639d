#include "runtime/outbox.hpp"

namespace zarbo::runtime {

Outbox::Push Outbox::push(std::string message) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Push::CLOSED;
    std::size_t n = count_.load();
    if (n >= capacity) return Push::FULL;
    items_[(head_ + n) % capacity] = std::move(message);
    count_.fetch_add(1);
  }
  return due_.exchange(true) ? Push::TAKEN : Push::TAKEN_WAKE;
}

void Outbox::wake() const {
  if (auto* w = wake_.load(std::memory_order_acquire)) (*w)();
}

std::optional<std::string> Outbox::take() {
  // The transport asks after every message it took: an empty outbox
  // answers without the lock. Clearing `due_` before looking again pairs
  // with push(), which counts before it looks at `due_`: either this take
  // sees the new message or that push asks for a wake.
  if (count_.load() == 0) {
    due_.store(false);
    if (count_.load() == 0) return std::nullopt;
  }
  std::lock_guard lk(mu_);
  if (count_.load() == 0) return std::nullopt;
  std::string m = std::move(items_[head_]);
  head_ = (head_ + 1) % capacity;
  count_.fetch_sub(1);
  return m;
}

void Outbox::close() {
  std::array<std::string, capacity> dropped;  // freed outside the lock
  std::lock_guard lk(mu_);
  closed_ = true;
  dropped.swap(items_);
  count_.store(0);
}

void Outbox::set_wake(std::function<void()> wake) {
  wake_fn_ = std::move(wake);
  wake_.store(&wake_fn_, std::memory_order_release);
}

}  // namespace zarbo::runtime
