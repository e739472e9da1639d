#include "python/server_binding.hpp"

#include <limits>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "server/serve.hpp"

namespace py = pybind11;

namespace zarbo::python {
namespace {

std::uint16_t port_value(const char* name, py::handle v) {
  if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v))
    throw py::type_error(std::string(name) + " must be an integer");
  long long p = v.cast<long long>();
  if (p < 1 || p > 65535)
    throw py::value_error(std::string(name) + " must be between 1 and 65535");
  return static_cast<std::uint16_t>(p);
}

std::uint64_t count_value(const char* name, py::handle v) {
  if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v))
    throw py::type_error(std::string(name) + " must be an integer");
  if (v.cast<py::int_>() < py::int_(0))
    throw py::value_error(std::string(name) + " must not be negative");
  if (v.cast<py::int_>() > py::int_(std::numeric_limits<std::uint64_t>::max()))
    throw py::value_error(std::string(name) + " is too large");
  return v.cast<std::uint64_t>();
}

}  // namespace

Config config_from_kwargs(const py::kwargs& kwargs) {
  Config c;
  for (auto [key, value] : kwargs) {
    auto name = key.cast<std::string>();
    if (name == "port") {
      c.port = port_value("port", value);
    } else if (name == "frontend_port") {
      c.frontend_port = port_value("frontend_port", value);
    } else if (name == "frontend_dir") {
      if (!py::isinstance<py::str>(value))
        throw py::type_error("frontend_dir must be a string");
      c.frontend_dir = value.cast<std::string>();
    } else if (name == "max_sessions") {
      if (!value.is_none()) c.max_sessions = count_value("max_sessions", value);
    } else if (name == "max_viewers") {
      if (!value.is_none()) c.max_viewers = count_value("max_viewers", value);
    } else if (name == "viewer_timeout") {
      c.viewer_timeout = count_value("viewer_timeout", value);
    } else {
      throw py::type_error("Server() got an unexpected keyword argument '" +
                           name + "'");
    }
  }
  return c;
}

Server::Server(Config config)
    : Server(std::move(config), runtime::make_watch(false)) {}

Server::Server(Config config,
               std::pair<runtime::WatchSender<bool>,
                         runtime::WatchReceiver<bool>> flag)
    : shutdown_(std::move(flag.first)),
      server_(std::make_shared<session::ServerState>(
          session::ServerState::new_with_shutdown(std::move(config),
                                                 std::move(flag.second)))) {}

void Server::start() {
  runtime::spawn(runtime::executor(), server::serving_task(server_),
                 "serving task");
}

void Server::stop() {
  if (auto r = shutdown_.send(true); !r)
    throw std::runtime_error("send shutdown signal: " + r.error().message());
}

}  // namespace zarbo::python
