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

Result<RealFft, FFTError> RealFft::create(std::size_t n, Planning planning) {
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
    // Measuring overwrites the arrays, which hold nothing yet. FFTW keeps
    // what it learns, so later analyzers of the same size plan at once.
    p->plan = fftwf_plan_dft_r2c_1d(
        static_cast<int>(n), p->in, p->out,
        planning == Planning::MEASURED ? FFTW_MEASURE : FFTW_ESTIMATE);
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
