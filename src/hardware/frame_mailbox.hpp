#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "hardware/color.hpp"

namespace zarbo::hardware {

/// One frame of pixels for a target, strip 0's first pixel first.
struct Frame {
  std::vector<Color> pixels;
  /// When the frame was made; a due time will travel here too.
  std::chrono::steady_clock::time_point made{};
};

/// Hands frames from the effect (where results arrive) to a target's
/// thread: the newest frame wins, an unsent older one is dropped, nothing
/// is queued. Three frames, allocated once, are swapped, never copied.
/// Thread safety: one producer (back, publish), one consumer (take_until),
/// close from any thread.
class FrameMailbox {
 public:
  explicit FrameMailbox(std::size_t pixels);

  /// The producer's frame to fill; publish() hands it over.
  Frame& back() noexcept { return *back_; }
  void publish() noexcept;

  enum class Take { FRAME, TIMEOUT, CLOSED };
  /// Waits until a frame was published since the last take, the deadline,
  /// or close. On FRAME, `front()` is the frame.
  Take take_until(std::chrono::steady_clock::time_point deadline) noexcept;
  Frame& front() noexcept { return *front_; }

  void close() noexcept;
  bool closed() const noexcept;

 private:
  Frame frames_[3];
  Frame* back_ = &frames_[0];
  Frame* middle_ = &frames_[1];
  Frame* front_ = &frames_[2];
  mutable std::mutex mu_;  // guards middle_, fresh_, closed_
  std::condition_variable cv_;
  bool fresh_ = false;
  bool closed_ = false;
};

}  // namespace zarbo::hardware
