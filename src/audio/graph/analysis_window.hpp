#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/sample_block.hpp"

namespace zarbo::audio::graph {

/// The newest `frames` frames of an input, zeros until enough has arrived.
/// Stored as a circular buffer, so appending a block costs its own size.
/// Thread safety: all members may be called from any thread; the lock is
/// held only to copy samples in or out.
class AnalysisWindow {
 public:
  AnalysisWindow(std::size_t frames, std::size_t channels)
      : frames_(frames), channels_(channels), ring_(frames * channels) {}

  /// Appends the block's rows, keeping the newest `frames`. A block with
  /// another channel count is refused with a shape message and the window
  /// keeps its rows.
  Result<void, std::string> append(const SampleBlock& block);

  /// A copy in time order, oldest frame first, with the stream position and
  /// the capture time of its last row.
  SampleBlock snapshot() const;

  std::size_t frames() const { return frames_; }
  std::size_t channels() const { return channels_; }

 private:
  const std::size_t frames_;
  const std::size_t channels_;
  mutable std::mutex mu_;
  std::vector<float> ring_;  // frames_ rows; row `next_` is the oldest
  std::size_t next_ = 0;
  std::uint64_t appended_ = 0;  // frames of every block appended so far
  std::int64_t newest_capture_us_ = 0;  // of the newest row
};

}  // namespace zarbo::audio::graph
