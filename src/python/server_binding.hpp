#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "runtime/watch.hpp"
#include "session/server_state.hpp"

namespace zarbo::python {

/// The Python `Server`: the shared server state and the sending end of the
/// shutdown flag. Freeing it closes the flag, which ends a running serving
/// task ("failed to shutdown").
class Server {
 public:
  explicit Server(Config config);

  /// Hands the serving task to the runtime and returns at once.
  void start();
  /// Stores true in the shutdown flag. With a grace (seconds), calls still
  /// open after it end with UNAVAILABLE and the frontend port closes too.
  void stop(std::optional<double> grace);
  /// Waits, without the Python lock, until no serving task runs or
  /// `timeout` seconds pass; true when none runs. Raises RuntimeError when
  /// the last serving task failed.
  bool wait(std::optional<double> timeout);

 private:
  Server(
      Config config,
      std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> flag);

  runtime::WatchSender<bool> shutdown_;
  std::shared_ptr<session::ServerState> server_;
};

/// Builds a Config from the keyword settings of `Server(...)`; positional
/// arguments are ignored. Raises TypeError for an unknown keyword and
/// ValueError for a value out of range.
Config config_from_kwargs(const pybind11::kwargs& kwargs);

}  // namespace zarbo::python
