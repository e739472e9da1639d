/*
 * Turns the keyword arguments of Python's Server(...) into a checked Config, and backs the Python
 * Server object. The object keeps the sending end of a shutdown watch flag, and the server state
 * holds the receiving end. start() spawns the serving task. stop() may set a grace period, then
 * stores true in the flag. wait() polls the lifecycle in short slices without the GIL until
 * serving ends or a deadline passes.
 */
#include "python/server_binding.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <string>

#include <fmt/format.h>

#include "cluster/cluster_urls.hpp"
#include "hardware/light_hosts.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "server/serve.hpp"
#include "session/session_settings.hpp"

namespace py = pybind11;

namespace zarbo::python {
namespace {

std::uint16_t port_value(const char* name, py::handle v) {
  // Python's bool is a subclass of int, so without the second test True would be taken as port 1.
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
  // The range is checked on Python ints before the cast, so -1 gives "must not be negative" and
  // 2**64 gives "is too large", not a conversion error.
  if (v.cast<py::int_>() < py::int_(0))
    throw py::value_error(std::string(name) + " must not be negative");
  if (v.cast<py::int_>() > py::int_(std::numeric_limits<std::uint64_t>::max()))
    throw py::value_error(std::string(name) + " is too large");
  return v.cast<std::uint64_t>();
}

}  // namespace

Config config_from_kwargs(const py::kwargs& kwargs) {
  Config c;
  // kwargs is a dict, so each name comes at most once. Keywords that are not given keep the Config
  // defaults.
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
      // None keeps the default, here and in the other branches that test is_none().
      if (!value.is_none()) c.max_sessions = count_value("max_sessions", value);
    } else if (name == "max_viewers") {
      if (!value.is_none()) c.max_viewers = count_value("max_viewers", value);
    } else if (name == "host") {
      if (!py::isinstance<py::str>(value))
        throw py::type_error("host must be a string");
      c.host = value.cast<std::string>();
      boost::system::error_code ec;
      // This only checks the text: "localhost" is refused because it is not an IP literal. c.host
      // keeps the string as given.
      boost::asio::ip::make_address(c.host, ec);
      if (ec) throw py::value_error("host must be an IP address");
    } else if (name == "controller_key") {
      if (value.is_none()) continue;
      if (!py::isinstance<py::str>(value))
        throw py::type_error("controller_key must be a string");
      c.controller_key = value.cast<std::string>();
      if (c.controller_key->empty())
        throw py::value_error("controller_key must not be empty");
    } else if (name == "serial_ports") {
      if (value.is_none()) continue;
      // A str is itself a Python sequence, so it is refused explicitly; otherwise "ab" would
      // become the patterns "a" and "b".
      if (py::isinstance<py::str>(value) ||
          !py::isinstance<py::sequence>(value))
        throw py::type_error("serial_ports must be a list of glob patterns");
      // An empty list still yields a present but empty value, which differs from None leaving it
      // unset.
      c.serial_ports.emplace();
      for (auto p : value.cast<py::sequence>()) {
        if (!py::isinstance<py::str>(p))
          throw py::type_error("serial_ports must be a list of glob patterns");
        c.serial_ports->push_back(p.cast<std::string>());
      }
    } else if (name == "light_hosts") {
      if (value.is_none()) continue;
      if (py::isinstance<py::str>(value) ||
          !py::isinstance<py::sequence>(value))
        throw py::type_error(
            "light_hosts must be a list of addresses, ranges or patterns");
      c.light_hosts.clear();
      for (auto p : value.cast<py::sequence>()) {
        if (!py::isinstance<py::str>(p))
          throw py::type_error(
              "light_hosts must be a list of addresses, ranges or patterns");
        c.light_hosts.push_back(p.cast<std::string>());
      }
      // The whole list is parsed together, and the parser's own error text becomes the ValueError.
      if (auto checked = hardware::LightHosts::parse(c.light_hosts); !checked)
        throw py::value_error(checked.error());
    } else if (name == "realtime_audio") {
      if (!py::isinstance<py::bool_>(value))
        throw py::type_error("realtime_audio must be True or False");
      c.realtime_audio = value.cast<bool>();
    } else if (name == "cluster") {
      if (value.is_none()) continue;
      if (!py::isinstance<py::str>(value))
        throw py::type_error("cluster must be a string of NATS URLs");
      c.cluster = value.cast<std::string>();
      // The split only validates; c.cluster keeps the whole string.
      if (auto urls = cluster::split_urls(*c.cluster); !urls)
        throw py::value_error(urls.error());
    } else if (name == "node") {
      if (value.is_none()) continue;
      if (!py::isinstance<py::str>(value))
        throw py::type_error("node must be a string");
      c.node = value.cast<std::string>();
      if (c.node.empty()) throw py::value_error("node must not be empty");
      // Every byte must lie in '!' to '~'. "node-1" passes; "node 1", tabs and any non-ASCII byte
      // are refused.
      for (unsigned char ch : c.node)
        if (ch <= ' ' || ch > '~')
          throw py::value_error(
              "node must be printable ASCII without spaces");
    } else if (name == "cluster_ca") {
      if (value.is_none()) continue;
      if (!py::isinstance<py::str>(value))
        throw py::type_error("cluster_ca must be a string");
      c.cluster_ca = value.cast<std::string>();
      if (c.cluster_ca->empty())
        throw py::value_error("cluster_ca must not be empty");
    } else if (name == "viewer_timeout") {
      c.viewer_timeout = count_value("viewer_timeout", value);
    } else if (name == "playout_delay_ms") {
      if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::type_error("playout_delay_ms must be an int");
      const auto ms = value.cast<long long>();
      if (ms < 0 || ms > session::SettingsCell::max_playout_delay_ms)
        throw py::value_error(fmt::format(
            "playout_delay_ms must be between 0 and {}",
            session::SettingsCell::max_playout_delay_ms));
      c.playout_delay_ms = static_cast<std::int32_t>(ms);
    } else {
      throw py::type_error("Server() got an unexpected keyword argument '" +
                           name + "'");
    }
  }
  return c;
}

Server::Server(Config config)
    : Server(std::move(config), runtime::make_watch(false)) {}

Server::Server(
    Config config,
    std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> flag)
    : shutdown_(std::move(flag.first)),
      server_(std::make_shared<session::ServerState>(
          session::ServerState::new_with_shutdown(std::move(config),
                                                  std::move(flag.second)))) {}

void Server::start() {
  server_->lifecycle->started();
  runtime::spawn(runtime::executor(), server::serving_task(server_),
                 "serving task");
}

void Server::stop(std::optional<double> grace) {
  if (grace) {
    // NaN fails `>= 0` and is refused too, as is any grace above 1e9 seconds.
    if (!(*grace >= 0) || *grace > 1e9)
      throw py::value_error("grace must be a number of seconds, 0 or more");
    server_->lifecycle->request_grace(
        std::chrono::duration_cast<session::Lifecycle::Duration>(
            std::chrono::duration<double>(*grace)));
  }
  // A failed send becomes a RuntimeError carrying the error's message.
  if (auto r = shutdown_.send(true); !r)
    throw std::runtime_error("send shutdown signal: " + r.error().message());
}

bool Server::wait(std::optional<double> timeout) {
  // NaN is refused here as well. A large timeout is not refused: it is clamped to 1e9 seconds
  // below.
  if (timeout && !(*timeout >= 0))
    throw py::value_error("timeout must be a number of seconds, 0 or more");
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      timeout ? std::optional(
                    Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(std::min(*timeout, 1e9))))
              : std::nullopt;
  // In slices, so Ctrl-C reaches Python while it waits.
  constexpr auto slice = std::chrono::milliseconds(100);
  for (;;) {
    auto step = Clock::duration(slice);
    if (deadline)
      step = std::min(
          step, std::max(*deadline - Clock::now(), Clock::duration::zero()));
    bool idle;
    {
      // The GIL is released only around the blocking wait, so other Python threads can run. It is
      // taken back before PyErr_CheckSignals, which needs it.
      py::gil_scoped_release unlocked;
      idle = server_->lifecycle->wait_for(step);
    }
    // Idleness is tested before the deadline, so serving that ends within the last slice still
    // returns true.
    if (idle) break;
    // A pending Ctrl-C raises its Python exception here, between slices.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (deadline && Clock::now() >= *deadline) return false;
  }
  // The lifecycle's error is consulted only once serving is idle; a timeout returns false without
  // looking at it.
  if (auto e = server_->lifecycle->error())
    throw std::runtime_error("failed to run zarbo: " + *e);
  return true;
}

}  // namespace zarbo::python
