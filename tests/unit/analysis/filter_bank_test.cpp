/*
 * Checks the mel filter bank built with the spectral analyzer's settings: 24 HTK bands from 200 to
 * 12000 Hz over a 2048-point FFT. It covers band edges, each band's span of nonzero bins, zero
 * weights outside the edges and applying over spans against the full matrix product. It also
 * checks how sample rate and normalisation change the weights, that bands above Nyquist stay
 * empty, and the default bank with its piecewise mel scale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/mel/filter_bank.hpp"

namespace zarbo::analysis::mel {
namespace {

FilterBankOptions spectral_options(std::uint32_t rate = 44100) {
  return {.num_bands = 24,
          .fft_size = 2048,
          .min_frequency = 200.0f,
          .max_frequency = 12000.0f,
          .sample_rate = rate,
          .htk = true,
          .normalize = std::nullopt};
}

float row_sum(const FilterBank& fb, std::size_t b) {
  // Adds a band's weights over every bin, not just its span, so it also catches weights outside
  // the span.
  float s = 0.0f;
  for (std::size_t k = 0; k < fb.bins(); ++k) s += fb.weight(b, k);
  return s;
}

TEST(MelFilterBank, SpectralAnalyzerBandsEdgesAndSpans) {
  const FilterBank fb = mel_filter_bank(spectral_options());
  ASSERT_EQ(fb.bands(), 24u);
  // 2048 / 2 + 1 = 1025 bins.
  ASSERT_EQ(fb.bins(), 1025u);
  const auto f = fb.mel_frequencies();
  // There are 24 bands plus two outer edges; band b rises from f[b] and falls to f[b + 2].
  ASSERT_EQ(f.size(), 26u);
  const std::vector<std::pair<std::size_t, float>> edges{
      {0, 200.0f},   {1, 300.5f},    {2, 412.3f},   {3, 536.5f},
      {23, 9576.3f}, {24, 10724.1f}, {25, 12000.0f}};
  for (auto [i, hz] : edges) EXPECT_NEAR(f[i], hz, 0.06f) << i;

  // Bins are 44100 / 2048 ≈ 21.53 Hz apart, so band 0 (200 to 412.3 Hz) covers bins 10 (215 Hz) to
  // 19 (409 Hz).
  EXPECT_EQ(fb.span(0).first, 10u);
  EXPECT_EQ(fb.span(0).first + fb.span(0).count - 1, 19u);
  // 9576.3 Hz falls between bins 444 and 445, and 12000 Hz is 557.3 bins.
  EXPECT_EQ(fb.span(23).first, 445u);
  EXPECT_EQ(fb.span(23).first + fb.span(23).count - 1, 557u);
  const float top =
      *std::max_element(fb.weights().begin(), fb.weights().begin() + 1025);
  EXPECT_NEAR(top, 0.99f, 0.01f);
  EXPECT_NEAR(row_sum(fb, 0), 5.0f, 0.5f);
  // Without normalisation, wider high bands sum to more: about 5 for band 0 and about 56 for band
  // 23.
  EXPECT_NEAR(row_sum(fb, 23), 56.0f, 1.0f);

  // Nothing below the lowest or above the highest edge.
  for (std::size_t b = 0; b < 24; ++b) {
    for (std::size_t k = 0; k < fb.bins(); ++k) {
      const float hz = fb.fft_frequencies()[k];
      if (hz < 200.0f || hz > 12000.0f) {
        ASSERT_EQ(fb.weight(b, k), 0.0f) << b << " " << k;
      }
    }
  }
}

TEST(MelFilterBank, ApplyOverSpansEqualsTheFullMatrixProduct) {
  const FilterBank fb = mel_filter_bank(spectral_options());
  std::vector<float> mag(fb.bins());
  for (std::size_t k = 0; k < mag.size(); ++k)
    mag[k] = 1.0f / static_cast<float>(k + 3);
  std::vector<float> out(fb.bands());
  fb.apply(mag, out);
  for (std::size_t b = 0; b < fb.bands(); ++b) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < fb.bins(); ++k) acc += fb.weight(b, k) * mag[k];
    // Exact equality holds only if apply adds the same products in the same order as this loop.
    EXPECT_EQ(out[b], acc) << b;
  }
}

TEST(MelFilterBank, SampleRatePlacesBinsNotBands) {
  const FilterBank at44 = mel_filter_bank(spectral_options(44100));
  const FilterBank at48 = mel_filter_bank(spectral_options(48000));
  EXPECT_TRUE(std::equal(at44.mel_frequencies().begin(),
                         at44.mel_frequencies().end(),
                         at48.mel_frequencies().begin()));
  EXPECT_FLOAT_EQ(at48.fft_frequencies()[1], 24000.0f / 1024.0f);
  EXPECT_EQ(at48.span(0).first, 9u);  // 200 Hz / 23.4375 Hz per bin = 8.5
}

TEST(MelFilterBank, NormalisedBandsHaveEqualAreas) {
  FilterBankOptions o = spectral_options();
  o.normalize = true;
  const FilterBank fb = mel_filter_bank(o);
  const float first = row_sum(fb, 0);
  for (std::size_t b = 1; b < fb.bands(); ++b)
    EXPECT_NEAR(row_sum(fb, b) / first, 1.0f, 0.15f) << b;
  o.normalize = false;
  // normalize = false must match leaving it unset.
  EXPECT_EQ(row_sum(mel_filter_bank(o), 23),
            row_sum(mel_filter_bank(spectral_options()), 23));
}

TEST(MelFilterBank, BandsAboveNyquistAreEmpty) {
  FilterBankOptions o =
      spectral_options(16000);  // Nyquist 8 kHz, bands up to 12 kHz
  const FilterBank fb = mel_filter_bank(o);
  // Band 23 starts at 9576 Hz, above the 8000 Hz Nyquist, so it has no bins.
  EXPECT_EQ(fb.span(23).count, 0u);
  EXPECT_EQ(row_sum(fb, 23), 0.0f);
  EXPECT_GT(fb.span(0).count, 0u);
}

TEST(MelFilterBank, DefaultsWhenNoOptionsAndThePiecewiseScale) {
  const FilterBank fb = mel_filter_bank();
  EXPECT_EQ(fb.bands(), 128u);
  // The default FFT size gives 513 bins, that is 1024 / 2 + 1.
  EXPECT_EQ(fb.bins(), 513u);
  EXPECT_FLOAT_EQ(fb.mel_frequencies().front(), 64.0f);
  EXPECT_NEAR(fb.mel_frequencies().back(), 8000.0f, 0.01f);

  EXPECT_FLOAT_EQ(hz_to_mel(1000.0f, false), 15.000001f);
  // Below 1000 Hz the non-HTK scale is linear, so 500 Hz is half of 1000 Hz's 15.
  EXPECT_FLOAT_EQ(hz_to_mel(500.0f, false), 7.5f);
  EXPECT_NEAR(hz_to_mel(6400.0f, false), 42.0f,
              1e-4f);  // 27 mel per factor 6.4
  for (float hz : {100.0f, 999.0f, 1000.0f, 4000.0f}) {
    EXPECT_NEAR(mel_to_hz(hz_to_mel(hz, false), false), hz, hz * 1e-5f);
    EXPECT_NEAR(mel_to_hz(hz_to_mel(hz, true), true), hz, hz * 1e-5f);
  }
  // The HTK scale is 2595 * log10(1 + f / 700), so 700 Hz gives 2595 * log10(2).
  EXPECT_NEAR(hz_to_mel(700.0f, true), 2595.0f * std::log10(2.0f), 1e-3f);
}

}  // namespace
}  // namespace zarbo::analysis::mel
