#include "net/http1/write_ticker.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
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
  next_ = 0;
  wake_some();
}

// A tick of thousands of connections posts their wakes a slice at a time,
// each slice behind what was posted meanwhile: the analyzers' fan-out gets
// its turn between slices instead of waiting behind every wake.
void WriteTicker::wake_some() {
  constexpr std::size_t slice = 128;
  const std::size_t end = std::min(waking_.size(), next_ + slice);
  for (; next_ < end; ++next_) waking_[next_]();
  if (next_ < waking_.size()) {
    boost::asio::post(runtime::executor(), [this] { wake_some(); });
    return;
  }
  waking_.clear();
  std::lock_guard lk(mu_);
  if (due_.empty()) {
    armed_ = false;
    return;
  }
  arm();  // still ours: armed_ stays set
}

}  // namespace zarbo::net::http1
