#include "common/thread_priority.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/sched_attr.hpp"

namespace zarbo {
namespace {

// Low on the real-time scale: above every ordinary thread, below the
// kernel's interrupt threads and any audio server's own.
constexpr int audio_realtime_priority = 5;
constexpr int audio_nice = -10;
// The slice asked for when the thread stays an ordinary one.
constexpr std::uint64_t audio_slice_ns = 100'000;

std::atomic<bool> realtime_audio_allowed{false};

constexpr bool built_with_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
  return __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
  return false;
#endif
}

// A runtime preloaded into an interpreter that is not instrumented counts
// too: its allocator serves the whole process.
bool sanitizer_runtime_loaded() {
  return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
         dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
}

bool become_realtime() {
  sched_param param{};
  param.sched_priority = audio_realtime_priority;
  // Reset on fork: threads and processes this one starts (a sound library's
  // helpers) stay ordinary.
  return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

void ask_for_short_slice(int nice) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_flags = sched_flag_reset_on_fork;  // as set before, or it clears
  attr.sched_nice = nice;
  attr.sched_runtime = audio_slice_ns;
  syscall(SYS_sched_setattr, 0, &attr, 0u);
}

}  // namespace

bool realtime_audio_supported() {
  static const bool supported =
      !built_with_sanitizer() && !sanitizer_runtime_loaded();
  return supported;
}

void allow_realtime_audio_threads(bool allowed) {
  realtime_audio_allowed.store(allowed && realtime_audio_supported(),
                               std::memory_order_relaxed);
}

bool raise_audio_thread_priority() {
  if (realtime_audio_allowed.load(std::memory_order_relaxed) &&
      become_realtime())
    return true;
  lower_audio_thread_priority();
  return false;
}

void lower_audio_thread_priority() {
  sched_param ordinary{};
  sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary);
  const auto tid = static_cast<id_t>(gettid());
  setpriority(PRIO_PROCESS, tid, audio_nice);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ask_for_short_slice(nice);
}

}  // namespace zarbo
