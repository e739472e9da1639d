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
  /// ALSA's description; empty when the hint has none.
  std::string description;

  bool can(Direction d) const { return !only || *only == d; }
};

/// Every PCM that ALSA's configuration advertises with a hint.
Result<std::vector<DeviceHint>, AudioError> list_devices();

/// The hints for a device list: "default" first (added when the hints lack
/// it), then the others in ALSA's order. Opens no device, so a box with
/// many cards answers at once.
Result<std::vector<DeviceHint>, AudioError> list_devices_default_first();

/// The PCM to open: "default" when `name` is unset, otherwise the first
/// advertised device of that name whose hint allows `dir`. The device is
/// not opened here: one that cannot be opened fails when it is set up, with
/// ALSA's reason. Fails with "unable to find selected input device:
/// \"{}\"" (or output).
Result<std::string, AudioError> find_device(
    Direction dir, const std::optional<std::string>& name);

/// The PCM that stands for "the default device" of either direction.
inline constexpr const char* default_device_name = "default";

}  // namespace zarbo::audio::device
