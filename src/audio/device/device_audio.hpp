#pragma once

#include <memory>
#include <string>

#include "audio/device/audio_io.hpp"
#include "audio/device/stream_loop.hpp"

namespace zarbo::audio::device {

/// Identifies this device layer in descriptors; the same for every device.
inline constexpr const char* backend_id = "alsa";
inline constexpr const char* host_name = "ALSA";

/// Periods of about 5 ms keep blocks smaller than the output ring; capture
/// keeps a deep buffer against scheduling stalls, playback a shallow one
/// so the ring, not the device, holds the delay.
inline constexpr Timing capture_timing{std::chrono::microseconds(5000),
                                       std::chrono::microseconds(100000)};
inline constexpr Timing playback_timing{std::chrono::microseconds(5000),
                                        std::chrono::microseconds(20000)};

/// Captures from an ALSA PCM.
/// Thread safety: immutable after create(); see AudioInput.
class DeviceAudioInput final : public AudioInput {
 public:
  /// Resolves the input device and reads its default configuration.
  static Result<std::shared_ptr<DeviceAudioInput>, AudioError> create(
      AudioInputConfig config);

  Result<void, AudioError> stream_from_input(InputCallback callback,
                                             std::stop_token stop) override;
  Result<AudioInputDescriptor, AudioError> descriptor() const override;
  AudioStreamInfo input_stream_params() const override {
    return input_config_.info();
  }
  std::shared_ptr<const StreamHealth> health() const override {
    return health_;
  }

  const AudioInputConfig& config() const { return config_; }
  const StreamConfig& input_config() const { return input_config_; }

 private:
  DeviceAudioInput(AudioInputConfig c, std::string device, StreamConfig sc)
      : config_(std::move(c)), device_(std::move(device)), input_config_(sc) {}

  AudioInputConfig config_;
  std::string device_;
  StreamConfig input_config_;
  std::shared_ptr<StreamHealth> health_ = std::make_shared<StreamHealth>();
};

/// Plays to an ALSA PCM with the input device's rate and channel count.
/// Thread safety: immutable after create(); see AudioOutput.
class DeviceAudioOutput final : public AudioOutput {
 public:
  /// Resolves both devices and reads both default configurations.
  static Result<std::shared_ptr<DeviceAudioOutput>, AudioError> create(
      AudioOutputConfig config);

  Result<AudioOutputDescriptor, AudioError> descriptor() const override;
  AudioStreamInfo input_stream_params() const override {
    return input_config_.info();
  }
  AudioStreamInfo output_stream_params() const override {
    return output_config_.info();
  }
  Result<void, AudioError> stream_to_output(SampleSource source,
                                            std::stop_token stop) override;
  std::shared_ptr<const StreamHealth> health() const override {
    return health_;
  }

  const AudioOutputConfig& config() const { return config_; }

 private:
  DeviceAudioOutput(AudioOutputConfig c, std::string in, std::string out,
                    StreamConfig in_config, StreamConfig out_config)
      : config_(std::move(c)),
        input_device_(std::move(in)),
        output_device_(std::move(out)),
        input_config_(in_config),
        output_config_(out_config) {}

  AudioOutputConfig config_;
  std::string input_device_;
  std::string output_device_;
  StreamConfig input_config_;
  StreamConfig output_config_;
  std::shared_ptr<StreamHealth> health_ = std::make_shared<StreamHealth>();
};

}  // namespace zarbo::audio::device
