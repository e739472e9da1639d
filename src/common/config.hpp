#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarbo {

/// The server configuration, built once by the Python `Server` constructor
/// and copied by every holder (a copy is a snapshot).
struct Config {
  /// Address both endpoints bind; all IPv4 interfaces by default.
  std::string host = "0.0.0.0";
  /// TCP port of the gRPC endpoint.
  std::uint16_t port = 9000;
  /// TCP port of the static frontend.
  std::uint16_t frontend_port = 8888;
  /// Directory of the frontend files, resolved against the working
  /// directory at each request.
  std::string frontend_dir = "../../www/build";
  /// Upper bound on the number of sessions; absent means none.
  std::optional<std::uint64_t> max_sessions;
  /// Upper bound on viewer instances per session; absent means none.
  std::optional<std::uint64_t> max_viewers;
  /// Seconds of failing heartbeats after which a viewer is removed.
  std::uint64_t viewer_timeout = 30;
  /// When set, every RemoteController call must carry the metadata
  /// "authorization: Bearer <key>". Never logged.
  std::optional<std::string> controller_key;
  /// Glob patterns a lights connection may open; absent means any path.
  std::optional<std::vector<std::string>> serial_ports;
  /// Whom network lights may reach: IPv4 addresses, CIDR ranges and glob
  /// patterns of host names; loopback, the private ranges and the E1.31
  /// multicast range by default.
  std::vector<std::string> light_hosts{"127.0.0.0/8", "10.0.0.0/8",
                                       "172.16.0.0/12", "192.168.0.0/16",
                                       "239.255.0.0/16"};
  /// Lets the audio threads run real-time where the process may (see
  /// common/thread_priority.hpp); off, they run at nice -10 where allowed.
  bool realtime_audio = false;
  /// NATS server URLs of the cluster this server joins, comma-separated;
  /// absent means a single box. May carry credentials: never logged.
  std::optional<std::string> cluster;
  /// This server's name in the cluster; empty means host name and port.
  std::string node;
  /// CA file that tls:// cluster URLs are checked against.
  std::optional<std::string> cluster_ca;
  /// The playout delay a new session starts with, 0 to 5000 ms. 0 keeps
  /// every viewer's stream exactly as it was before sessions had settings:
  /// results go out as they come and no settings message is sent unless a
  /// controller sets a delay. The launcher starts sessions at 100 ms.
  std::int32_t playout_delay_ms = 0;
};

}  // namespace zarbo
