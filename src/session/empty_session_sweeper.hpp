#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "runtime/watch.hpp"
#include "session/registry.hpp"

namespace zarbo::session {

/// Removes the registry's empty sessions once a second (see
/// Registry::remove_empty_sessions) until the shutdown flag changes.
boost::asio::awaitable<void> sweep_empty_sessions(
    std::shared_ptr<Registry> registry, runtime::WatchReceiver<bool> shutdown);

}  // namespace zarbo::session
