/*
 * Drives LightEffect through each EffectKind with the brightness, mirror and gradient settings,
 * and checks whole frames; FrameRateGate and hardware::average_down get one test each. draw()
 * hands the effect a frame pre-filled with (1, 1, 1), so any pixel the effect leaves unwritten
 * fails the comparison. Stateful effects, the meter's peak and the scroll, are drawn several times
 * on one object before the frame that is checked.
 */
#include "service/light_effect.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "hardware/lights.hpp"
#include "service/frame_rate_gate.hpp"

namespace zarbo::service {
namespace {

using hardware::Color;
using Frame = std::vector<Color>;
using Spectral = ::proto::audio::analysis::SpectralAudioAnalysisResult;

constexpr Color black{0, 0, 0}, white{255, 255, 255};

Spectral spectral(std::vector<float> values, float volume) {
  Spectral r;
  for (float v : values) r.add_values(v);
  r.set_volume(volume);
  return r;
}

// Thirds averaging 0.1, 0.5 and 1.0: the colour (25, 127, 255) at volume
// 0.8, the full gain.
Spectral thirds(float volume) {
  std::vector<float> v;
  for (float third : {0.1f, 0.5f, 1.0f}) v.insert(v.end(), 8, third);
  return spectral(v, volume);
}

LightEffectSettings settings(EffectKind kind, std::vector<Color> colors = {},
                             bool mirror = false, float brightness = 1.0f) {
  return {kind, brightness, mirror, std::move(colors)};
}

Frame draw(LightEffect& e, const Spectral& r, std::size_t n,
           BeatMoment beat = {}) {
  Frame f(n, Color{1, 1, 1});
  e.draw(r, beat, f);
  return f;
}

TEST(LightEffect, ColorIsTheBoardsColourOverTheWholeStrip) {
  LightEffect e(settings(EffectKind::COLOR), 3);
  const Color c{25, 127, 255};
  EXPECT_EQ(draw(e, thirds(0.8f), 3), (Frame{c, c, c}));
  EXPECT_EQ(draw(e, thirds(0.01f), 3), (Frame{black, black, black}));
  LightEffect dim(settings(EffectKind::COLOR, {}, false, 0.5f), 2);
  // Brightness 0.5 halves each channel and rounds to nearest: 25 becomes 13, 127 becomes 64 and
  // 255 becomes 128.
  EXPECT_EQ(draw(dim, thirds(0.8f), 2), (Frame{{13, 64, 128}, {13, 64, 128}}));
}

TEST(LightEffect, SpectrumStretchesTheBandsAlongTheGradient) {
  // Pixel 1 is halfway between levels 1.0 and 0.0 and halfway between red and green, so 0.5 ×
  // 127.5 rounds to 64 in both channels. Pixel 3 takes level 0.25 of the green-blue midpoint,
  // giving 32. Pixel 4 is band 2 at 0.5 of blue, giving 128.
  LightEffect e(settings(EffectKind::SPECTRUM), 5);
  // Three bands over five pixels: pixels 1 and 3 lie between two bands;
  // the default gradient runs red, green, blue.
  EXPECT_EQ(draw(e, spectral({1.0f, 0.0f, 0.5f}, 0.5f), 5),
            (Frame{{255, 0, 0}, {64, 64, 0}, black, {0, 32, 32}, {0, 0, 128}}));
  EXPECT_EQ(draw(e, spectral({0.0f, 0.0f, 0.0f}, 0.5f), 5), Frame(5, black));
  // A full-scale band and levels above it saturate at the gradient's colour.
  LightEffect one(settings(EffectKind::SPECTRUM, {{0, 0, 200}}), 2);
  EXPECT_EQ(draw(one, spectral({7.0f, 1.0f}, 0.5f), 2),
            (Frame{{0, 0, 200}, {0, 0, 200}}));
}

TEST(LightEffect, MeterBarWithAFallingPeak) {
  LightEffect e(settings(EffectKind::METER, {white}), 4);
  EXPECT_EQ(draw(e, thirds(0.8f), 4), Frame(4, white));
  // The bar now covers two of the four pixels, while the peak stays in pixel 3 from the full-scale
  // draw before.
  EXPECT_EQ(draw(e, thirds(0.405f), 4), (Frame{white, white, black, white}));
  // Silence: no bar, the peak falls 1/64 of the strip a result.
  for (int i = 0; i < 20; ++i) draw(e, thirds(0.0f), 4);
  // Twenty-one silent results after the second frame leave the peak in pixel 2; 64 more take it
  // off the strip.
  EXPECT_EQ(draw(e, thirds(0.0f), 4), (Frame{black, black, white, black}));
  for (int i = 0; i < 64; ++i) draw(e, thirds(0.0f), 4);
  EXPECT_EQ(draw(e, thirds(0.0f), 4), Frame(4, black));
}

TEST(LightEffect, PulseFlashesOnTheBeatAndFadesWithItsPhase) {
  LightEffect e(settings(EffectKind::PULSE), 2);
  const Color c{25, 127, 255};
  EXPECT_EQ(draw(e, thirds(0.8f), 2, {120.0f, 1.0f, 0.0f}), (Frame{c, c}));
  // Halfway through the beat the colour is quartered and rounded: 25 becomes 6, 127 becomes 32 and
  // 255 becomes 64.
  EXPECT_EQ(draw(e, thirds(0.8f), 2, {120.0f, 1.0f, 0.5f}),
            (Frame{{6, 32, 64}, {6, 32, 64}}));
  // The spectrum's colour at full strength, whatever the volume.
  EXPECT_EQ(draw(e, thirds(0.4f), 1, {120.0f, 1.0f, 0.0f}),
            (Frame{{25, 128, 255}}));
  EXPECT_EQ(draw(e, thirds(0.8f), 2, {}), Frame(2, black));  // no tempo
  EXPECT_EQ(draw(e, thirds(0.8f), 2, {120.0f, 1.0f, 1.5f}), Frame(2, black));
}

TEST(LightEffect, ScrollMovesEachColourAlongAndMirrorReflectsIt) {
  const Color c1{25, 127, 255}, c2{6, 31, 63};
  auto r1 = thirds(0.8f), r2 = thirds(0.405f), r0 = thirds(0.0f);
  ASSERT_EQ(draw(*std::make_unique<LightEffect>(settings(EffectKind::COLOR), 1),
                 r2, 1)[0],
            c2);
  LightEffect e(settings(EffectKind::SCROLL), 3);
  draw(e, r0, 3);
  draw(e, r1, 3);
  // Each result's colour enters at pixel 0 and the older ones move one along. After r0, r1 and r2
  // the frame reads c2, c1 and the black of r0.
  EXPECT_EQ(draw(e, r2, 3), (Frame{c2, c1, black}));
  EXPECT_EQ(draw(e, r0, 3), (Frame{black, c2, c1}));

  // Mirrored, the newest colour sits in the middle and moves outward both ways; with an even pixel
  // count the middle is two pixels wide.
  LightEffect odd(settings(EffectKind::SCROLL, {}, true), 5);
  draw(odd, r1, 5);
  EXPECT_EQ(draw(odd, r2, 5), (Frame{black, c1, c2, c1, black}));
  LightEffect even(settings(EffectKind::SCROLL, {}, true), 4);
  draw(even, r1, 4);
  EXPECT_EQ(draw(even, r2, 4), (Frame{c1, c2, c2, c1}));
}

TEST(LightEffect, GradientOfManyColoursAndMirroredSpectrum) {
  LightEffect e(settings(EffectKind::SPECTRUM,
                         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, white}, true),
                7);
  // Four logical pixels from the middle out, one per gradient colour.
  EXPECT_EQ(draw(e, spectral({1.0f, 1.0f}, 0.5f), 7),
            (Frame{white, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 0},
                   {0, 0, 255}, white}));
}

TEST(FrameRateGate, PassesJitteryResultsAtTheRateAndThinsFasterOnes) {
  using namespace std::chrono_literals;
  // Steps alternate 15 and 19 ms, 17 ms on average, which is longer than the 60 Hz period of about
  // 16.7 ms. Every result therefore passes, although half the steps are shorter than the period.
  FrameRateGate gate(60);
  FrameRateGate::Clock::time_point t{};
  int passed = 0;
  for (int i = 0; i < 60; ++i, t += (i % 2 ? 15ms : 19ms))
    passed += gate.pass(t);
  EXPECT_EQ(passed, 60);
  FrameRateGate slow(20);
  passed = 0;
  // A result every millisecond for one second, continuing from the first loop's clock, is thinned
  // to the gate's 20 per second, give or take one.
  for (int i = 0; i < 1000; ++i, t += 1ms) passed += slow.pass(t);
  EXPECT_GE(passed, 20);
  EXPECT_LE(passed, 21);
}

TEST(LightsPreview, AveragesLongFramesDownTo64Pixels) {
  std::vector<Color> frame(128);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = i % 2 ? Color{254, 0, 10} : Color{0, 100, 10};
  std::array<std::uint32_t, 64> out{};
  ASSERT_EQ(hardware::average_down(frame, out), 64u);
  // Each output pixel averages two neighbours: (0 + 254) / 2 = 127 = 0x7F red, (100 + 0) / 2 = 50
  // = 0x32 green and 10 = 0x0A blue, packed as 0xRRGGBB.
  EXPECT_EQ(out[0], 0x7F320Au);
  EXPECT_EQ(out[63], 0x7F320Au);
  std::array<std::uint32_t, 64> few{};
  ASSERT_EQ(hardware::average_down(std::vector<Color>{{1, 2, 3}, {4, 5, 6}}, few), 2u);
  EXPECT_EQ(few[1], 0x040506u);
}

}  // namespace
}  // namespace zarbo::service
