/*
 * Implements the one-shot switch as an atomic flag plus an eventfd that turns readable when fired,
 * so threads polling it wake at once. pause() polls that descriptor, or sleeps in steps of at most
 * 50 ms when there is none.
 */
#include "hardware/cancel_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace zarbo::hardware {

CancelSignal::CancelSignal()
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelSignal::fire() noexcept {
  // The exchange lets only the first fire() write to the eventfd; later calls return at once.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    // Only ever written once, so the counter cannot overflow.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
}

bool CancelSignal::pause(std::chrono::milliseconds duration) const noexcept {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (fired()) return false;
    // Rounding up keeps a sub-millisecond remainder from becoming a zero-timeout poll that spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (fd_ < 0) {
      std::this_thread::sleep_for(
          std::min(left, std::chrono::milliseconds(50)));
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(
                                    left.count(), 0x7fffffff)));
    // On EINTR the loop recomputes what is left. On other poll failures it sleeps out the rest and
    // then rechecks.
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(left);
  }
}

}  // namespace zarbo::hardware
