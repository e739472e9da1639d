#pragma once

#include <string>
#include <string_view>

namespace zarbo::audio::device {

/// Why a sound device could not be used, or why a block carries no samples.
struct AudioError {
  enum class Kind { UNKNOWN, DEVICE_NOT_FOUND, DEVICE_NOT_AVAILABLE };

  Kind kind = Kind::UNKNOWN;
  std::string message;

  static AudioError unknown(std::string m) {
    return {Kind::UNKNOWN, std::move(m)};
  }
  static AudioError not_found(std::string m) {
    return {Kind::DEVICE_NOT_FOUND, std::move(m)};
  }
  static AudioError not_available(std::string m) {
    return {Kind::DEVICE_NOT_AVAILABLE, std::move(m)};
  }

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

/// The variant name and the quoted message, e.g. `Unknown("no data")`.
std::string debug_form(const AudioError& e);

}  // namespace zarbo::audio::device
