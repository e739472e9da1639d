#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace zarbo {

/// Gives the calling audio thread the larger share of a busy core (nice
/// -10) where the process may lower its nice value: as root, or under a
/// raised RLIMIT_NICE such as the service unit's. An analyzer's period is
/// its pause plus the analysis, so each millisecond it waits for a core
/// that serves thousands of viewers is lost cadence. Where it may not, the
/// thread keeps the process's priority.
inline void raise_audio_thread_priority() {
  constexpr int audio_nice = -10;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), audio_nice);
}

}  // namespace zarbo
