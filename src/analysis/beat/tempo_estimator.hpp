#pragma once

#include <cstddef>
#include <vector>

#include "analysis/beat/onset_history.hpp"

namespace zarbo::analysis::beat {

/// Tempo of an onset-strength stream from the autocorrelation of its last
/// eight seconds, recent seconds weighted most. Each beat period is scored
/// by the mean normalised autocorrelation at its first multiples (a comb),
/// weighted by a log-normal prior around 120 BPM. Of the metrical levels a
/// factor of two apart, the faster one wins when its in-between pulses are
/// about as strong as the slower level's own (kick and snare alternating),
/// the slower one when they are clearly weaker (hi-hat subdivisions), the
/// prior tipping the balance, or when a bar of four of the faster level's
/// beats repeats clearly less than a bar of four slower ones (it is a half
/// bar: the faster level subdivides the beat). A new
/// tempo replaces the tracked one only after it has been seen for a while;
/// a nearby one is followed at once, so slow drift is tracked.
/// Thread safety: one instance is used by one thread at a time.
class TempoEstimator {
 public:
  explicit TempoEstimator(double frame_rate);

  /// Takes the next onset value; re-estimates every few frames.
  void push(float onset);

  /// True while there is a tempo to report.
  bool has_tempo() const { return has_tempo_; }
  /// The beat period in onset frames (meaningful with a tempo).
  double period() const { return period_; }
  double bpm() const { return has_tempo_ ? 60.0 * frame_rate_ / period_ : 0.0; }
  /// How periodic the recent onsets are at the tracked tempo, 0 to 1.
  double confidence() const { return has_tempo_ ? confidence_ : 0.0; }

  const OnsetHistory& history() const { return history_; }
  double frame_rate() const { return frame_rate_; }

 private:
  void estimate();
  double comb_score(double period) const;
  double peak_near(double lag) const;
  double prior(double period) const;
  bool prepare(const OnsetHistory& h, std::size_t n, std::vector<float>& x,
               double& variance);
  double refine(double period) const;
  void no_tempo();

  double frame_rate_;
  OnsetHistory history_;
  std::size_t update_every_;
  std::size_t min_frames_;
  std::size_t quiet_reset_;
  double min_period_, max_period_;
  std::size_t max_lag_;

  std::size_t since_update_ = 0;
  std::size_t active_ = 0;  // frames since the onsets last woke from quiet
  std::size_t quiet_ = 0;   // consecutive frames without onset energy

  bool has_tempo_ = false;
  double period_ = 0.0;
  double confidence_ = 0.0;
  double periodicity_ = 0.0;  // smoothed raw comb score
  double pending_ = 0.0;      // a different tempo waiting to be confirmed
  std::size_t pending_count_ = 0;

  // Scratch, sized once.
  std::vector<float> x_;
  std::vector<float> smooth_;
  std::vector<double> prefix_;
  std::vector<double> weight_;       // recency weight of each position
  std::vector<double> weight_tail_;  // sum of the weights from a position on
  std::vector<double> acf_;          // normalised: acf_[0] == 1
};

}  // namespace zarbo::analysis::beat
