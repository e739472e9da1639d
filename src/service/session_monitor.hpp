#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "runtime/watch.hpp"
#include "session/session.hpp"

namespace zarbo::service {

/// One encoded SessionStatus, shared by every watcher.
using StatusBytes = std::shared_ptr<const std::string>;

/// Samples a watched session's status for all its watchers: one task per
/// session samples every `tick` and publishes the sample when it differs
/// from the last one published (time and interval aside) or when `quiet`
/// has passed since. The task ends at the first tick without watchers.
/// Thread safety: any thread.
class SessionMonitor {
 public:
  static constexpr std::chrono::milliseconds tick{250};
  static constexpr std::chrono::seconds quiet{5};

  /// The latest sample of `session` and a receiver of the later ones,
  /// starting the sampling task when nobody watched the session yet.
  /// `extend`, when given, adds to every sample what lives elsewhere (the
  /// other servers of a cluster); the first watcher's is kept.
  using Extend = std::function<void(::proto::grpc::SessionStatus&)>;
  static std::pair<StatusBytes, runtime::WatchReceiver<StatusBytes>> watch(
      const std::shared_ptr<session::Session>& session, Extend extend = {});
};

/// Sends `first`, then every sample `samples` publishes, to `sender`
/// until the client goes away; once `session` is removed the call ends
/// with NotFound.
boost::asio::awaitable<void> run_session_watch(
    std::shared_ptr<session::ResponseSender> sender,
    std::shared_ptr<const session::Session> session, StatusBytes first,
    runtime::WatchReceiver<StatusBytes> samples);

}  // namespace zarbo::service
