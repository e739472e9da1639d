/*
 * Checks the FIR kernel builders, `convolve`, `ExpSmoothingFilter` and `GaussianFilter1d` against
 * hand-worked values. `plain_convolve` is a literal reference loop. `convolve` and
 * `bandpass_filter` must equal it exactly, including which terms are dropped at the signal edges.
 * Death tests check that the band-pass builder and the smoother abort on bad arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "analysis/filters/exp_smoothing.hpp"
#include "analysis/filters/fir.hpp"
#include "analysis/filters/gaussian.hpp"

namespace zarbo::analysis::filters {
namespace {

// The convolution read literally: terms outside the signal left out.
std::vector<double> plain_convolve(const std::vector<double>& k,
                                   const std::vector<double>& x) {
  // `half` is the kernel's centre offset: output m pairs tap j with signal index m - half + j.
  // Signed `long` lets that index go negative without unsigned wrap-around.
  const long kk = static_cast<long>(k.size()), l = static_cast<long>(x.size()),
             half = kk / 2;
  std::vector<double> out;
  // There are l + half - 1 outputs. 3 taps over 5 values gives half 1 and 5 outputs; 599 taps over
  // 5 values gives 303; 1 tap over 1 value gives none.
  for (long m = 0; m < l + half - 1; ++m) {
    double acc = 0.0;
    for (long j = 0; j < kk; ++j) {
      const long i = m - half + j;
      // Indices outside the signal are skipped rather than multiplied by a zero pad, so an
      // infinite tap facing a missing sample adds nothing instead of NaN.
      if (i >= 0 && i < l) acc += k[j] * x[i];
    }
    out.push_back(acc);
  }
  return out;
}

double sum(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0);
}

// Lowpass and highpass kernels must share the tap count for each transition width. The lowpass
// must sum to 1 and the highpass to 0. The highpass is the lowpass inverted: tap taps/2 is 1 minus
// the lowpass tap, and tap 0 is its negation. `EXPECT_EQ` demands bit equality.
TEST(Fir, KernelLengthsAndSums) {
  struct Case {
    double width;
    std::size_t taps;
  };
  for (const Case c : {Case{0.01, 400}, Case{0.16, 26}, Case{0.5, 8}}) {
    SCOPED_TRACE(c.width);
    const auto lp = lowpass_filter(0.1, c.width);
    const auto hp = highpass_filter(0.1, c.width);
    ASSERT_EQ(lp.size(), c.taps);
    ASSERT_EQ(hp.size(), c.taps);
    EXPECT_NEAR(sum(lp), 1.0, 1e-12);
    EXPECT_NEAR(sum(hp), 0.0, 1e-12);
    EXPECT_EQ(hp[c.taps / 2], 1.0 - lp[c.taps / 2]);
    EXPECT_EQ(hp[0], -lp[0]);
  }
  // A zero or negative transition width yields an empty kernel rather than an error.
  EXPECT_TRUE(lowpass_filter(0.1, 0.0).empty());
  EXPECT_TRUE(lowpass_filter(0.1, -1.0).empty());
  EXPECT_DOUBLE_EQ(cutoff_from_frequency(150.0, 44100), 150.0 / 44100.0);
}

TEST(Fir, BandPassOfTheTempoAnalyzer) {
  // 599 taps is the length of a 400-tap kernel convolved with another by `plain_convolve`: 400 +
  // 200 - 1.
  const auto bp = bandpass_filter(100.0 / 44100, 150.0 / 44100, 0.01);
  ASSERT_EQ(bp.size(), 599u);
  EXPECT_EQ(bp, plain_convolve(highpass_filter(100.0 / 44100, 0.01),
                               lowpass_filter(150.0 / 44100, 0.01)));
  // 125 Hz passes far more than DC does (the wide transition lets some
  // through).
  double re = 0, im = 0;
  // Sums the kernel against a 125 Hz complex exponential, giving its response at that frequency.
  // The response at DC is just the tap sum, compared below in magnitude.
  for (std::size_t n = 0; n < bp.size(); ++n) {
    re += bp[n] * std::cos(2 * M_PI * 125.0 / 44100 * n);
    im += bp[n] * std::sin(2 * M_PI * 125.0 / 44100 * n);
  }
  EXPECT_GT(std::hypot(re, im), 50 * std::fabs(sum(bp)));
}

TEST(FirDeathTest, BandPassWithSwappedEdgesIsRefused) {
  // Threadsafe death tests re-run the test binary for the child instead of forking the current
  // process.
  GTEST_FLAG_SET(death_test_style,
                 "threadsafe");  // other suites may have started threads
  EXPECT_DEATH(bandpass_filter(0.2, 0.1, 0.01),
               "assertion failed: low_frequency <= high_frequency");
  // A NaN edge also aborts; only the message prefix is checked.
  EXPECT_DEATH(bandpass_filter(NAN, 0.1, 0.01), "assertion failed");
}

TEST(Fir, ConvolveLengthsAndEdgeTerms) {
  const std::vector<double> x{1, 10, 100, 1000, 10000};
  // 3 taps: as long as x; the first output uses taps 1 and 2, the last taps 0
  // and 1.
  const auto three = convolve(std::vector<double>{2, 3, 5}, x);
  ASSERT_EQ(three.size(), 5u);
  EXPECT_EQ(three.front(), 3 * 1 + 5 * 10);
  EXPECT_EQ(three.back(), 2 * 1000 + 3 * 10000);

  struct Case {
    std::size_t taps, signal, outputs;
  };
  // Output counts follow signal + taps/2 - 1, never below zero. With 0 taps and 3 values that
  // gives 2 all-zero outputs; an empty signal gives none.
  for (const Case c :
       {Case{1, 5, 4}, Case{2, 5, 5}, Case{4, 5, 6}, Case{5, 5, 6},
        Case{599, 5, 303}, Case{1, 1, 0}, Case{3, 0, 0}, Case{0, 3, 2}}) {
    SCOPED_TRACE(testing::Message()
                 << c.taps << " taps, " << c.signal << " values");
    std::vector<double> k(c.taps), s(c.signal);
    // Distinct nonzero taps (1, 2, 3, …) and samples (0.5, 1.5, …) make any wrong pairing of tap
    // and sample change the result.
    std::iota(k.begin(), k.end(), 1.0);
    std::iota(s.begin(), s.end(), 0.5);
    const auto got = convolve(k, s);
    EXPECT_EQ(got.size(), c.outputs);
    EXPECT_EQ(got, plain_convolve(k, s));
  }
}

TEST(Fir, VectorisedConvolutionEqualsThePlainLoopBitForBit) {
  // A fixed seed keeps the random signals the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  const auto kernel = bandpass_filter(100.0 / 44100, 150.0 / 44100, 0.01);
  // The lengths are shorter than the 599-tap kernel, about equal to it and much longer, so each
  // code path is compared with the plain loop.
  for (std::size_t n : {17u, 600u, 5003u}) {
    std::vector<double> x(n);
    for (double& v : x) v = d(rng);
    EXPECT_EQ(convolve(kernel, x), plain_convolve(kernel, x)) << n;
  }
  // Non-finite taps cannot use zero padding (0 * inf is NaN): terms are left
  // out.
  const std::vector<double> inf_kernel{INFINITY, 1.0, 1.0};
  // Traced through the terms: output 0 takes 1*1 + 1*2 = 3 with the infinite tap skipped. Output 1
  // takes inf*1 + 1*2 = inf, and the third tap falls past the signal.
  const auto r = convolve(inf_kernel, std::vector<double>{1, 2});
  EXPECT_EQ(r, (std::vector<double>{3, INFINITY}));
}

TEST(ExpSmoothing, RisesFastDecaysSlowly) {
  ExpSmoothingFilter f(std::vector<float>{0.1f, 0.1f}, 0.01f, 0.99f);
  auto v = f.update(std::vector<float>{1.0f, 1.0f});
  // A rising input takes weight 0.99 on the new value: 0.99 * 1 + 0.01 * 0.1 = 0.991.
  EXPECT_FLOAT_EQ(v[0], 0.991f);
  float expect = v[0];
  for (int i = 0; i < 5; ++i) {
    // Each zero input keeps 0.99 of the old value. `v[1]` rose exactly as `v[0]` did, so it is
    // checked against the same decay.
    v = f.update_scalar(0.0f);
    expect *= 0.99f;
    EXPECT_FLOAT_EQ(v[1], expect);
  }
  // Equal input takes the decay rate and keeps the value up to rounding;
  // NaN takes the decay rate as well.
  ExpSmoothingFilter g(std::vector<float>{0.5f}, 0.01f, 0.99f);
  EXPECT_FLOAT_EQ(g.update_scalar(0.5f)[0], 0.5f);
  EXPECT_TRUE(std::isnan(g.update_scalar(NAN)[0]));
}

TEST(ExpSmoothingDeathTest, WrongShapeIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ExpSmoothingFilter f(std::vector<float>(3, 0.1f), 0.5f, 0.99f);
  // The filter was built for 3 values, so a 2-value update aborts.
  EXPECT_DEATH(f.update(std::vector<float>(2, 1.0f)), "wrong shape");
}

TEST(Gaussian, NineTapKernelInsideAndAtTheEdge) {
  const GaussianFilter1d g;
  const GaussianKernel k = g.kernel(1.0f);
  // At sigma 1 the kernel reaches 4 taps either side, 9 in all. `weights` holds only the centre
  // and one side.
  ASSERT_EQ(k.radius, 4u);
  float total = k.weights[0];
  for (std::size_t j = 1; j <= 4; ++j) total += 2 * k.weights[j];
  EXPECT_NEAR(total, 1.0f, 1e-6f);
  // For sigma 1, neighbouring Gaussian weights differ by exp(-1/2).
  EXPECT_NEAR(k.weights[1] / k.weights[0], std::exp(-0.5f), 1e-6f);

  std::vector<float> impulse(21, 0.0f);
  impulse[10] = 1.0f;
  // An impulse well inside the signal reproduces the kernel exactly, with zeros beyond the radius.
  const auto mid = g.apply(impulse, 1.0f);
  for (int i = 0; i < 21; ++i) {
    const int off = std::abs(i - 10);
    EXPECT_EQ(mid[i], off <= 4 ? k.weights[off] : 0.0f) << i;
  }

  std::vector<float> edge(8, 0.0f);
  edge[0] = 1.0f;
  // An impulse at sample 0 gives `weights[i]` at distance i, unrescaled. The spread that would
  // land before sample 0 is lost, so the total falls below 1.
  const auto at_edge = g.apply(edge, 1.0f);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(at_edge[i], i <= 4 ? k.weights[i] : 0.0f) << i;
  EXPECT_LT(std::accumulate(at_edge.begin(), at_edge.end(), 0.0f), 1.0f);

  const std::vector<float> x{3.0f, -1.0f, 2.5f};
  // Sigma 0 returns the input unchanged.
  EXPECT_EQ(g.apply(x, 0.0f), x);
  // The constructor argument changes the radius: 2.0f gives radius 2 at the same sigma.
  EXPECT_EQ(GaussianFilter1d(2.0f).kernel(1.0f).radius, 2u);
}

}  // namespace
}  // namespace zarbo::analysis::filters
