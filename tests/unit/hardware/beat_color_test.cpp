#include "hardware/beat_color.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarbo::hardware {
namespace {

TEST(BeatColor, FlashesOnTheBeatAndFadesOverIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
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
}  // namespace zarbo::hardware
