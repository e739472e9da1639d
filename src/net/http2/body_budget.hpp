#pragma once

#include <atomic>
#include <cstddef>

namespace zarbo::net::http2 {

/// Request-body bytes one connection may hold while its calls wait for the
/// rest of their messages: one message of the largest size and some room.
constexpr std::size_t max_connection_body_bytes = 6 * 1024 * 1024;
/// The same for every HTTP/2 connection of the process together.
constexpr std::size_t max_process_body_bytes = 64 * 1024 * 1024;

/// The bytes of process-wide request bodies held now, shared by every
/// connection's budget.
struct BodyPool {
  std::atomic<std::size_t> held{0};
  std::size_t limit;
  explicit BodyPool(std::size_t l) : limit(l) {}
};

/// The pool every connection of this process draws from.
BodyPool& process_body_pool();

/// One connection's share of request-body memory: bytes are taken before
/// they are kept and given back once the call no longer holds them, so a
/// peer that sends large unfinished bodies is refused rather than fed.
/// Thread safety: one thread at a time (the connection's strand); the pool
/// is shared safely.
class BodyBudget {
 public:
  explicit BodyBudget(BodyPool& pool = process_body_pool(),
                      std::size_t limit = max_connection_body_bytes)
      : pool_(pool), limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  ~BodyBudget() { give_back(held_); }

  /// Takes `n` bytes; false, and nothing taken, when this connection or
  /// the process would go over its limit.
  bool take(std::size_t n);
  void give_back(std::size_t n);
  std::size_t held() const { return held_; }

 private:
  BodyPool& pool_;
  const std::size_t limit_;
  std::size_t held_ = 0;
};

}  // namespace zarbo::net::http2
