#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zarbo::net::http1 {

/// Wakes the HTTP/1.1 connections whose messages may wait, all of them at
/// one tick: a connection told of new messages between ticks is woken once,
/// at the next tick, and writes everything that came meanwhile. So a batch
/// costs one wake and one write, and no timer of its own.
/// Tickers live as long as the process, like the runtime.
/// Thread safety: any thread.
class WriteTicker {
 public:
  /// The ticker for messages that may wait `hold`: it ticks every 4, 8, 16
  /// or 33 ms, the longest period not above `hold` (4 ms below that).
  static WriteTicker& of(std::chrono::microseconds hold);

  /// Calls `wake` at the next tick, on the ticker's timer.
  void add(std::function<void()> wake);

 private:
  explicit WriteTicker(std::chrono::milliseconds period) : period_(period) {}
  void arm();
  void tick();
  void wake_some();

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::vector<std::function<void()>> due_;  // under mu_
  std::vector<std::function<void()>> waking_;  // the tick's own
  std::size_t next_ = 0;                       // in waking_
  bool armed_ = false;  // under mu_; only the one who set it touches timer_
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace zarbo::net::http1
