#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "audio/device/audio_error.hpp"
#include "audio/device/audio_io.hpp"
#include "common/result.hpp"

namespace zarbo::audio::device {

enum class Direction { CAPTURE, PLAYBACK };

std::string_view direction_name(Direction d);

/// An open PCM handle. Opening and closing go through one process-wide
/// lock: some ALSA plugins are not safe to open or close concurrently.
/// Thread safety: one thread uses a Pcm at a time.
class Pcm {
 public:
  /// Opens `name` in non-blocking mode; the stream loops wait in poll.
  static Result<Pcm, AudioError> open(const std::string& name, Direction dir);

  Pcm(Pcm&& o) noexcept : pcm_(o.pcm_) { o.pcm_ = nullptr; }
  Pcm& operator=(Pcm&& o) noexcept;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm();

  snd_pcm_t* get() const { return pcm_; }

 private:
  explicit Pcm(snd_pcm_t* p) : pcm_(p) {}
  snd_pcm_t* pcm_ = nullptr;
};

/// The configuration the device layer picks for a device: 32-bit float when
/// offered (else 32-bit, then 16-bit integers), 44100 Hz when supported
/// (else the highest rate), two channels when offered (else the fewest).
Result<StreamConfig, AudioError> default_config(const std::string& device,
                                                Direction dir);

/// Period and buffer the stream loops ask for. Small periods keep the
/// output ring (a few milliseconds deep) fed in small steps.
struct Timing {
  std::chrono::microseconds period;
  std::chrono::microseconds buffer;
};

/// A PCM configured for interleaved access with the negotiated format.
struct OpenStream {
  Pcm pcm;
  SampleFormat format;
  std::uint16_t channels;
  std::uint32_t sample_rate;
  snd_pcm_uframes_t period_frames;
  snd_pcm_uframes_t buffer_frames;
};

/// Opens `device` and sets it up for `channels` at `sample_rate`, trying
/// the formats in the order of default_config. Fails when the device
/// cannot take that rate or channel count exactly.
Result<OpenStream, AudioError> open_stream(const std::string& device,
                                           Direction dir,
                                           std::uint16_t channels,
                                           std::uint32_t sample_rate,
                                           Timing timing);

std::size_t bytes_per_sample(SampleFormat f);

/// Integer samples become ±1 (S16 −32768 → −1.0; U16 32768 → 0.0).
void to_float(SampleFormat f, const void* in, std::span<float> out);

/// The reverse of to_float; values beyond ±1 are clipped.
void from_float(SampleFormat f, std::span<const float> in, void* out);

/// Routes libasound's own diagnostic prints away; idempotent.
void quiet_alsa_library();

/// A readable description of a negative ALSA return value.
std::string alsa_error_text(int err);

}  // namespace zarbo::audio::device
