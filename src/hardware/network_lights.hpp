#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "hardware/frame_mailbox.hpp"
#include "hardware/light_hosts.hpp"
#include "hardware/light_target.hpp"
#include "hardware/lights.hpp"

namespace zarbo::hardware {

/// What a network target's thread needs.
struct NetworkLightsSetup {
  std::string url;  // as the controller wrote it, for log lines
  LightTarget target;
  LightHosts hosts;
  std::size_t pixels = 0;
  /// How long a failed target waits before it resolves and tries again.
  std::chrono::milliseconds retry_pause{3000};
  /// How long sends must succeed before the target counts as connected: a
  /// refusal (ICMP) is reported only on the send after the refused one.
  std::chrono::milliseconds settle{500};
};

/// The thread of a network target: resolves the host, checks it against
/// the allowed hosts, then sends every frame of `frames` as it arrives
/// (newest first, older unsent ones dropped). A failure (unresolvable,
/// refused, not allowed) is written once, shown in `status` as FAILED, and
/// retried every retry_pause until the target works again. When `frames`
/// closes, it sends one black frame and returns true if it was sent.
/// Blocks: run it on a thread of its own.
bool drive_network_lights(const NetworkLightsSetup& setup, FrameMailbox& frames,
                          LightsStatus& status);

}  // namespace zarbo::hardware
