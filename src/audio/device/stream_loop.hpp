#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "audio/device/alsa_pcm.hpp"
#include "audio/device/audio_io.hpp"
#include "audio/device/stream_health.hpp"

namespace zarbo::audio::device {

/// Where and how a stream loop opens its device.
struct StreamTarget {
  std::string device;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 44100;
  Timing timing;
  /// Told of every xrun, repair, reopen and failure; may be null.
  StreamHealth* health = nullptr;
};

/// Captures from `target` on the calling thread, handing every period to
/// `callback`, until `stop` is requested. Overruns and other errors that
/// snd_pcm_recover fixes are reported as "an error occurred on stream: {}"
/// and the stream goes on; anything worse is reported the same way and the
/// device is reopened after a pause that grows up to a few seconds. Only a
/// failure to open the stream the first time is returned.
Result<void, AudioError> run_capture(const StreamTarget& target,
                                     const InputCallback& callback,
                                     std::stop_token stop);

/// Plays samples pulled from `source` into `target` on the calling thread,
/// one period at a time, until `stop` is requested. A period the source
/// could not fill is padded with silence and reported once as "input stream
/// fell behind: try increasing latency". Errors as run_capture, reported as
/// "an error occurred on output stream: {}".
Result<void, AudioError> run_playback(const StreamTarget& target,
                                      const SampleSource& source,
                                      std::stop_token stop);

/// Lays out L interleaved samples as a frames x channels block: frames is
/// L / channels, or 1 when L < channels; an error when the shape does not
/// hold all L samples exactly.
Result<SampleBlock, AudioError> make_block(std::vector<float> interleaved,
                                           std::uint16_t channels);

}  // namespace zarbo::audio::device
