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
  std::size_t first = std::min(take, frames_ - next_);
  std::memcpy(ring_.data() + next_ * channels_, src,
              first * channels_ * sizeof(float));
  std::memcpy(ring_.data(), src + first * channels_,
              (take - first) * channels_ * sizeof(float));
  next_ = (next_ + take) % frames_;
  return {};
}

SampleBlock AnalysisWindow::snapshot() const {
  SampleBlock out(frames_, channels_);
  if (frames_ == 0) return out;
  std::lock_guard lk(mu_);
  std::size_t tail = (frames_ - next_) * channels_;
  std::memcpy(out.samples.data(), ring_.data() + next_ * channels_,
              tail * sizeof(float));
  std::memcpy(out.samples.data() + tail, ring_.data(),
              next_ * channels_ * sizeof(float));
  return out;
}

}  // namespace zarbo::audio::graph
