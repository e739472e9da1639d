/*
 * Implements a triple-buffered hand-off of the latest frame. publish() swaps the filled back frame
 * into the middle, and take_until() swaps the middle into the front. Each side keeps its own frame
 * outside the lock.
 */
#include "hardware/frame_mailbox.hpp"

#include <utility>

namespace zarbo::hardware {

FrameMailbox::FrameMailbox(std::size_t pixels) {
  for (auto& f : frames_) f.pixels.assign(pixels, Color{});
}

void FrameMailbox::publish() noexcept {
  {
    std::lock_guard lk(mu_);
    // If the consumer has not taken the previous middle, that frame becomes the new back and is
    // overwritten, so it is dropped.
    std::swap(back_, middle_);
    fresh_ = true;
  }
  cv_.notify_one();
}

FrameMailbox::Take FrameMailbox::take_until(
    std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [this] { return fresh_ || closed_; }))
    return Take::TIMEOUT;
  // Close wins over an unread frame.
  if (closed_) return Take::CLOSED;
  std::swap(front_, middle_);
  fresh_ = false;
  return Take::FRAME;
}

void FrameMailbox::close() noexcept {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FrameMailbox::closed() const noexcept {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace zarbo::hardware
