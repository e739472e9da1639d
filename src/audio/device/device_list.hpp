#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/device/alsa_pcm.hpp"
#include "audio/device/audio_error.hpp"
#include "common/result.hpp"

namespace zarbo::audio::device {

/// A PCM named by ALSA's device-name hints.
struct DeviceHint {
  std::string name;
  /// Unset when the hint names no direction (the device may do both).
  std::optional<Direction> only;
};

/// Every PCM that ALSA's configuration advertises with a hint.
Result<std::vector<DeviceHint>, AudioError> list_devices();

/// The PCM to open: "default" when `name` is unset, otherwise the first
/// advertised device of that name that offers a configuration for `dir`.
/// Fails with "unable to find selected input device: \"{}\"" (or output).
Result<std::string, AudioError> find_device(
    Direction dir, const std::optional<std::string>& name);

/// The PCM that stands for "the default device" of either direction.
inline constexpr const char* default_device_name = "default";

}  // namespace zarbo::audio::device
