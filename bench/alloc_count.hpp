#pragma once

#include <cstdint>

namespace zarbo::bench {

/// Heap allocations (operator new) made by this process so far; a benchmark
/// divides the difference by its iterations to show allocations per item.
std::uint64_t allocations() noexcept;

}  // namespace zarbo::bench
