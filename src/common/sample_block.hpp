#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarbo {

/// Sample rate and channel count of a sound stream.
struct AudioStreamInfo {
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;

  friend bool operator==(const AudioStreamInfo&,
                         const AudioStreamInfo&) = default;
};

/// An owned block of 32-bit float samples: one row per frame, one column per
/// channel, row-major (interleaved), as sound devices deliver them.
struct SampleBlock {
  std::vector<float> samples;  // frames * channels values
  std::size_t frames = 0;
  std::size_t channels = 0;
  /// For a window over a stream: frames the stream had delivered up to and
  /// including the last row, so a streaming analyzer can tell which rows
  /// are new since its previous window. Unset for a plain block.
  std::optional<std::uint64_t> stream_end;
  /// Wall-clock time (microseconds since the Unix epoch) at which the last
  /// row was captured; 0 when unknown.
  std::int64_t capture_time_us = 0;

  SampleBlock() = default;
  SampleBlock(std::size_t f, std::size_t c)
      : samples(f * c), frames(f), channels(c) {}
  SampleBlock(std::vector<float> s, std::size_t c)
      : samples(std::move(s)),
        frames(c == 0 ? 0 : samples.size() / c),
        channels(c) {
    assert(c == 0 || samples.size() % c == 0);
  }

  float& at(std::size_t frame, std::size_t ch) {
    return samples[frame * channels + ch];
  }
  float at(std::size_t frame, std::size_t ch) const {
    return samples[frame * channels + ch];
  }
  std::span<const float> row(std::size_t frame) const {
    return {samples.data() + frame * channels, channels};
  }
  bool empty() const { return frames == 0; }
};

}  // namespace zarbo
