#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "remote.pb.h"
#include "session/session.hpp"

namespace zarbo::service {

/// What the session holds now: streams, analyzers, subscriptions and lights,
/// each list sorted by its display text so that it keeps its order from one
/// call to the next. Takes each session map's lock for a short read.
::proto::grpc::SessionGraph session_graph(const session::Session& session);

/// Takes status samples of one session: levels since the previous sample,
/// rates from the counters' growth since then. One sampler per session, so
/// that every watcher sees the same intervals.
/// Thread safety: one thread at a time.
class StatusSampler {
 public:
  ::proto::grpc::SessionStatus sample(const session::Session& session);

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_;
  // Counters at the previous sample, by display text of their owner.
  std::unordered_map<std::string, std::uint64_t> results_;
  std::unordered_map<std::string, std::uint64_t> colors_;
};

}  // namespace zarbo::service
