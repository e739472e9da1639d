#include "net/http1/write_ticker.hpp"

#include <array>

#include "runtime/runtime.hpp"

namespace zarbo::net::http1 {

WriteTicker& WriteTicker::of(std::chrono::microseconds hold) {
  using std::chrono::milliseconds;
  static auto* tickers = new std::array<WriteTicker*, 4>{
      new WriteTicker(milliseconds(4)), new WriteTicker(milliseconds(8)),
      new WriteTicker(milliseconds(16)), new WriteTicker(milliseconds(33))};
  std::size_t i = tickers->size() - 1;
  while (i > 0 && (*tickers)[i]->period_ > hold) --i;
  return *(*tickers)[i];
}

void WriteTicker::add(std::function<void()> wake) {
  bool arm_now = false;
  {
    std::lock_guard lk(mu_);
    due_.push_back(std::move(wake));
    if (!armed_) arm_now = armed_ = true;
  }
  if (arm_now) arm();
}

void WriteTicker::arm() {
  if (!timer_)
    timer_ = std::make_unique<boost::asio::steady_timer>(runtime::executor());
  timer_->expires_after(period_);
  timer_->async_wait([this](boost::system::error_code) { tick(); });
}

void WriteTicker::tick() {
  {
    std::lock_guard lk(mu_);
    waking_.swap(due_);
  }
  for (auto& wake : waking_) wake();
  waking_.clear();
  std::lock_guard lk(mu_);
  if (due_.empty()) {
    armed_ = false;
    return;
  }
  arm();  // still ours: armed_ stays set
}

}  // namespace zarbo::net::http1
