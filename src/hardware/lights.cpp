/*
 * Carries colours from one producer to the lights thread and reports how the board is doing.
 * ColorQueue pairs a lock-free ring with a change counter the consumer waits on while the ring is
 * empty. LightsStatus keeps the state, last error, a sent count and a small preview under a mutex.
 * drive_lights runs connect, configure, then sends each queued colour with a doubling pause after
 * failures; run_lights creates the controller first, and start_lights_thread runs it detached and
 * closes the queue when it returns.
 */
#include "hardware/lights.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include "common/log.hpp"

namespace zarbo::hardware {
namespace {

constexpr std::chrono::milliseconds min_retry_pause{500};
constexpr std::chrono::milliseconds max_retry_pause{8000};

// Sleeps for `pause`, in short steps so that closing the queue ends it.
void wait_unless_closed(const ColorQueue& queue,
                        std::chrono::milliseconds pause) {
  // 50 ms steps bound how long a close() goes unnoticed; the last step is cut short so the steps
  // add up to pause.
  constexpr std::chrono::milliseconds step{50};
  for (auto slept = std::chrono::milliseconds(0);
       slept < pause && !queue.closed(); slept += step)
    std::this_thread::sleep_for(std::min(step, pause - slept));
}

}  // namespace

ColorQueue::ColorQueue() {
  // Filled to capacity with black, so try_push refuses colours until the lights thread has popped
  // some.
  for (std::size_t i = 0; i < capacity; ++i) ring_.push(Color{});
}

bool ColorQueue::try_push(Color color) noexcept {
  if (!ring_.push(color)) return false;
  // Bumped only once the colour is in the ring, so a consumer woken by the change finds it; the
  // release pairs with pop's acquire load.
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_one();
  return true;
}

std::optional<Color> ColorQueue::try_pop() noexcept {
  Color c;
  if (ring_.pop(c)) return c;
  return std::nullopt;
}

std::optional<Color> ColorQueue::pop() noexcept {
  for (;;) {
    // Read the counter before looking at the ring: a push after the look
    // changes it, and the wait then returns at once.
    const auto seen = changes_.load(std::memory_order_acquire);
    if (auto c = try_pop()) return c;
    // Colours pushed between the look above and close() are visible once
    // the flag is: look again, or the last ones are lost.
    if (closed_.load(std::memory_order_acquire)) return try_pop();
    // Sleeps only while the counter still equals seen; a push or close since the load makes it
    // return at once, and any other wake just loops.
    changes_.wait(seen, std::memory_order_acquire);
  }
}

void ColorQueue::close() noexcept {
  // The flag is stored before the bump, so a consumer woken by it sees closed and takes its last
  // look at the ring.
  closed_.store(true, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_all();
}

void LightsStatus::set(State state, std::string error) {
  std::lock_guard lk(mu_);
  state_ = state;
  // An empty error keeps the previous one, so a later CONNECTED still shows what last failed.
  if (!error.empty()) error_ = std::move(error);
}

LightsStatus::State LightsStatus::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::size_t average_down(std::span<const Color> frame,
                         std::span<std::uint32_t> out) noexcept {
  const std::size_t n = frame.size();
  const std::size_t m = std::min(n, out.size());
  for (std::size_t j = 0; j < m; ++j) {
    // Share j covers [j*n/m, (j+1)*n/m): for n = 10 and m = 4 the shares are 0-2, 2-5, 5-7 and
    // 7-10. Since m is at most n no share is empty and k is never zero; an empty frame gives m = 0
    // and writes nothing.
    const std::size_t from = j * n / m, to = (j + 1) * n / m;
    std::uint32_t r = 0, g = 0, b = 0;
    for (std::size_t i = from; i < to; ++i) {
      r += frame[i].r;
      g += frame[i].g;
      b += frame[i].b;
    }
    const auto k = static_cast<std::uint32_t>(to - from);
    out[j] = (r / k) << 16 | (g / k) << 8 | (b / k);
  }
  return m;
}

void LightsStatus::set_preview(std::span<const Color> frame) noexcept {
  // Averaging happens before the lock, so the mutex covers only the copy.
  std::array<std::uint32_t, preview_pixels> shown;
  const auto n = average_down(frame, shown);
  std::lock_guard lk(mu_);
  preview_ = shown;
  preview_size_ = n;
}

void LightsStatus::set_uniform_preview(Color color,
                                       std::size_t pixels) noexcept {
  const std::uint32_t rgb = std::uint32_t{color.r} << 16 |
                            std::uint32_t{color.g} << 8 | color.b;
  std::lock_guard lk(mu_);
  // A uniform frame needs no averaging: the first min(pixels, 64) entries take the colour.
  preview_size_ = std::min(pixels, preview_pixels);
  std::fill_n(preview_.begin(), preview_size_, rgb);
}

LightsStatus::Snapshot LightsStatus::snapshot() const {
  Snapshot s;
  {
    std::lock_guard lk(mu_);
    s.state = state_;
    s.error = error_;
    s.pixels.assign(preview_.begin(), preview_.begin() + preview_size_);
  }
  // The count is atomic and read outside the lock, so it can be newer than the rest of the
  // snapshot.
  s.colors_sent = colors_sent_.load(std::memory_order_relaxed);
  return s;
}

void drive_lights(LEDSerialController& controller, ColorQueue& queue,
                  LightsStatus* status) {
  using State = LightsStatus::State;
  // A disconnect cancels the board's operations: what fails after that is
  // the disconnect, not the board, and is neither written nor shown.
  const auto& cancel = *controller.cancel_signal();
  auto failed = [status, &cancel](std::string what) {
    if (cancel.fired()) return;
    log_out("{}", what);
    if (status) status->set(State::FAILED, std::move(what));
  };
  std::size_t pixels = 0;
  for (const auto& strip : controller.lights().strips())
    pixels += static_cast<std::size_t>(std::max(0, strip.num_lights()));
  bool ok = true;
  if (auto r = controller.connect(); !r) {
    failed(fmt::format("connect failed: {}", to_string(r.error())));
    ok = false;
  }
  // A failed connect does not stop configure from being tried, unless the failure came from a
  // disconnect.
  if (cancel.fired()) return;
  if (auto r = controller.configure(); !r) {
    failed(fmt::format("configure failed: {}", to_string(r.error())));
    ok = false;
  }
  // CONNECTED is set only when both steps passed; otherwise colours are still sent while the
  // status keeps the failure.
  if (ok && status) status->set(State::CONNECTED);
  // A board that fails fails again at once (a closed or unplugged port):
  // pausing keeps the thread from spinning and the console from flooding.
  std::chrono::milliseconds pause{0};
  // The loop ends only when pop returns nothing, that is once the queue is closed and empty.
  while (auto color = queue.pop()) {
    if (cancel.fired()) return;
    auto r = controller.update_color(*color);
    if (r) {
      if (pause.count() != 0) {
        log_out("colors reach the board again");
        // Connected again, unless the board never shook hands.
        if (ok && status) status->set(State::CONNECTED);
      }
      pause = std::chrono::milliseconds(0);
      if (status) {
        status->count_color();
        status->set_uniform_preview(*color, pixels);
      }
      continue;
    }
    // Only the first failure of a run is written; a nonzero pause marks a run in progress.
    if (pause.count() == 0)
      failed(fmt::format("failed to update color: {}", to_string(r.error())));
    // From zero the clamp lifts the pause to 500 ms, then it goes 1, 2, 4 and 8 s and stays at 8
    // s.
    pause = std::clamp(pause * 2, min_retry_pause, max_retry_pause);
    // The colour that failed is dropped, not retried; the pause ends early when the queue closes.
    wait_unless_closed(queue, pause);
  }
}

void run_lights(::proto::grpc::Lights lights, std::shared_ptr<ColorQueue> queue,
                const LEDSerialControllerTiming& timing) {
  auto controller = LEDSerialController::create(std::move(lights),
                                                lights_serial_settings, timing);
  if (!controller) {
    log_out("error: {}", to_string(controller.error()));
    return;
  }
  // Without a status, failures are only written to the console.
  drive_lights(*controller, *queue, nullptr);
}

Result<void, std::string> start_lights_thread(
    ::proto::grpc::Lights lights, std::shared_ptr<ColorQueue> queue) {
  try {
    std::thread([lights = std::move(lights),
                 queue = std::move(queue)]() mutable {
      run_lights(std::move(lights), queue);
      // Closed whatever made run_lights return, so the producer sees closed() and can stop
      // offering colours.
      queue->close();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread's constructor throws system_error when the system cannot start a thread; the
    // lambda then never runs.
    return fail(std::string(e.what()));
  }
  return {};
}

}  // namespace zarbo::hardware
