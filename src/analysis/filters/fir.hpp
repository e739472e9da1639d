#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarbo::analysis::filters {

/// `frequency` in Hz as a fraction of `sample_rate` (cycles per sample).
double cutoff_from_frequency(double frequency, std::uint32_t sample_rate);

/// Windowed-sinc low-pass kernel (Blackman window), normalised to sum 1.
/// Length is ceil(4 / transition_bandwidth) rounded up to even: 400 taps for
/// 0.01. A width of 0 or below (or NaN) gives an empty kernel.
std::vector<double> lowpass_filter(double cutoff, double transition_bandwidth);

/// Spectral inversion of the low-pass kernel: same length, sums to about 0.
/// The unit impulse sits at index N / 2.
std::vector<double> highpass_filter(double cutoff, double transition_bandwidth);

/// High-pass at `low_frequency` convolved with low-pass at `high_frequency`:
/// N + N / 2 - 1 taps (599 for a width of 0.01). Requires low <= high.
std::vector<double> bandpass_filter(double low_frequency, double high_frequency,
                                    double transition_bandwidth);

/// out[m] = sum over j ascending of kernel[j] * signal[m - K/2 + j], terms
/// outside the signal left out; signal.size() + K/2 - 1 values (none when
/// that is 0 or less).
std::vector<double> convolve(std::span<const double> kernel,
                             std::span<const double> signal);

/// out[i] = sum over j = 0 .. kernel.size()-1 ascending of
/// kernel[j] * padded[i + j], for i < out.size(); the accumulator starts at
/// 0 and every product is rounded before it is added, so each value equals
/// the plain loop's bit for bit. `padded` holds out.size() + K - 1 values.
/// Vectorised across outputs.
void correlate(std::span<const double> kernel, const double* padded,
               std::span<double> out);

}  // namespace zarbo::analysis::filters
