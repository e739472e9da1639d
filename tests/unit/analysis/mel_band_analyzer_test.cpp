/*
 * Exercises `SpectralAnalyzer` and `RealFft`. The analyzer turns a window of interleaved
 * multichannel samples into 24 smoothed band levels plus a peak volume. Seeded noise windows of
 * the analyzer's fixed frame count feed most tests, and `values_of` pulls the band values out of a
 * result. The tests cover the result fields, and refusal of wrongly sized windows without
 * disturbing smoother state. They also cover identical results under sign flips and channel
 * choice, decay and finiteness through silence, and band placement at two sample rates. The FFT
 * test checks the accepted sizes and one transform worked by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "analysis/fft.hpp"
#include "analysis/mel_band_analyzer.hpp"

namespace zarbo::analysis {
namespace {

constexpr std::size_t frames_per_window = SpectralAnalyzer::window_frames;

SampleBlock noise_block(std::uint32_t seed, std::size_t channels = 2,
                        float scale = 0.5f) {
  // The seed fixes the samples, so two analyzers given the same seed see identical input.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  SampleBlock b(frames_per_window, channels);
  for (float& v : b.samples) v = d(rng);
  return b;
}

std::vector<float> values_of(const AnalysisResult& r) {
  return {r.spectral().values().begin(), r.spectral().values().end()};
}

std::vector<float> run(SpectralAnalyzer& a, const SampleBlock& b) {
  auto r = a.analyze_samples(b);
  EXPECT_TRUE(r.has_value());
  // After a failed expectation an empty vector is returned, so callers can still compare without
  // crashing.
  return r ? values_of(*r) : std::vector<float>{};
}

TEST(SpectralAnalyzer, ResultMessageAndDescriptor) {
  SpectralAnalyzer a;
  EXPECT_EQ(a.window_size(), 2048u);
  EXPECT_EQ(a.descriptor().name(), "SpectralAnalyzer");
  EXPECT_FALSE(a.descriptor().has_input());

  SampleBlock b = noise_block(1);
  // Volume is the largest absolute sample, so this -0.75 beats every noise sample (at most 0.5)
  // and reads as 0.75.
  b.at(100, 1) = -0.75f;  // the loudest sample, negative
  auto r = a.analyze_samples(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sequence(), 0u);
  EXPECT_EQ(r->window_size(), 2048u);
  ASSERT_TRUE(r->has_spectral());
  EXPECT_EQ(r->spectral().num_bands(), 24u);
  EXPECT_EQ(r->spectral().values_size(), 24);
  EXPECT_EQ(r->spectral().volume(), 0.75f);
  // First call on sound: the smoothers rise from 0.1 at rate 0.99, so the
  // bands near the peak level (the upper ones, for noise) read about 1.
  const auto v = values_of(*r);
  for (std::size_t b = 0; b < v.size(); ++b) {
    EXPECT_GT(v[b], 0.0f);
    EXPECT_LT(v[b], 1.05f);
    if (b >= 16) EXPECT_NEAR(v[b], 1.0f, 0.02f) << b;
  }
}

TEST(SpectralAnalyzer, WrongRowCountIsAnErrorAndLeavesStateUntouched) {
  SpectralAnalyzer a, fresh;
  // 0, 2047 and 4096 frames are each refused with a message naming the count. Afterwards the
  // analyzer must match a fresh one, so a refused window left its smoothers unchanged.
  for (std::size_t frames : {0u, 2047u, 4096u}) {
    auto r = a.analyze_samples(SampleBlock(frames, 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "expected a window of 2048 frames, got " +
                                     std::to_string(frames));
  }
  const SampleBlock b = noise_block(2);
  EXPECT_EQ(run(a, b), run(fresh, b));
}

// A negated block, a mono block of each frame's larger-magnitude sample, and four channels with a
// quieter copy and a NaN channel must all match stereo exactly.
TEST(SpectralAnalyzer, MirroredInputAndLoudestChannelGiveTheSameResult) {
  SpectralAnalyzer stereo, mirrored, mono, wide;
  const SampleBlock b = noise_block(3);
  SampleBlock neg = b;
  for (float& v : neg.samples) v = -v;
  // Mono of the loudest channel; four channels whose extra two are quieter.
  SampleBlock m(frames_per_window, 1), four(frames_per_window, 4);
  for (std::size_t t = 0; t < frames_per_window; ++t) {
    const float l = b.at(t, 0), r = b.at(t, 1);
    m.at(t, 0) = std::fabs(l) > std::fabs(r) ? l : r;
    four.at(t, 0) = 0.1f * l;
    four.at(t, 1) = l;
    four.at(t, 2) = r;
    four.at(t, 3) = NAN;  // skipped
  }
  // Three calls in a row check that smoother state also evolves identically, not just the first
  // result.
  for (int call = 0; call < 3; ++call) {
    const auto want = run(stereo, b);
    EXPECT_EQ(run(mirrored, neg), want);
    EXPECT_EQ(run(mono, m), want);
    EXPECT_EQ(run(wide, four), want);
  }
}

TEST(SpectralAnalyzer, SilenceFallsAboutFourfoldPerCall) {
  SpectralAnalyzer a;
  const SampleBlock silence(frames_per_window, 2);
  auto r = a.analyze_samples(silence);
  ASSERT_TRUE(r);
  // Silence has volume 0.
  EXPECT_EQ(r->spectral().volume(), 0.0f);
  std::vector<float> prev = values_of(*r);
  for (int call = 0; call < 6; ++call) {
    const auto now = run(a, silence);
    for (std::size_t b = 0; b < now.size(); ++b) {
      EXPECT_GT(now[b], 0.0f);
      // Each silent call must divide every band by about four (within 0.2), and no band may reach
      // zero within six calls.
      EXPECT_NEAR(prev[b] / now[b], 4.0f, 0.2f) << call << " " << b;
    }
    prev = now;
  }
}

// Long silence drives the smoothers towards zero; whatever they reach, no
// band value may become NaN or infinite, and sound must bring them back.
TEST(SpectralAnalyzer, ValuesStayFiniteThroughLongSilenceThenSound) {
  SpectralAnalyzer a;
  const SampleBlock silence(frames_per_window, 2);
  for (int call = 0; call < 20000; ++call) {
    // `analyze` returns the raw levels rather than a result message, which keeps 20000 calls
    // cheap.
    auto levels = a.analyze(silence.samples, frames_per_window, 2);
    ASSERT_TRUE(levels);
    for (float v : levels->values) ASSERT_TRUE(std::isfinite(v)) << call;
  }
  for (std::uint32_t call = 0; call < 20; ++call) {
    const auto v = run(a, noise_block(call, 2, 0.2f));
    for (float x : v) ASSERT_TRUE(std::isfinite(x)) << call;
    // The first call on sound after long silence must already lift some band above 0.9.
    if (call == 0) EXPECT_GT(*std::max_element(v.begin(), v.end()), 0.9f);
  }
}

TEST(SpectralAnalyzer, SampleRateMovesTheBandsToTheirFrequencies) {
  // A 3 kHz rectified tone (energy at 6 kHz) at 48 kHz lands in the same
  // band as at 44.1 kHz only when the analyzer knows the rate.
  auto loudest_band = [](std::uint32_t rate) {
    SpectralAnalyzer a({.num_bands = 24, .sample_rate = rate, .channels = 1});
    SampleBlock b(frames_per_window, 1);
    for (std::size_t t = 0; t < frames_per_window; ++t)
      b.at(t, 0) = std::sin(2 * M_PI * 3000.0 * static_cast<double>(t) / rate);
    auto levels = a.analyze(b.samples, frames_per_window, 1);
    EXPECT_TRUE(levels);
    // Which band's triangle is centred nearest 6 kHz decides the answer.
    const auto f = a.filter_bank().mel_frequencies();
    std::size_t best = 0;
    for (std::size_t i = 0; i < 24; ++i)
      if (std::fabs(f[i + 1] - 6000.0f) < std::fabs(f[best + 1] - 6000.0f))
        best = i;
    // The band found must be the same at both rates, but its first FFT bin must move, since the
    // same frequency falls on a different bin when the rate changes.
    return std::pair{best, a.filter_bank().span(best).first};
  };
  const auto [band44, bin44] = loudest_band(44100);
  const auto [band48, bin48] = loudest_band(48000);
  EXPECT_EQ(band44, band48);
  EXPECT_NE(bin44, bin48);
  EXPECT_EQ(SpectralAnalyzer({.sample_rate = 48000}).sample_rate(), 48000u);
}

TEST(RealFft, SizesAndKnownTransform) {
  // Sizes outside the powers of two from 2 to 4096 are refused, each with the exact message.
  for (std::size_t n : {0u, 1u, 3u, 1000u, 8192u}) {
    auto f = RealFft::create(n);
    ASSERT_FALSE(f) << n;
    EXPECT_EQ(f.error().to_string(),
              "fft error: sample buffer length must be power of two between 2 "
              "and 4096, but is " +
                  std::to_string(n));
  }
  auto f = RealFft::create(8);
  ASSERT_TRUE(f);
  auto in = f->input();
  for (std::size_t i = 0; i < 8; ++i)
    in[i] = static_cast<float>(i % 2 == 0 ? 1 : -1) + 0.5f;
  const auto bins = f->execute();
  // A real FFT of 8 samples yields n/2 + 1 = 5 bins.
  ASSERT_EQ(bins.size(), 5u);
  EXPECT_FLOAT_EQ(bins[0].real(), 4.0f);  // DC: 8 * 0.5
  EXPECT_FLOAT_EQ(bins[4].real(), 8.0f);  // Nyquist: the alternating part
  EXPECT_EQ(bins[0].imag(), 0.0f);
  EXPECT_EQ(bins[4].imag(), 0.0f);
  for (std::size_t k = 1; k < 4; ++k)
    EXPECT_NEAR(std::abs(bins[k]), 0.0f, 1e-5f);
  EXPECT_TRUE(RealFft::create(2));
  EXPECT_TRUE(RealFft::create(4096));
}

}  // namespace
}  // namespace zarbo::analysis
