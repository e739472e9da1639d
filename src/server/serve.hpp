#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/result.hpp"
#include "session/server_state.hpp"

namespace zarbo::server {

/// Runs the gRPC endpoint until the shutdown flag changes, after spawning
/// the frontend task. Returns once the endpoint has stopped gracefully, or
/// the error that kept it from serving (for example a port in use).
boost::asio::awaitable<Result<void, std::string>> serve(
    std::shared_ptr<session::ServerState> server);

/// The serving task: runs serve() and reports its failure on standard
/// error ("failed to run zarbo"). Never throws.
boost::asio::awaitable<void> serving_task(
    std::shared_ptr<session::ServerState> server);

}  // namespace zarbo::server
