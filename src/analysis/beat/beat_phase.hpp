#pragma once

#include "analysis/beat/onset_history.hpp"

namespace zarbo::analysis::beat {

/// Places beats on a tempo, causally. Each onset frame, the recent onsets
/// are matched against a pulse train of the beat period at every offset
/// (recent beats count more); the best offset is where the grid says the
/// beats fall. The next beat is predicted one period after the last and
/// pulled gently towards that grid, so it follows drift without jumping
/// on one stray onset, and it is emitted when its frame arrives: a beat
/// is never reported late for waiting on its own onset.
/// Thread safety: one instance is used by one thread at a time.
class BeatPhase {
 public:
  struct Step {
    bool beat = false;
    double phase = 0.0;  // 0 at a beat, rising towards 1
  };

  /// Called once per onset frame, after the frame's value is in `history`.
  /// Without a tempo (`period` 0) the tracker rests and reports phase 0.
  Step advance(const OnsetHistory& history, double period);

 private:
  double grid_age(const OnsetHistory& history, double period) const;

  double now_ = 0.0;  // index of the current onset frame
  bool tracking_ = false;
  double last_beat_ = 0.0;  // frame of the last emitted beat
  bool have_last_ = false;
  double next_beat_ = 0.0;  // frame of the predicted next beat
};

}  // namespace zarbo::analysis::beat
