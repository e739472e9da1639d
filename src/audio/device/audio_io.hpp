#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "audio/device/audio_error.hpp"
#include "audio/device/stream_health.hpp"
#include "common/result.hpp"
#include "common/sample_block.hpp"
#include "remote.pb.h"

namespace zarbo::audio::device {

using AudioInputDescriptor = ::proto::grpc::AudioInputDescriptor;
using AudioOutputDescriptor = ::proto::grpc::AudioOutputDescriptor;

/// Which devices an input opens; unset names select ALSA's "default" PCM.
struct AudioInputConfig {
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
};

/// Which devices an output opens, and the playback delay budget the output
/// node sizes its ring with.
struct AudioOutputConfig {
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  float latency_ms = 5.0f;
};

/// Sample encodings the device layer reads and writes. Integer samples are
/// scaled to ±1 on the way in and from ±1 on the way out.
enum class SampleFormat : std::uint8_t { F32, S32, S16, U16 };

/// A device's stream configuration, as chosen by the device layer.
struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 44100;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t min_buffer_frames = 0;
  std::uint32_t max_buffer_frames = 0;

  AudioStreamInfo info() const { return {sample_rate, channels}; }
};

/// Called once per device period with the block (or why there is none),
/// the stream's sample rate and its channel count.
using InputCallback = std::function<void(Result<SampleBlock, AudioError>,
                                         std::uint32_t, std::uint16_t)>;

/// Called once per output sample slot; nullopt when nothing is ready.
using SampleSource = std::function<std::optional<float>()>;

/// A sound input.
/// Thread safety: const after construction; stream_from_input may run on
/// one thread while others read the descriptor.
class AudioInput {
 public:
  virtual ~AudioInput() = default;

  /// Captures until `stop` is requested (with a default token: until the
  /// process ends), calling `callback` on the calling thread. Returns an
  /// error only when the stream cannot be opened at all; later device
  /// failures are reported on standard error and the device is reopened.
  virtual Result<void, AudioError> stream_from_input(
      InputCallback callback, std::stop_token stop = {}) = 0;

  virtual Result<AudioInputDescriptor, AudioError> descriptor() const = 0;

  /// Rate and channel count of the capture stream.
  virtual AudioStreamInfo input_stream_params() const = 0;

  /// How the stream is doing; null for an input that does not tell.
  virtual std::shared_ptr<const StreamHealth> health() const { return nullptr; }
};

/// A sound output.
/// Thread safety: as AudioInput.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  /// The device's descriptor; `input` is left unset.
  virtual Result<AudioOutputDescriptor, AudioError> descriptor() const = 0;

  /// Rate and channel count playback uses: the input device's.
  virtual AudioStreamInfo input_stream_params() const = 0;

  /// Rate and channel count of the output device's own default.
  virtual AudioStreamInfo output_stream_params() const = 0;

  /// Plays samples pulled from `source` until `stop` is requested (with a
  /// default token: until the process ends). Error semantics as
  /// AudioInput::stream_from_input.
  virtual Result<void, AudioError> stream_to_output(
      SampleSource source, std::stop_token stop = {}) = 0;

  /// How the stream is doing; null for an output that does not tell.
  virtual std::shared_ptr<const StreamHealth> health() const { return nullptr; }
};

}  // namespace zarbo::audio::device
