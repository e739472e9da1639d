#include "analysis/beat/tempo_estimator.hpp"

#include <algorithm>
#include <cmath>

namespace zarbo::analysis::beat {
namespace {

constexpr double history_seconds = 8.0;
// Time constant of the recency weighting: a new tempo outweighs the old
// one about two seconds after a change.
constexpr double recency_seconds = 1.5;
constexpr double update_seconds = 0.05;
// Shortest stretch of sound a tempo is estimated from.
constexpr double min_seconds = 1.2;
// This long without any onset starts the estimate afresh; longer than the
// gap between the beats of the slowest tempo.
constexpr double quiet_seconds = 2.0;
constexpr float quiet_onset = 1e-3f;
constexpr double slowest_bpm = 50.0;
constexpr double fastest_bpm = 220.0;
// Reaches a bar of four beats at 57 BPM.
constexpr double longest_lag_seconds = 4.2;
// Half-width of the moving mean taken off the onsets before correlating.
constexpr double detrend_seconds = 0.2;
// Onsets that vary less than this (a steady tone's leakage ripple) carry no
// rhythm, however periodic they are.
constexpr double min_onset_deviation = 0.05;
constexpr double prior_centre_bpm = 120.0;
constexpr double prior_octaves = 1.0;
// In-between pulses at least this strong, relative to the slower level's
// own and each weighted by the prior, make the faster level the beat.
constexpr double faster_level_ratio = 0.85;
// A pattern repeats bar by bar. When the faster level's bar of four beats
// (two of the slower level's) repeats clearly less than the slower level's
// (four of them), the faster level's "bar" is a half bar and the faster
// level a subdivision of the beat.
constexpr double half_bar_margin = 0.08;
// A nearby tempo is followed; a farther one must persist.
constexpr double follow_tolerance = 0.06;
constexpr double follow_rate = 0.3;
constexpr std::size_t confirm_updates = 8;
// Mean normalised autocorrelation at the beat's multiples that maps to
// confidence 0 and 1, the smoothing of it, and the hysteresis of "tempo".
constexpr double periodicity_floor = 0.25;
constexpr double periodicity_full = 0.55;
constexpr double periodicity_smoothing = 0.3;
constexpr double tempo_on = 0.25;
constexpr double tempo_off = 0.1;

std::size_t frames_of(double seconds, double frame_rate) {
  return static_cast<std::size_t>(std::lround(seconds * frame_rate));
}

}  // namespace

TempoEstimator::TempoEstimator(double frame_rate)
    : frame_rate_(frame_rate),
      history_(frames_of(history_seconds, frame_rate)),
      update_every_(
          std::max<std::size_t>(1, frames_of(update_seconds, frame_rate))),
      min_frames_(frames_of(min_seconds, frame_rate)),
      quiet_reset_(frames_of(quiet_seconds, frame_rate)),
      min_period_(60.0 * frame_rate / fastest_bpm),
      max_period_(60.0 * frame_rate / slowest_bpm),
      max_lag_(frames_of(longest_lag_seconds, frame_rate)),
      x_(history_.capacity()),
      smooth_(history_.capacity()),
      prefix_(history_.capacity() + 1),
      weight_(history_.capacity()),
      weight_tail_(history_.capacity() + 1),
      acf_(max_lag_ + 1) {}

void TempoEstimator::push(float onset) {
  history_.push(onset);
  if (onset > quiet_onset) {
    quiet_ = 0;
  } else if (++quiet_ >= quiet_reset_) {
    active_ = 0;
  }
  if (quiet_ < quiet_reset_) ++active_;
  if (++since_update_ >= update_every_) {
    since_update_ = 0;
    estimate();
  }
}

void TempoEstimator::no_tempo() {
  has_tempo_ = false;
  period_ = 0.0;
  confidence_ = 0.0;
  periodicity_ = 0.0;
  pending_count_ = 0;
}

double TempoEstimator::prior(double period) const {
  const double octaves =
      std::log2(60.0 * frame_rate_ / period / prior_centre_bpm);
  return std::exp(-0.5 * octaves * octaves / (prior_octaves * prior_octaves));
}

double TempoEstimator::peak_near(double lag) const {
  const double tolerance = 1.0 + lag / (3.0 * max_period_);
  const auto lo = static_cast<std::ptrdiff_t>(std::floor(lag - tolerance));
  const auto hi = static_cast<std::ptrdiff_t>(std::ceil(lag + tolerance));
  double best = -1.0;
  for (std::ptrdiff_t l = std::max<std::ptrdiff_t>(1, lo);
       l <= hi && l < static_cast<std::ptrdiff_t>(acf_.size()); ++l)
    best = std::max(best, acf_[static_cast<std::size_t>(l)]);
  return best;
}

double TempoEstimator::comb_score(double period) const {
  const double reach = static_cast<double>(acf_.size() - 1);
  double sum = 0.0;
  int terms = 0;
  for (int k = 1; k <= 4 && k * period <= reach; ++k) {
    sum += peak_near(k * period);
    ++terms;
  }
  return terms ? sum / terms : 0.0;
}

// The period to sub-frame precision from the autocorrelation peak at its
// largest multiple within reach (parabolic interpolation).
double TempoEstimator::refine(double period) const {
  const double reach = static_cast<double>(acf_.size() - 2);
  int k = 1;
  while ((k + 1) * period <= reach && k < 4) ++k;
  const double lag = k * period;
  const double tolerance = 1.0 + k * 0.5;
  auto lo =
      static_cast<std::size_t>(std::max(1.0, std::floor(lag - tolerance)));
  auto hi =
      static_cast<std::size_t>(std::min(reach, std::ceil(lag + tolerance)));
  std::size_t at = lo;
  for (std::size_t l = lo; l <= hi; ++l)
    if (acf_[l] > acf_[at]) at = l;
  double offset = 0.0;
  if (at > 1 && at + 1 < acf_.size()) {
    const double a = acf_[at - 1], b = acf_[at], c = acf_[at + 1];
    const double curve = a - 2.0 * b + c;
    if (curve < 0.0) offset = std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
  }
  return (static_cast<double>(at) + offset) / k;
}

// The newest `n` values of `h`, less their moving mean (so slow swells do
// not favour long lags), into `x`; false when they hardly vary.
bool TempoEstimator::prepare(const OnsetHistory& h, std::size_t n,
                             std::vector<float>& x, double& variance) {
  h.copy_newest(n, x);
  // Smooth over a few frames (weights 1 4 6 4 1 / 16): a beat's pulse
  // survives, while the fast ripple a steady tone leaves in the onsets
  // (a period of a few frames, set by the tone against the hop) is gone.
  for (std::size_t i = 0; i < n; ++i) smooth_[i] = x[i];
  for (std::size_t i = 0; i < n; ++i) {
    double acc = 6.0 * smooth_[i];
    acc += 4.0 * ((i >= 1 ? smooth_[i - 1] : 0.0f) +
                  (i + 1 < n ? smooth_[i + 1] : 0.0f));
    acc +=
        (i >= 2 ? smooth_[i - 2] : 0.0f) + (i + 2 < n ? smooth_[i + 2] : 0.0f);
    x[i] = static_cast<float>(acc / 16.0);
  }
  const auto half = frames_of(detrend_seconds, frame_rate_);
  prefix_[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) prefix_[i + 1] = prefix_[i] + x[i];
  double energy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t a = i > half ? i - half : 0;
    const std::size_t b = std::min(n, i + half + 1);
    x[i] -= static_cast<float>((prefix_[b] - prefix_[a]) /
                               static_cast<double>(b - a));
    energy += weight_[i] * x[i] * x[i];
  }
  variance = energy / weight_tail_[0];
  return std::sqrt(variance) >= min_onset_deviation;
}

void TempoEstimator::estimate() {
  const std::size_t n = std::min(active_, history_.capacity());
  if (n < min_frames_) return no_tempo();
  // Recency weights, newest 1; weight_tail_[l] sums those of positions
  // l .. n - 1, the later partners of every product at lag l.
  const double decay = std::exp(-1.0 / (recency_seconds * frame_rate_));
  double w = 1.0;
  for (std::size_t i = n; i-- > 0;) {
    weight_[i] = w;
    w *= decay;
  }
  weight_tail_[n] = 0.0;
  for (std::size_t i = n; i-- > 0;)
    weight_tail_[i] = weight_tail_[i + 1] + weight_[i];

  double variance = 0.0;
  if (!prepare(history_, n, x_, variance)) return no_tempo();

  // Normalised, recency-weighted autocorrelation up to three quarters of
  // the data.
  const std::size_t reach = std::min(max_lag_, n * 3 / 4);
  acf_.assign(reach + 1, 0.0);
  acf_[0] = 1.0;
  for (std::size_t l = 1; l <= reach; ++l) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const std::size_t m = n - l;
    const double* wl = weight_.data() + l;
    const float* xl = x_.data() + l;
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      s0 += wl[i] * x_[i] * xl[i];
      s1 += wl[i + 1] * x_[i + 1] * xl[i + 1];
      s2 += wl[i + 2] * x_[i + 2] * xl[i + 2];
      s3 += wl[i + 3] * x_[i + 3] * xl[i + 3];
    }
    for (; i < m; ++i) s0 += wl[i] * x_[i] * xl[i];
    acf_[l] = ((s0 + s1) + (s2 + s3)) / weight_tail_[l] / variance;
  }

  double best = 0.0;
  double best_period = 0.0;
  const double longest = std::min(max_period_, static_cast<double>(reach));
  for (double p = std::ceil(min_period_); p <= longest; p += 1.0) {
    const double score = comb_score(p) * prior(p);
    if (score > best) {
      best = score;
      best_period = p;
    }
  }
  if (best_period == 0.0) return no_tempo();

  // Metrical levels: from the slowest within range, step to the faster
  // level while its in-between pulses are nearly as strong.
  double level = best_period;
  while (2.0 * level <= longest) level *= 2.0;
  while (level / 2.0 >= min_period_) {
    const double own = peak_near(level);
    const double between = peak_near(level / 2.0);
    if (own > 0.0 &&
        between * prior(level / 2.0) < faster_level_ratio * own * prior(level))
      break;
    // Four whole-frame levels can miss the bar's peak; the refined period
    // does not.
    if (4.0 * level + 2.0 < static_cast<double>(acf_.size())) {
      const double beat = refine(level);
      if (peak_near(2.0 * beat) < peak_near(4.0 * beat) - half_bar_margin)
        break;
    }
    level /= 2.0;
  }
  const double found = refine(level);

  if (period_ == 0.0) {
    period_ = found;
    pending_count_ = 0;
  } else if (std::abs(found / period_ - 1.0) <= follow_tolerance) {
    period_ += follow_rate * (found - period_);
    pending_count_ = 0;
  } else if (pending_count_ > 0 &&
             std::abs(found / pending_ - 1.0) <= follow_tolerance) {
    pending_ = found;
    if (++pending_count_ >= confirm_updates) {
      period_ = found;
      pending_count_ = 0;
    }
  } else {
    pending_ = found;
    pending_count_ = 1;
  }

  const double p = comb_score(period_);
  periodicity_ += periodicity_smoothing * (p - periodicity_);
  confidence_ = std::clamp((periodicity_ - periodicity_floor) /
                               (periodicity_full - periodicity_floor),
                           0.0, 1.0);
  if (has_tempo_ ? confidence_ < tempo_off : confidence_ >= tempo_on)
    has_tempo_ = !has_tempo_;
}

}  // namespace zarbo::analysis::beat
