/*
 * Lists the serial devices an LED board may use: first each link in dev/serial/by-id paired with
 * the device it resolves to, then each ttyUSB or ttyACM device paired with the by-id name that
 * points at it. The map built in the first pass lets the second pass label devices. Each group is
 * sorted by path before the two are joined.
 */
#include "hardware/serial_port_list.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

namespace zarbo::hardware {

namespace fs = std::filesystem;

std::vector<SerialPortEntry> list_serial_ports(const std::string& dev) {
  std::vector<SerialPortEntry> links;
  std::map<std::string, std::string> named;  // device path -> by-id name
  // With an error_code, a missing folder gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(fs::path(dev) / "serial/by-id", ec)) {
    std::error_code target_ec;
    auto target = fs::canonical(e.path(), target_ec);
    // An unresolvable link is still listed, with an empty description, but it is not added to the
    // map.
    std::string to = target_ec ? std::string() : target.string();
    links.push_back({e.path().string(), to});
    if (!to.empty()) named.emplace(to, e.path().filename().string());
  }
  std::vector<SerialPortEntry> devices;
  for (const auto& e : fs::directory_iterator(fs::path(dev), ec)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with("ttyUSB") && !name.starts_with("ttyACM")) continue;
    // A match needs the canonical target string to equal dev joined with the name.
    auto it = named.find(e.path().string());
    devices.push_back(
        {e.path().string(), it == named.end() ? std::string() : it->second});
  }
  auto by_path = [](const SerialPortEntry& a, const SerialPortEntry& b) {
    return a.path < b.path;
  };
  std::sort(links.begin(), links.end(), by_path);
  std::sort(devices.begin(), devices.end(), by_path);
  links.insert(links.end(), devices.begin(), devices.end());
  return links;
}

}  // namespace zarbo::hardware
