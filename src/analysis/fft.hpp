#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"

namespace zarbo::analysis {

struct FFTError {
  std::string msg;

  /// The form shown to users: "fft error: " followed by msg.
  std::string to_string() const { return "fft error: " + msg; }
};

/// A single-precision real-to-complex FFT of one fixed power-of-two size,
/// planned once. Fill input(), call execute(), read the n / 2 + 1 bins.
/// Bins 0 and n / 2 have imaginary part exactly 0.
/// Thread safety: one instance is used by one thread at a time; instances
/// may be created, used and destroyed on different threads concurrently.
class RealFft {
 public:
  /// Sizes 2, 4, ..., 4096; anything else is an FFTError. The algorithm
  /// comes from measurements made when the program was built, not from
  /// timing candidates now (which may pick another one in each run, and
  /// with it another rounding), so the same input gives the same bits in
  /// every run on the same machine.
  static Result<RealFft, FFTError> create(std::size_t n);

  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  ~RealFft();

  std::size_t size() const { return n_; }
  std::span<float> input();
  std::span<const std::complex<float>> execute();

 private:
  struct Plan;
  RealFft(std::size_t n, std::unique_ptr<Plan> plan);

  std::size_t n_ = 0;
  std::unique_ptr<Plan> plan_;
};

}  // namespace zarbo::analysis
