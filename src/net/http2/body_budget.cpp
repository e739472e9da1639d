/*
 * Charges request-body bytes first against one connection's limit, then against a process-wide
 * atomic pool shared by all connections, and returns them to both.
 */
#include "net/http2/body_budget.hpp"

namespace zarbo::net::http2 {

BodyPool& process_body_pool() {
  static BodyPool pool(max_process_body_bytes);
  return pool;
}

bool BodyBudget::take(std::size_t n) {
  if (n > limit_ - held_) return false;
  auto now = pool_.held.load(std::memory_order_relaxed);
  do {
    // Comparing with the room left avoids overflowing now + n; a failed exchange reloads `now`, so
    // a concurrent take by another connection is checked again.
    if (n > pool_.limit - now) return false;
  } while (!pool_.held.compare_exchange_weak(now, now + n,
                                             std::memory_order_relaxed));
  held_ += n;
  return true;
}

void BodyBudget::give_back(std::size_t n) {
  if (n == 0) return;
  held_ -= n;
  pool_.held.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace zarbo::net::http2
