#include "common/thread_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "common/sched_attr.hpp"
#include "support/realtime.hpp"

namespace zarbo {
namespace {

SchedAttr own_attr() {
  SchedAttr a{};
  syscall(SYS_sched_getattr, 0, &a, sizeof a, 0u);
  return a;
}

// Whether this kernel keeps a slice asked for by an ordinary thread.
bool kernel_takes_slices() {
  bool takes = false;
  std::thread([&] {
    SchedAttr a{};
    a.size = sizeof a;
    a.sched_policy = SCHED_OTHER;
    a.sched_runtime = 300'000;
    takes = syscall(SYS_sched_setattr, 0, &a, 0u) == 0 &&
            own_attr().sched_runtime == 300'000;
  }).join();
  return takes;
}

TEST(AudioThreadPriority,
     AnOrdinaryAudioThreadHasItsSliceAndStartsOrdinaryThreads) {
  const bool slices = kernel_takes_slices();
  std::thread([&] {
    lower_audio_thread_priority();
    const int policy = sched_getscheduler(0);
    EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
    // What this thread starts does not inherit its priority.
    EXPECT_NE(policy & SCHED_RESET_ON_FORK, 0);
    if (slices) EXPECT_EQ(own_attr().sched_runtime, 100'000u);
  }).join();
}

TEST(AudioThreadPriority, RealTimeOnlyOnceAllowed) {
  const bool may =
      realtime_audio_supported() && test::process_may_run_realtime();
  auto policy_of_an_audio_thread = [] {
    int policy = -1;
    std::thread([&] {
      const bool realtime = raise_audio_thread_priority();
      policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
      EXPECT_EQ(realtime, policy == SCHED_RR);
    }).join();
    return policy;
  };
  EXPECT_EQ(policy_of_an_audio_thread(), SCHED_OTHER);
  {
    test::RealtimeAudioAllowed allowed;
    EXPECT_EQ(policy_of_an_audio_thread(), may ? SCHED_RR : SCHED_OTHER);
  }
  EXPECT_EQ(policy_of_an_audio_thread(), SCHED_OTHER);
}

}  // namespace
}  // namespace zarbo
