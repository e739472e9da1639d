#include <cstring>

#include "analysis/filters/fir.hpp"

// Outputs are computed in blocks held in vector registers: each tap is
// broadcast and multiplied into every output of the block, so each output
// still takes its terms in ascending tap order. The build keeps
// -ffp-contract=off for this library: a fused multiply-add would change the
// last bits of some outputs.

namespace zarbo::analysis::filters {
namespace {

// Outputs [i, i + Lanes * Accumulators).
template <int Lanes, int Accumulators>
[[gnu::always_inline]] inline void correlate_block(const double* k,
                                                   std::size_t taps,
                                                   const double* padded,
                                                   double* out, std::size_t i) {
  typedef double Vec
      __attribute__((vector_size(Lanes * sizeof(double)), aligned(8)));
  Vec acc[Accumulators];
  for (int a = 0; a < Accumulators; ++a) acc[a] = Vec{};
  const double* x = padded + i;
  for (std::size_t j = 0; j < taps; ++j) {
    const double kj = k[j];
    const Vec* xv = reinterpret_cast<const Vec*>(x + j);
    for (int a = 0; a < Accumulators; ++a) acc[a] += xv[a] * kj;
  }
  std::memcpy(out + i, acc, sizeof acc);
}

// Whole blocks, then one block flush with the end: it recomputes a few
// outputs, to the same bits, instead of leaving them to a scalar loop.
template <int Lanes, int Accumulators>
[[gnu::always_inline]] inline void correlate_blocks(const double* k,
                                                    std::size_t taps,
                                                    const double* padded,
                                                    double* out,
                                                    std::size_t count) {
  constexpr std::size_t block = std::size_t{Lanes} * Accumulators;
  if (count >= block) {
    std::size_t i = 0;
    for (; i + block <= count; i += block)
      correlate_block<Lanes, Accumulators>(k, taps, padded, out, i);
    if (i < count)
      correlate_block<Lanes, Accumulators>(k, taps, padded, out, count - block);
    return;
  }
  if (count >= std::size_t{Lanes}) {
    std::size_t i = 0;
    for (; i + Lanes <= count; i += Lanes)
      correlate_block<Lanes, 1>(k, taps, padded, out, i);
    if (i < count)
      correlate_block<Lanes, 1>(k, taps, padded, out, count - Lanes);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < taps; ++j) acc += k[j] * padded[i + j];
    out[i] = acc;
  }
}

void correlate_generic(const double* k, std::size_t taps, const double* padded,
                       double* out, std::size_t count) {
  correlate_blocks<2, 6>(k, taps, padded, out, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void correlate_avx2(const double* k,
                                                    std::size_t taps,
                                                    const double* padded,
                                                    double* out,
                                                    std::size_t count) {
  correlate_blocks<4, 8>(k, taps, padded, out, count);
}

__attribute__((target("avx512f"))) void correlate_avx512(const double* k,
                                                         std::size_t taps,
                                                         const double* padded,
                                                         double* out,
                                                         std::size_t count) {
  correlate_blocks<8, 8>(k, taps, padded, out, count);
}
#endif

using CorrelateFn = void (*)(const double*, std::size_t, const double*, double*,
                             std::size_t);

CorrelateFn pick() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return correlate_avx512;
  if (__builtin_cpu_supports("avx2")) return correlate_avx2;
#endif
  return correlate_generic;
}

}  // namespace

void correlate(std::span<const double> kernel, const double* padded,
               std::span<double> out) {
  static const CorrelateFn fn = pick();
  fn(kernel.data(), kernel.size(), padded, out.data(), out.size());
}

}  // namespace zarbo::analysis::filters
