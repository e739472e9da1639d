/*
 * Builds windowed-sinc FIR kernels and applies them. The low-pass kernel is the base, the
 * high-pass negates it and adds an impulse, and the band-pass convolves the two. convolve pads the
 * signal with zeros so that the vectorised correlate computes every output in one pass.
 */
#include "analysis/filters/fir.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "analysis/check.hpp"

namespace zarbo::analysis::filters {

double cutoff_from_frequency(double frequency, std::uint32_t sample_rate) {
  return frequency / static_cast<double>(sample_rate);
}

std::vector<double> lowpass_filter(double cutoff, double transition_bandwidth) {
  constexpr double pi = std::numbers::pi;
  // The negated test also catches NaN, which would otherwise reach ceil and the cast.
  if (!(transition_bandwidth > 0.0)) return {};
  const double taps = std::ceil(4.0 / transition_bandwidth);
  // Widths below 4e-9 would ask for gigabytes of taps.
  require(!(taps > 1e9), "transition bandwidth too small for a FIR kernel");
  std::size_t n_taps = taps > 0.0 ? static_cast<std::size_t>(taps) : 0;
  // An even length puts the centre between two taps, so dn - centre is never 0; a width of 0.01
  // gives 400 taps with centre 199.5. highpass_filter requires this even length.
  if (n_taps % 2 == 1) ++n_taps;

  std::vector<double> h(n_taps);
  const double centre = (static_cast<double>(n_taps) - 1.0) / 2.0;
  const double last = static_cast<double>(n_taps) - 1.0;
  for (std::size_t n = 0; n < n_taps; ++n) {
    const double dn = static_cast<double>(n);
    const double x = 2.0 * pi * cutoff * (dn - centre);
    const double blackman = 0.42 - 0.5 * std::cos(2.0 * pi * dn / last) +
                            0.08 * std::cos(4.0 * pi * dn / last);
    h[n] = std::sin(x) / x * blackman;
  }
  double total = 0.0;
  for (double v : h) total += v;
  // Dividing by the sum gives the kernel unit gain at zero frequency.
  for (double& v : h) v /= total;
  return h;
}

std::vector<double> highpass_filter(double cutoff,
                                    double transition_bandwidth) {
  std::vector<double> h = lowpass_filter(cutoff, transition_bandwidth);
  require(h.size() % 2 == 0, "low-pass kernel length must be even");
  for (double& v : h) v = -v;
  // Adding 1 at index N / 2 subtracts the low-pass kernel from a unit impulse.
  if (!h.empty()) h[h.size() / 2] += 1.0;
  return h;
}

std::vector<double> bandpass_filter(double low_frequency, double high_frequency,
                                    double transition_bandwidth) {
  require(low_frequency <= high_frequency,
          "assertion failed: low_frequency <= high_frequency");
  const std::vector<double> lp =
      lowpass_filter(high_frequency, transition_bandwidth);
  const std::vector<double> hp =
      highpass_filter(low_frequency, transition_bandwidth);
  // The result has N + N / 2 - 1 taps, because convolve returns signal.size() + K / 2 - 1 values
  // with lp as the signal.
  return convolve(hp, lp);
}

std::vector<double> convolve(std::span<const double> kernel,
                             std::span<const double> signal) {
  const std::size_t k = kernel.size();
  const std::size_t half = k / 2;
  // Example: a 1-value signal with a 1-tap kernel (half 0) gives 1 + 0 - 1 = 0 outputs, so the
  // result is empty.
  if (signal.size() + half <= 1) return {};
  std::vector<double> out(signal.size() + half - 1);
  // With no taps, every output is the empty sum, 0.
  if (k == 0) return out;
  const bool finite_kernel = std::all_of(
      kernel.begin(), kernel.end(), [](double v) { return std::isfinite(v); });
  if (!finite_kernel) {
    // 0 * inf is NaN: padding would no longer be neutral, so leave terms out.
    for (std::size_t m = 0; m < out.size(); ++m) {
      double acc = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = m + j;  // index into the signal, plus half
        if (i >= half && i - half < signal.size())
          acc += kernel[j] * signal[i - half];
      }
      out[m] = acc;
    }
    return out;
  }
  // Zero padding adds exact zeros to an accumulator that is never -0.0, so
  // it changes no bit of the result; it lets every output share one loop.
  std::vector<double> padded(half + signal.size() + k, 0.0);
  std::copy(signal.begin(), signal.end(), padded.begin() + half);
  correlate(kernel, padded.data(), out);
  return out;
}

}  // namespace zarbo::analysis::filters
