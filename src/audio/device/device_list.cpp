/*
 * Lists ALSA PCMs from the library's device-name hints and picks one by name. list_devices copies
 * each hint's name, description and direction into a DeviceHint and frees ALSA's strings.
 * list_devices_default_first reorders that list around "default". find_device matches a requested
 * name against the list without opening any device.
 */
#include "audio/device/device_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zarbo::audio::device {
namespace {

// Frees the strings that snd_device_name_get_hint hands over.
std::optional<std::string> take_hint(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  if (!v) return std::nullopt;
  std::string s(v);
  std::free(v);
  return s;
}

}  // namespace

Result<std::vector<DeviceHint>, AudioError> list_devices() {
  quiet_alsa_library();
  void** hints = nullptr;
  // A card index of -1 asks for hints from every card; a negative return is ALSA's error code,
  // turned into text.
  if (int e = snd_device_name_hint(-1, "pcm", &hints); e < 0)
    return fail(AudioError::unknown(
        fmt::format("cannot list sound devices: {}", alsa_error_text(e))));
  std::vector<DeviceHint> out;
  for (void** h = hints; *h; ++h) {
    auto name = take_hint(*h, "NAME");
    if (!name) continue;  // a device whose name cannot be read is skipped
    DeviceHint d{std::move(*name), std::nullopt, {}};
    if (auto desc = take_hint(*h, "DESC")) d.description = std::move(*desc);
    if (auto io = take_hint(*h, "IOID")) {
      // Any other IOID value, or none, leaves only unset, so the device counts for both
      // directions.
      if (*io == "Input") d.only = Direction::CAPTURE;
      if (*io == "Output") d.only = Direction::PLAYBACK;
    }
    out.push_back(std::move(d));
  }
  snd_device_name_free_hint(hints);
  return out;
}

Result<std::vector<DeviceHint>, AudioError> list_devices_default_first() {
  auto devices = list_devices();
  if (!devices) return fail(devices.error());
  auto is_default = [](const DeviceHint& d) {
    return d.name == default_device_name;
  };
  // Moves every "default" entry to the front and keeps ALSA's order for the rest; when none moved,
  // it is still begin, so an entry is inserted.
  auto it = std::stable_partition(devices->begin(), devices->end(), is_default);
  if (it == devices->begin())
    devices->insert(
        devices->begin(),
        DeviceHint{default_device_name, std::nullopt, "Default sound device"});
  // Only one "default": a configuration may hint it more than once.
  devices->erase(
      std::remove_if(std::next(devices->begin()), devices->end(), is_default),
      devices->end());
  return devices;
}

Result<std::string, AudioError> find_device(
    Direction dir, const std::optional<std::string>& name) {
  // An unset name skips listing, so "default" is returned even when no hint advertises it.
  if (!name) return std::string(default_device_name);
  auto devices = list_devices();
  if (!devices) return fail(devices.error());
  for (const auto& d : *devices)
    if (d.name == *name && d.can(dir)) return d.name;
  return fail(AudioError::not_found(
      fmt::format("unable to find selected {} device: \"{}\"",
                  dir == Direction::CAPTURE ? "input" : "output", *name)));
}

}  // namespace zarbo::audio::device
