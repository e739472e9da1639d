#pragma once

#include <cstdint>

namespace zarbo {

/// The kernel's struct sched_attr, for sched_setattr and sched_getattr
/// (glibc's headers have it only from 2.41).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

inline constexpr std::uint64_t sched_flag_reset_on_fork = 0x01;

}  // namespace zarbo
