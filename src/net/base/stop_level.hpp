#pragma once

#include "common/status.hpp"

namespace zarbo::net {

/// How far a stopping endpoint has got; every connection watches it.
enum class StopLevel {
  RUNNING,
  /// No new connections or streams; open calls go on.
  DRAINING,
  /// Every open call ends now with stopping_status().
  ABORTING,
};

/// The status of calls still open when a bounded stop runs out of grace.
inline Status stopping_status() {
  return Status::unavailable("server is stopping");
}

}  // namespace zarbo::net
