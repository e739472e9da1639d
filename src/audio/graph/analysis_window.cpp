#include "audio/graph/analysis_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace zarbo::audio::graph {

Result<void, std::string> AnalysisWindow::append(const SampleBlock& block) {
  if (block.channels != channels_)
    return fail(fmt::format(
        "incompatible shapes: cannot append a block of {} columns to a "
        "window of {} columns",
        block.channels, channels_));
  if (frames_ == 0 || block.frames == 0) return {};
  // Only the newest frames_ rows of a long block can survive.
  std::size_t take = std::min(block.frames, frames_);
  const float* src = block.samples.data() + (block.frames - take) * channels_;
  std::lock_guard lk(mu_);
  appended_ += block.frames;
  newest_capture_us_ = block.capture_time_us;
  std::size_t first = std::min(take, frames_ - next_);
  std::memcpy(ring_.data() + next_ * channels_, src,
              first * channels_ * sizeof(float));
  std::memcpy(ring_.data(), src + first * channels_,
              (take - first) * channels_ * sizeof(float));
  next_ = (next_ + take) % frames_;
  return {};
}

SampleBlock AnalysisWindow::snapshot() const {
  // Filled by copying alone: a zeroed vector would write a long window
  // (3.5 MB for ten seconds of stereo) twice per analysis.
  std::vector<float> out;
  out.reserve(ring_.size());
  std::uint64_t end = 0;
  std::int64_t captured = 0;
  {
    std::lock_guard lk(mu_);
    auto oldest =
        ring_.begin() + static_cast<std::ptrdiff_t>(next_ * channels_);
    out.insert(out.end(), oldest, ring_.end());
    out.insert(out.end(), ring_.begin(), oldest);
    end = appended_;
    captured = newest_capture_us_;
  }
  SampleBlock b;
  b.samples = std::move(out);
  b.frames = frames_;
  b.channels = channels_;
  b.stream_end = end;
  b.capture_time_us = captured;
  return b;
}

}  // namespace zarbo::audio::graph
