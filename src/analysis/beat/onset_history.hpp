#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace zarbo::analysis::beat {

/// The newest `capacity` onset values, addressed by age (0 is the newest).
/// Older values than have arrived read as 0.
class OnsetHistory {
 public:
  explicit OnsetHistory(std::size_t capacity) : values_(capacity, 0.0f) {}

  void push(float v) {
    next_ = next_ + 1 == values_.size() ? 0 : next_ + 1;
    values_[next_] = v;
  }

  std::size_t capacity() const { return values_.size(); }

  float at(std::size_t age) const {
    if (age >= values_.size()) return 0.0f;
    const std::size_t i =
        next_ >= age ? next_ - age : next_ + values_.size() - age;
    return values_[i];
  }

  /// Linear interpolation between whole ages.
  float at(double age) const {
    if (age < 0.0) return 0.0f;
    const auto whole = static_cast<std::size_t>(age);
    const auto frac = static_cast<float>(age - static_cast<double>(whole));
    return at(whole) + frac * (at(whole + 1) - at(whole));
  }

  /// The newest `n` values (n <= capacity), oldest first, into `out`.
  void copy_newest(std::size_t n, std::span<float> out) const {
    for (std::size_t i = 0; i < n; ++i) out[i] = at(n - 1 - i);
  }

 private:
  std::vector<float> values_;
  std::size_t next_ = 0;  // index of the newest value
};

}  // namespace zarbo::analysis::beat
