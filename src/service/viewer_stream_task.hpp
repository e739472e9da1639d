#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/config.hpp"
#include "runtime/watch.hpp"
#include "session/session.hpp"
#include "session/viewer.hpp"

namespace zarbo::service {

/// What one viewer's stream task holds.
struct ViewerStreamTask {
  std::string token;
  std::string instance_id;
  std::shared_ptr<session::StreamCell> stream_tx;
  runtime::WatchReceiver<bool> shutdown;
  session::UpdateReceiver updates;
  Config config;
  std::shared_ptr<session::ViewerMap> viewers;
  std::shared_ptr<session::InfoCell> info;
  /// The session's settings: sent after the assignment and on each change.
  std::shared_ptr<session::SettingsCell> settings;
};

/// Feeds a viewer's stream: the assignment and the session's settings, a
/// heartbeat every 5 seconds, the settings again whenever they change, and
/// whatever arrives on its update channel; keeps its InstanceInfo in
/// step with the sends; removes the viewer once heartbeats have failed for
/// longer than viewer_timeout; ends at shutdown.
boost::asio::awaitable<void> run_viewer_stream(ViewerStreamTask task);

}  // namespace zarbo::service
