#include "analysis/fft.hpp"

#include <fftw3.h>

#include <mutex>

#include <fmt/format.h>

namespace zarbo::analysis {
namespace {

// FFTW's planner and plan destruction share global state and are not
// thread-safe; only fftwf_execute is. Every analyzer plans on its own thread.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// The algorithms measured when this build was made (see
// tools/build/fft_wisdom.cpp).
constexpr const char* build_wisdom =
#include "fft_wisdom.inc"
    ;

// Plans from the build's wisdom, timing nothing; where it has no answer
// (another processor lacking the instructions it chose), from FFTW's
// estimate. Either way the choice is the same in every run. Call with the
// planner mutex held.
fftwf_plan plan_r2c(std::size_t n, float* in, fftwf_complex* out) {
  static const bool imported = fftwf_import_wisdom_from_string(build_wisdom);
  const int size = static_cast<int>(n);
  if (imported) {
    if (auto p = fftwf_plan_dft_r2c_1d(size, in, out,
                                       FFTW_MEASURE | FFTW_WISDOM_ONLY))
      return p;
  }
  return fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
}

}  // namespace

struct RealFft::Plan {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;
  std::size_t bins = 0;

  ~Plan() {
    std::lock_guard lock(planner_mutex());
    if (plan) fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
};

Result<RealFft, FFTError> RealFft::create(std::size_t n) {
  if (n < 2 || n > 4096 || (n & (n - 1)) != 0) {
    return fail(
        FFTError{fmt::format("sample buffer length must be power of two "
                             "between 2 and 4096, but is {}",
                             n)});
  }
  auto p = std::make_unique<Plan>();
  p->bins = n / 2 + 1;
  p->in = fftwf_alloc_real(n);
  p->out = fftwf_alloc_complex(p->bins);
  if (!p->in || !p->out) return fail(FFTError{"out of memory"});
  {
    std::lock_guard lock(planner_mutex());
    p->plan = plan_r2c(n, p->in, p->out);
  }
  if (!p->plan) return fail(FFTError{"could not plan the transform"});
  return RealFft(n, std::move(p));
}

RealFft::RealFft(std::size_t n, std::unique_ptr<Plan> plan)
    : n_(n), plan_(std::move(plan)) {}
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;
RealFft::~RealFft() = default;

std::span<float> RealFft::input() { return {plan_->in, n_}; }

std::span<const std::complex<float>> RealFft::execute() {
  fftwf_execute(plan_->plan);
  plan_->out[0][1] = 0.0f;
  plan_->out[plan_->bins - 1][1] = 0.0f;
  // fftwf_complex is layout-compatible with std::complex<float>.
  return {reinterpret_cast<const std::complex<float>*>(plan_->out),
          plan_->bins};
}

}  // namespace zarbo::analysis
