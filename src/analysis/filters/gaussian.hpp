#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zarbo::analysis::filters {

/// Normalised Gaussian weights at offsets 0 .. radius (the kernel is
/// symmetric: offset -j has the weight of +j).
struct GaussianKernel {
  std::size_t radius = 0;
  std::vector<float> weights;
};

/// Gaussian smoothing of a one-dimensional array with zero padding; the
/// weights are not renormalised at the edges.
class GaussianFilter1d {
 public:
  /// The kernel reaches `truncate` standard deviations to each side (4.0
  /// when unset).
  explicit GaussianFilter1d(std::optional<float> truncate = std::nullopt)
      : truncate_(truncate) {}

  /// Radius truncate * sigma + 0.5 (truncated); weights exp(-j^2 / 2 sigma^2)
  /// divided by their sum, accumulated as 1 + 2 w[1] + 2 w[2] + ... in order.
  GaussianKernel kernel(float sigma) const;

  std::vector<float> apply(std::span<const float> input, float sigma) const;

  /// Same as apply with a kernel made once; writes input.size() values.
  static void apply(const GaussianKernel& kernel, std::span<const float> input,
                    std::span<float> out);

  std::optional<float> truncate() const { return truncate_; }

 private:
  std::optional<float> truncate_;
};

}  // namespace zarbo::analysis::filters
