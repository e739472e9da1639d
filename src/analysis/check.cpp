/*
 * Logs the message through err_line, then aborts the process immediately.
 */
#include "analysis/check.hpp"

#include <cstdlib>

#include "common/log.hpp"

namespace zarbo::analysis {

void contract_violation(std::string_view message) {
  err_line(message);
  std::abort();
}

}  // namespace zarbo::analysis
