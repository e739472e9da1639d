#pragma once

#include <boost/lockfree/spsc_queue.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "hardware/color.hpp"
#include "hardware/led_serial_controller.hpp"
#include "remote.pb.h"

namespace zarbo::hardware {

/// The line settings the lights use: 115200 8N1, no flow control.
inline constexpr SerialSettings lights_serial_settings{};

/// The colours waiting for the lights thread: room for 5, created holding 5
/// black ones. A full queue refuses a colour instead of waiting.
/// Thread safety: one producer thread (try_push) and one consumer thread
/// (pop, try_pop) at a time; close() from any thread.
class ColorQueue {
 public:
  static constexpr std::size_t capacity = 5;

  ColorQueue();

  /// Offers a colour; false, and the colour dropped, when the queue is full.
  /// Never blocks, so it is safe on the runtime's threads.
  bool try_push(Color color) noexcept;

  /// The oldest colour, if there is one.
  std::optional<Color> try_pop() noexcept;

  /// The oldest colour, sleeping until one arrives; nothing once the queue
  /// is closed and empty.
  std::optional<Color> pop() noexcept;

  /// Makes pop() return nothing once the queue is empty, so a consumer can
  /// end; the lights thread also closes it when it ends, so the producer
  /// can stop.
  void close() noexcept;
  bool closed() const noexcept {
    return closed_.load(std::memory_order_acquire);
  }

 private:
  boost::lockfree::spsc_queue<Color, boost::lockfree::capacity<capacity>> ring_;
  // Bumped after every push and on close; the consumer sleeps on it
  // (futex), so an empty queue costs no CPU.
  std::atomic<std::uint32_t> changes_{0};
  std::atomic<bool> closed_{false};
};

/// How a lights connection is doing, for controllers to watch.
/// Thread safety: the lights thread writes, any thread reads.
class LightsStatus {
 public:
  enum class State : std::uint8_t { CONNECTING, CONNECTED, FAILED };

  /// The most pixels a preview holds; longer frames are averaged down.
  static constexpr std::size_t preview_pixels = 64;

  struct Snapshot {
    State state = State::CONNECTING;
    std::string error;  // the last error; empty while there was none
    std::uint64_t colors_sent = 0;  // colours, or frames of a network target
    std::vector<std::uint32_t> pixels;  // the last frame sent, 0xRRGGBB
  };

  void set(State state, std::string error = {});
  State state() const;
  void count_color() noexcept {
    colors_sent_.fetch_add(1, std::memory_order_relaxed);
  }
  /// Keeps `frame`, averaged down to preview_pixels, as the last frame
  /// sent. Allocates nothing.
  void set_preview(std::span<const Color> frame) noexcept;
  /// The same for a strip of `pixels` pixels all showing `color`.
  void set_uniform_preview(Color color, std::size_t pixels) noexcept;
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  State state_ = State::CONNECTING;
  std::string error_;
  std::atomic<std::uint64_t> colors_sent_{0};
  std::array<std::uint32_t, preview_pixels> preview_{};
  std::size_t preview_size_ = 0;
};

/// `frame` averaged down to at most `out.size()` pixels (each the mean of
/// an equal share of the frame, truncated), as 0xRRGGBB; returns how many
/// were written.
std::size_t average_down(std::span<const Color> frame,
                         std::span<std::uint32_t> out) noexcept;

/// The work of the lights thread on a created controller: the handshake,
/// the strip configuration, then every colour of `queue` in order until it
/// is closed. Failures are written as run_lights writes them, and told to
/// `status` when there is one.
void drive_lights(LEDSerialController& controller, ColorQueue& queue,
                  LightsStatus* status);

/// The lights thread: opens and sets up the board of `lights`, then sends
/// every colour of `queue` in order. Connect and configure failures are
/// written and the colours still sent. While colours fail to reach the
/// board it pauses before each next try, 0.5 s at first and twice as long
/// each time up to 8 s, and says so only when it starts and stops failing.
/// Returns only when the controller cannot be created or the queue is
/// closed. Blocks: run it on a thread of its own.
void run_lights(::proto::grpc::Lights lights, std::shared_ptr<ColorQueue> queue,
                const LEDSerialControllerTiming& timing = {});

/// Starts run_lights on a detached thread, which closes `queue` when it
/// ends; fails with the system's reason when it refuses a thread.
Result<void, std::string> start_lights_thread(
    ::proto::grpc::Lights lights, std::shared_ptr<ColorQueue> queue);

}  // namespace zarbo::hardware
