#pragma once

#include <string>
#include <vector>

namespace zarbo::hardware {

/// A serial device an LED board may sit on.
struct SerialPortEntry {
  std::string path;
  /// For a /dev/serial/by-id link the device it points to; for a device
  /// the by-id name that points to it, if any.
  std::string description;
};

/// The links of /dev/serial/by-id, then the /dev/ttyUSB* and /dev/ttyACM*
/// devices present, each group sorted by path. Opens nothing. `dev` is the
/// device folder ("/dev" outside tests).
std::vector<SerialPortEntry> list_serial_ports(const std::string& dev = "/dev");

}  // namespace zarbo::hardware
