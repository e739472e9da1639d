/*
 * Renders an AudioError for debugging as its kind's name with the message, quoted by proto::quote,
 * in parentheses.
 */
#include "audio/device/audio_error.hpp"

#include <fmt/format.h>

#include "proto/text_forms.hpp"

namespace zarbo::audio::device {

std::string debug_form(const AudioError& e) {
  // The preset gives a name even for a kind value outside the switch's cases.
  std::string_view name = "Unknown";
  switch (e.kind) {
    case AudioError::Kind::UNKNOWN:
      name = "Unknown";
      break;
    case AudioError::Kind::DEVICE_NOT_FOUND:
      name = "DeviceNotFound";
      break;
    case AudioError::Kind::DEVICE_NOT_AVAILABLE:
      name = "DeviceNotAvailable";
      break;
  }
  return fmt::format("{}({})", name, proto::quote(e.message));
}

}  // namespace zarbo::audio::device
