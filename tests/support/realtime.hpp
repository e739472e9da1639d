#pragma once

#include <sched.h>

#include <thread>

#include "common/thread_priority.hpp"

namespace zarbo::test {

/// Whether this process may make a thread real-time (root, or a raised
/// RLIMIT_RTPRIO); containers often may not.
inline bool process_may_run_realtime() {
  bool may = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    may = sched_setscheduler(0, SCHED_RR, &p) == 0;
  }).join();
  return may;
}

/// Lets audio threads go real-time for one test's lifetime.
struct RealtimeAudioAllowed {
  RealtimeAudioAllowed() { allow_realtime_audio_threads(true); }
  ~RealtimeAudioAllowed() { allow_realtime_audio_threads(false); }
  RealtimeAudioAllowed(const RealtimeAudioAllowed&) = delete;
  RealtimeAudioAllowed& operator=(const RealtimeAudioAllowed&) = delete;
};

}  // namespace zarbo::test
