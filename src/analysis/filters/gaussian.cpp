/*
 * Builds a normalised, truncated Gaussian kernel that stores only the centre and one side. It then
 * smooths a signal by summing weight times input over each position's neighbourhood, leaving out
 * terms that fall past either end.
 */
#include "analysis/filters/gaussian.hpp"

#include <cmath>
#include <limits>

#include "analysis/check.hpp"

namespace zarbo::analysis::filters {

GaussianKernel GaussianFilter1d::kernel(float sigma) const {
  const float t = truncate_.value_or(4.0f);
  // Adding 0.5 before truncation rounds t * sigma to the nearest integer: sigma 2 with t 4 gives
  // 8.5, so radius 8 and 9 weights.
  const float r = t * sigma + 0.5f;
  // 2^32 taps would not fit in memory anyway; NaN or negative is a caller bug.
  require(r >= 0.0f && r < 4294967296.0f,
          "gaussian radius does not fit an unsigned integer");
  GaussianKernel k;
  k.radius = static_cast<std::size_t>(r);
  k.weights.assign(k.radius + 1, 1.0f);
  for (std::size_t j = 1; j <= k.radius; ++j) {
    const float jj = static_cast<float>(j * j);
    const float arg = (-0.5f * jj) / (sigma * sigma);
    k.weights[j] = static_cast<float>(std::exp(static_cast<double>(arg)));
  }
  float total = 1.0f;
  // Each off-centre weight counts twice, because it serves both j and -j; the centre's weight of 1
  // starts the total.
  for (std::size_t j = 1; j <= k.radius; ++j) total += 2.0f * k.weights[j];
  for (float& w : k.weights) w /= total;
  return k;
}

std::vector<float> GaussianFilter1d::apply(std::span<const float> input,
                                           float sigma) const {
  std::vector<float> out(input.size());
  apply(kernel(sigma), input, out);
  return out;
}

void GaussianFilter1d::apply(const GaussianKernel& kernel,
                             std::span<const float> input,
                             std::span<float> out) {
  require(out.size() == input.size(), "gaussian output has the wrong shape");
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(kernel.radius);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    float acc = 0.0f;
    // Terms are added from +r down to -r, so the order of float rounding is the same for every
    // position.
    for (std::ptrdiff_t j = r; j >= -r; --j) {
      const std::ptrdiff_t at = i + j;
      if (at < 0 || at >= n) continue;
      acc +=
          kernel.weights[static_cast<std::size_t>(j < 0 ? -j : j)] * input[at];
    }
    out[static_cast<std::size_t>(i)] = acc;
  }
}

}  // namespace zarbo::analysis::filters
