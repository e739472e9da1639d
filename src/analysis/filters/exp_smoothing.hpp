#pragma once

#include <span>
#include <vector>

namespace zarbo::analysis::filters {

/// Exponential smoother with separate rates for rising and falling input:
/// v <- a * x + (1 - a) * v, with a = alpha_rise where x - v > 0 and
/// alpha_decay otherwise (equality and NaN included). Never reset.
class ExpSmoothingFilter {
 public:
  ExpSmoothingFilter(std::vector<float> initial, float alpha_decay,
                     float alpha_rise);

  /// `x` must have as many values as the filter. Returns the updated values,
  /// valid until the next update.
  std::span<const float> update(std::span<const float> x);

  /// Updates every value with the same input `s`.
  std::span<const float> update_scalar(float s);

  std::span<const float> value() const { return value_; }
  float alpha_decay() const { return alpha_decay_; }
  float alpha_rise() const { return alpha_rise_; }

 private:
  std::vector<float> value_;
  float alpha_decay_;
  float alpha_rise_;
};

}  // namespace zarbo::analysis::filters
