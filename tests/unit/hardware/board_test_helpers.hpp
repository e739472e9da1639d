#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "hardware/led_serial_controller.hpp"
#include "remote.pb.h"

namespace zarbo::hardware::testing_helpers {

/// Short enough for a quick suite, long enough for a loaded machine.
inline constexpr LEDSerialControllerTiming fast{std::chrono::milliseconds(500),
                                                std::chrono::milliseconds(20)};

/// Lights on `path` with the given (num_lights, pin) strips.
inline ::proto::grpc::Lights make_lights(
    const std::string& path,
    const std::vector<std::pair<int, int>>& strips = {}) {
  ::proto::grpc::Lights lights;
  lights.set_serial_port(path);
  for (auto [num_lights, pin] : strips) {
    auto* s = lights.add_strips();
    s->set_num_lights(num_lights);
    s->set_pin(pin);
  }
  return lights;
}

/// Captured console output as lines, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace zarbo::hardware::testing_helpers
