/*
 * Builds the ALSA-backed input and output and runs their streams. create() resolves device names
 * with find_device, reads each device's default stream configuration and stops at the first
 * failure. The stream methods pass the device name, channels, rate, a fixed timing and the health
 * record to the shared capture or playback loop. Descriptors report the fixed backend and host
 * names with the chosen device.
 */
#include "audio/device/device_audio.hpp"

#include "audio/device/device_list.hpp"

namespace zarbo::audio::device {

Result<std::shared_ptr<DeviceAudioInput>, AudioError> DeviceAudioInput::create(
    AudioInputConfig config) {
  // The output device is not opened: capture does not need one, and a box
  // with a microphone but no speakers must still run a light show.
  auto device = find_device(Direction::CAPTURE, config.input_device);
  if (!device) return fail(device.error());
  auto sc = default_config(*device, Direction::CAPTURE);
  if (!sc) return fail(sc.error());
  return std::shared_ptr<DeviceAudioInput>(
      new DeviceAudioInput(std::move(config), std::move(*device), *sc));
}

Result<void, AudioError> DeviceAudioInput::stream_from_input(
    InputCallback callback, std::stop_token stop) {
  // Channels and rate come from the default configuration read in create().
  StreamTarget t{device_, input_config_.channels, input_config_.sample_rate,
                 capture_timing, health_.get()};
  return run_capture(t, callback, std::move(stop));
}

Result<AudioInputDescriptor, AudioError> DeviceAudioInput::descriptor() const {
  AudioInputDescriptor d;
  d.set_backend(backend_id);
  d.set_device(device_);
  d.set_host(host_name);
  return d;
}

Result<std::shared_ptr<DeviceAudioOutput>, AudioError>
DeviceAudioOutput::create(AudioOutputConfig config) {
  // Both devices must resolve, because the input device's configuration sets the rate and channels
  // that playback uses.
  auto in = find_device(Direction::CAPTURE, config.input_device);
  if (!in) return fail(in.error());
  auto out = find_device(Direction::PLAYBACK, config.output_device);
  if (!out) return fail(out.error());
  auto in_config = default_config(*in, Direction::CAPTURE);
  if (!in_config) return fail(in_config.error());
  auto out_config = default_config(*out, Direction::PLAYBACK);
  if (!out_config) return fail(out_config.error());
  return std::shared_ptr<DeviceAudioOutput>(
      new DeviceAudioOutput(std::move(config), std::move(*in), std::move(*out),
                            *in_config, *out_config));
}

Result<AudioOutputDescriptor, AudioError> DeviceAudioOutput::descriptor()
    const {
  AudioOutputDescriptor d;
  d.set_backend(backend_id);
  d.set_device(output_device_);
  d.set_host(host_name);
  return d;
}

Result<void, AudioError> DeviceAudioOutput::stream_to_output(
    SampleSource source, std::stop_token stop) {
  // The output device plays with the input device's channels and rate; output_config_ only feeds
  // output_stream_params.
  StreamTarget t{output_device_, input_config_.channels,
                 input_config_.sample_rate, playback_timing, health_.get()};
  return run_playback(t, source, std::move(stop));
}

}  // namespace zarbo::audio::device
