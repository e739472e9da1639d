#pragma once

#include <string_view>

namespace zarbo::analysis {

/// Ends the process with `message` on standard error. For violated
/// preconditions that no caller in the system triggers (mismatched shapes, a
/// band-pass with its edges swapped): carrying on would compute garbage.
[[noreturn]] void contract_violation(std::string_view message);

inline void require(bool condition, std::string_view message) {
  if (!condition) [[unlikely]]
    contract_violation(message);
}

}  // namespace zarbo::analysis
