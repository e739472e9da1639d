/*
 * Pins down color_from_spectral and color_from_beat with table-driven cases. The spectral helper
 * packs band values and a volume into a SpectralAudioAnalysisResult, and each case's expected
 * colour follows from the mean level of each third of the bands. The beat cases expect a grey
 * whose level follows confidence and phase.
 */
#include "service/light_colors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zarbo::service {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// 24 bands whose thirds hold the given levels.
std::vector<float> thirds(float low, float mid, float high) {
  std::vector<float> v;
  // Eight copies of each level, so with 24 bands each third holds exactly one level.
  for (float level : {low, mid, high}) v.insert(v.end(), 8, level);
  return v;
}

::proto::audio::analysis::SpectralAudioAnalysisResult spectral(
    float volume, const std::vector<float>& values) {
  ::proto::audio::analysis::SpectralAudioAnalysisResult r;
  // The band count is taken from the values, so an empty vector yields zero bands for the "no
  // bands" case.
  r.set_num_bands(static_cast<std::uint32_t>(values.size()));
  r.set_volume(volume);
  for (float v : values) r.add_values(v);
  return r;
}

TEST(ColorFromSpectral, ThirdsTimesTheVolumeGain) {
  struct Case {
    const char* name;
    float volume;
    std::vector<float> values;
    Color expected;
  };
  // At volume 0.8 each channel is the third's mean times 255 with the fraction dropped: 0.1 gives
  // 25 and 0.5 gives 127. Volume 0 still turns levels 25, 50 and 100 into 1, 2 and 4. In the
  // five-band case the last third holds only 1.0, yet blue comes out at 127 rather than 255.
  const Case cases[] = {
      {"volume 0.8", 0.8f, thirds(0.1f, 0.5f, 1.0f), {25, 127, 255}},
      {"volume 1.0 saturates", 1.0f, thirds(0.1f, 0.5f, 1.0f), {40, 200, 255}},
      {"volume 0.01 is black", 0.01f, thirds(1.0f, 1.0f, 1.0f), {0, 0, 0}},
      {"volume 0 has a tiny gain", 0.0f, thirds(25, 50, 100), {1, 2, 4}},
      {"NaN volume is black", nan, thirds(1.0f, 1.0f, 1.0f), {0, 0, 0}},
      {"negative and NaN bands", 0.8f, thirds(-0.5f, 0.5f, nan), {0, 127, 0}},
      {"infinite band", 0.8f, thirds(inf, 0.0f, 0.0f), {255, 0, 0}},
      {"mixed levels average per third",
       0.8f,
       {0.0f, 0.2f, 0.0f, 0.2f, 0.0f, 0.2f, 0.0f, 0.2f,  // mean 0.1
        1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f,  // mean 0.5
        1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
       {25, 127, 255}},
      {"five bands: the last third is short",
       0.8f,
       {0.1f, 0.1f, 0.5f, 0.5f, 1.0f},
       {25, 127, 127}},
      {"no bands", 0.8f, {}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Color got = color_from_spectral(spectral(c.volume, c.values));
    EXPECT_EQ(got.r, c.expected.r);
    EXPECT_EQ(got.g, c.expected.g);
    EXPECT_EQ(got.b, c.expected.b);
  }
}

// The flash is full white on the beat and scales with confidence. Halfway through the beat it is a
// quarter: 255 × 0.25 = 63.75, truncated to 63. No tempo, a phase past 1 or a NaN phase all give
// black.
TEST(BeatColor, FlashesOnTheBeatAndFadesOverIt) {
  struct Case {
    const char* what;
    float bpm, confidence, phase;
    std::uint8_t level;
  } cases[] = {
      {"on the beat, sure", 128.0f, 1.0f, 0.0f, 255},
      {"half way, sure: a quarter", 128.0f, 1.0f, 0.5f, 63},
      {"on the beat, half sure", 128.0f, 0.5f, 0.0f, 127},
      {"no tempo", 0.0f, 0.0f, 0.0f, 0},
      {"phase out of range", 128.0f, 1.0f, 1.5f, 0},
      {"NaN phase", 128.0f, 1.0f, nan, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::proto::audio::analysis::BeatAudioAnalysisResult r;
    r.set_bpm(c.bpm);
    r.set_confidence(c.confidence);
    r.set_phase(c.phase);
    EXPECT_EQ(color_from_beat(r), (Color{c.level, c.level, c.level}));
  }
}

}  // namespace
}  // namespace zarbo::service
