#include "analysis/beat/beat_phase.hpp"

#include <algorithm>
#include <cmath>

namespace zarbo::analysis::beat {
namespace {

constexpr int pulses = 6;
constexpr double pulse_decay = 0.8;
// Share of the gap to the grid closed per onset frame.
constexpr double pull = 0.15;
// Beats closer than this share of a period are never emitted.
constexpr double min_spacing = 0.6;
// The onset frames lag the sound by about this many frames (the analysis
// window's centre, the flux's rise); beats are placed that much earlier.
constexpr double lead = 2.0;

double smoothed(const OnsetHistory& h, double age) {
  return 0.25 * h.at(age - 1.0) + 0.5 * h.at(age) + 0.25 * h.at(age + 1.0);
}

}  // namespace

// Age, in frames, of the most recent beat of the best-fitting grid.
double BeatPhase::grid_age(const OnsetHistory& history, double period) const {
  const int offsets = static_cast<int>(std::ceil(period));
  double best = -1.0;
  int best_at = 0;
  double prev = 0.0, best_prev = 0.0, best_next = 0.0;
  double first = 0.0;
  for (int d = 0; d < offsets; ++d) {
    double score = 0.0, weight = 1.0;
    for (int k = 0; k < pulses; ++k) {
      score += weight * smoothed(history, d + k * period);
      weight *= pulse_decay;
    }
    if (d == 0) first = score;
    if (score > best) {
      best = score;
      best_at = d;
      best_prev = prev;
    }
    if (d == best_at + 1) best_next = score;
    prev = score;
  }
  if (best_at == offsets - 1) best_next = first;
  if (best_at == 0) best_prev = prev;
  const double curve = best_prev - 2.0 * best + best_next;
  double offset = 0.0;
  if (curve < 0.0) offset = 0.5 * (best_prev - best_next) / curve;
  if (offset > 0.5) offset = 0.5;
  if (offset < -0.5) offset = -0.5;
  return best_at + offset;
}

BeatPhase::Step BeatPhase::advance(const OnsetHistory& history, double period) {
  now_ += 1.0;
  if (period <= 0.0) {
    tracking_ = false;
    have_last_ = false;
    return {};
  }
  const double grid = now_ - lead - grid_age(history, period);
  if (!tracking_) {
    tracking_ = true;
    next_beat_ = grid;
    while (next_beat_ < now_ - 0.5) next_beat_ += period;
  } else {
    // The grid beat nearest the prediction, at most half a period away.
    const double m = std::round((next_beat_ - grid) / period);
    next_beat_ += pull * (grid + m * period - next_beat_);
    if (have_last_ && next_beat_ < last_beat_ + min_spacing * period)
      next_beat_ = last_beat_ + min_spacing * period;
    if (next_beat_ > now_ + period) next_beat_ = now_ + period;
  }

  Step step;
  if (now_ + 0.5 >= next_beat_) {
    step.beat = true;
    last_beat_ = next_beat_;
    have_last_ = true;
    next_beat_ += period;
  }
  // A beat held back by the grid keeps the phase just below 1 until it
  // comes; the phase never wraps without one.
  const double phase = have_last_ ? (now_ - last_beat_) / period
                                  : 1.0 - (next_beat_ - now_) / period;
  step.phase = std::clamp(phase, 0.0, 0.999);
  return step;
}

}  // namespace zarbo::analysis::beat
