#pragma once

#include <memory>

#include "runtime/watch.hpp"
#include "server/config.hpp"
#include "server/lifecycle.hpp"
#include "session/registry.hpp"

namespace zarbo::server {

/// The shared server state behind both services. Copies share the session
/// registry and watch the same shutdown flag; each copy's receiver starts
/// from the version its original had seen.
/// Thread safety: copies may be used from any thread; the registry guards
/// itself.
struct ZarboServer {
  Config config;
  std::shared_ptr<session::Registry> sessions;
  runtime::WatchReceiver<bool> shutdown;
  /// Shared by every copy: the owner's view of the serving tasks.
  std::shared_ptr<Lifecycle> lifecycle = std::make_shared<Lifecycle>();

  static ZarboServer new_with_shutdown(Config config,
                                       runtime::WatchReceiver<bool> shutdown) {
    auto registry = std::make_shared<session::Registry>(config);
    return ZarboServer{std::move(config), std::move(registry),
                       std::move(shutdown)};
  }
};

}  // namespace zarbo::server
