/*
 * Keeps one smoothed value per entry and blends each new input into it at one rate when rising and
 * another when falling; update feeds one input per entry, update_scalar feeds the same input to
 * all.
 */
#include "analysis/filters/exp_smoothing.hpp"

#include "analysis/check.hpp"

namespace zarbo::analysis::filters {
namespace {

inline float smooth(float v, float x, float decay, float rise) {
  // Example: v = 1, x = 3, rise = 0.5 gives 0.5 * 3 + 0.5 * 1 = 2; with x = 0, decay is used
  // instead.
  const float a = x - v > 0.0f ? rise : decay;
  return a * x + (1.0f - a) * v;
}

}  // namespace

ExpSmoothingFilter::ExpSmoothingFilter(std::vector<float> initial,
                                       float alpha_decay, float alpha_rise)
    : value_(std::move(initial)),
      alpha_decay_(alpha_decay),
      alpha_rise_(alpha_rise) {}

std::span<const float> ExpSmoothingFilter::update(std::span<const float> x) {
  require(x.size() == value_.size(),
          "smoothing filter input has the wrong shape");
  for (std::size_t i = 0; i < value_.size(); ++i)
    value_[i] = smooth(value_[i], x[i], alpha_decay_, alpha_rise_);
  return value_;
}

std::span<const float> ExpSmoothingFilter::update_scalar(float s) {
  for (float& v : value_) v = smooth(v, s, alpha_decay_, alpha_rise_);
  return value_;
}

}  // namespace zarbo::analysis::filters
