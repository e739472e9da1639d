// The beat tracker on generated drum clips whose tempo and beat times are
// known, fed as the analyzer node feeds it.
#include "analysis/beat/beat_tracking_analyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace zarbo::analysis::beat {
namespace {

constexpr std::uint32_t rate = 44100;
constexpr std::size_t hop = 705;  // 16 ms

struct Hit {
  double beat;  // position in beats
  enum { KICK, SNARE, HAT } voice;
  float gain;
};

// Deterministic noise for snares and hats.
float noise(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

void add_voice(std::vector<float>& out, std::size_t at, int voice, float gain,
               std::uint32_t& state) {
  const std::size_t n =
      std::min<std::size_t>(rate / 5, out.size() - std::min(at, out.size()));
  double phase = 0.0;
  float last = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    float v = 0.0f;
    if (voice == Hit::KICK) {
      phase +=
          2.0 * std::numbers::pi * (50.0 + 90.0 * std::exp(-30.0 * t)) / rate;
      v = static_cast<float>(std::sin(phase) * std::exp(-12.0 * t));
    } else if (voice == Hit::SNARE) {
      v = static_cast<float>(0.6 * noise(state) * std::exp(-22.0 * t));
    } else {
      const float w = noise(state);
      v = static_cast<float>(0.35 * (w - last) * std::exp(-60.0 * t));
      last = w;
    }
    out[at + i] += gain * v;
  }
}

// A drum pattern of one bar (4 beats) repeated; `tempo(seconds)` may change.
struct Clip {
  std::vector<float> samples;      // mono
  std::vector<double> beat_times;  // seconds
};

Clip drums(double seconds, const std::vector<Hit>& bar, double bpm_a,
           double bpm_b = 0.0, double change_at = 1e9) {
  Clip c;
  c.samples.assign(static_cast<std::size_t>(seconds * rate), 0.0f);
  std::uint32_t state = 7;
  double bar_start = 0.0;
  while (bar_start < seconds) {
    const double bpm = (bar_start >= change_at && bpm_b > 0.0) ? bpm_b : bpm_a;
    const double beat_s = 60.0 / bpm;
    for (int b = 0; b < 4; ++b) c.beat_times.push_back(bar_start + b * beat_s);
    for (const Hit& h : bar) {
      const auto at = static_cast<std::size_t>(
          std::lround((bar_start + h.beat * beat_s) * rate));
      if (at < c.samples.size())
        add_voice(c.samples, at, h.voice, h.gain, state);
    }
    bar_start += 4 * beat_s;
  }
  std::erase_if(c.beat_times, [&](double t) { return t >= seconds; });
  return c;
}

struct Track {
  std::vector<BeatState> hops;
  std::vector<double> beats;  // seconds: end of the hop that held the beat
};

// Feeds `mono` in 16 ms hops through the analyzer-sized sliding window with its
// stream position, as the analyzer node does.
Track run(const std::vector<float>& mono) {
  auto made =
      BeatTrackingAnalyzer::create({.sample_rate = rate, .channels = 1});
  EXPECT_TRUE(made);
  BeatTrackingAnalyzer& a = *made;
  Track t;
  const std::size_t w = a.window_size();
  std::vector<float> padded(w, 0.0f);
  padded.insert(padded.end(), mono.begin(), mono.end());
  for (std::size_t end = hop; end <= mono.size(); end += hop) {
    SampleBlock block(
        std::vector<float>(
            padded.begin() + static_cast<std::ptrdiff_t>(end),
            padded.begin() + static_cast<std::ptrdiff_t>(end + w)),
        1);
    block.stream_end = end;
    auto r = a.analyze_samples(std::move(block));
    EXPECT_TRUE(r);
    const auto& b = r->beat();
    t.hops.push_back({b.bpm(), b.confidence(), b.beat(), b.phase()});
    if (b.beat()) t.beats.push_back(static_cast<double>(end) / rate);
  }
  return t;
}

double at_second(const Track& t, double s) {
  return t.hops[static_cast<std::size_t>(s * rate / hop) - 1].bpm;
}

const std::vector<Hit> rock = {
    {0, Hit::KICK, 1.0f},  {1, Hit::SNARE, 0.8f}, {2, Hit::KICK, 1.0f},
    {3, Hit::SNARE, 0.8f}, {0, Hit::HAT, 0.3f},   {0.5, Hit::HAT, 0.3f},
    {1, Hit::HAT, 0.3f},   {1.5, Hit::HAT, 0.3f}, {2, Hit::HAT, 0.3f},
    {2.5, Hit::HAT, 0.3f}, {3, Hit::HAT, 0.3f},   {3.5, Hit::HAT, 0.3f}};
// Kick and snare on every beat, soft hats between: the hats must not double it.
const std::vector<Hit> slow_with_hats = {
    {0, Hit::KICK, 1.0f},  {1, Hit::SNARE, 0.9f}, {2, Hit::KICK, 1.0f},
    {3, Hit::SNARE, 0.9f}, {0.5, Hit::HAT, 0.2f}, {1.5, Hit::HAT, 0.2f},
    {2.5, Hit::HAT, 0.2f}, {3.5, Hit::HAT, 0.2f}};
// A slow syncopated beat over sixteenth hats: its eighths are as busy as
// its beats, but only a whole bar of four beats repeats the kicks.
const std::vector<Hit> slow_syncopated = [] {
  std::vector<Hit> bar = {{0, Hit::KICK, 1.0f},
                          {0.75, Hit::KICK, 1.0f},
                          {2.5, Hit::KICK, 1.0f},
                          {1, Hit::SNARE, 0.7f},
                          {3, Hit::SNARE, 0.7f}};
  for (int i = 0; i < 16; ++i) bar.push_back({i / 4.0, Hit::HAT, 0.15f});
  return bar;
}();
// Only kick and snare alternating: each is a beat, not half of one.
const std::vector<Hit> kick_snare = {{0, Hit::KICK, 1.0f},
                                     {1, Hit::SNARE, 0.9f},
                                     {2, Hit::KICK, 1.0f},
                                     {3, Hit::SNARE, 0.9f}};

// Share of true beats from `from` seconds on that have a reported beat
// within 70 ms.
double hit_rate(const Track& t, const Clip& c, double from) {
  int wanted = 0, hit = 0;
  for (double b : c.beat_times) {
    if (b < from) continue;
    ++wanted;
    hit += std::any_of(t.beats.begin(), t.beats.end(),
                       [&](double r) { return std::abs(r - b) <= 0.07; });
  }
  return wanted ? static_cast<double>(hit) / wanted : 0.0;
}

TEST(BeatTracking, FindsTempoAndBeatsOfGeneratedClips) {
  struct Case {
    const char* what;
    Clip clip;
    double check_at;  // seconds
    double bpm;       // at check_at
    double first_bpm;
    double first_within = 3.0;  // seconds
  } cases[] = {
      {"steady rock beat", drums(12, rock, 128), 12, 128, 128},
      {"octave trap: hats between the beats", drums(14, slow_with_hats, 95), 14,
       95, 95},
      {"octave trap: alternating kick and snare", drums(12, kick_snare, 150),
       12, 150, 150},
      {"octave trap: slow syncopation over sixteenths",
       drums(14, slow_syncopated, 76), 14, 76, 76,
       5.0},  // it takes a bar and more of sound
      {"tempo change: 100 then 125 BPM", drums(20, rock, 100, 125, 8.0), 20,
       125, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Track t = run(c.clip.samples);
    const double bpm = at_second(t, c.check_at);
    EXPECT_NEAR(bpm, c.bpm, 0.03 * c.bpm);
    EXPECT_GT(t.hops.back().confidence, 0.5f);
    // The beats of the last four seconds are where the clip's beats are.
    EXPECT_GE(hit_rate(t, c.clip, c.check_at - 4.0), 0.9);
    // The first correct tempo comes soon.
    double first = -1.0;
    for (std::size_t i = 0; i < t.hops.size(); ++i)
      if (std::abs(t.hops[i].bpm - c.first_bpm) <= 0.04 * c.first_bpm) {
        first = static_cast<double>((i + 1) * hop) / rate;
        break;
      }
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, c.first_within);
  }
}

TEST(BeatTracking, SilenceAndNoiseHaveNoTempo) {
  std::vector<float> silence(10 * rate, 0.0f);
  std::vector<float> hiss(10 * rate);
  std::uint32_t state = 3;
  for (float& v : hiss) v = 0.3f * noise(state);
  for (const auto* clip : {&silence, &hiss}) {
    const Track t = run(*clip);
    for (const BeatState& s : t.hops) {
      EXPECT_EQ(s.bpm, 0.0f);
      EXPECT_EQ(s.confidence, 0.0f);
      EXPECT_FALSE(s.beat);
    }
  }
}

TEST(BeatTracking, OnlyFramesPastThePreviousWindowAreNew) {
  // The node may analyse an unchanged window again, or one that moved by
  // any number of frames: the beats must not depend on it.
  const Clip c = drums(8, rock, 120);
  auto made =
      BeatTrackingAnalyzer::create({.sample_rate = rate, .channels = 1});
  ASSERT_TRUE(made);
  const std::size_t w = made->window_size();
  std::vector<float> padded(w, 0.0f);
  padded.insert(padded.end(), c.samples.begin(), c.samples.end());
  std::vector<std::size_t> moved_by = {0, 705, 1411, 0, 64, 3000, 705, 0, 2048};
  std::vector<double> beats;
  std::size_t end = 0;
  for (std::size_t i = 0; end + 3000 < c.samples.size(); ++i) {
    end += moved_by[i % moved_by.size()];
    SampleBlock block(
        std::vector<float>(
            padded.begin() + static_cast<std::ptrdiff_t>(end),
            padded.begin() + static_cast<std::ptrdiff_t>(end + w)),
        1);
    block.stream_end = end;
    auto r = made->analyze_samples(std::move(block));
    ASSERT_TRUE(r);
    if (r->beat().beat()) beats.push_back(static_cast<double>(end) / rate);
  }
  // Windows of at most 3000 new frames place each beat within 68 ms.
  Track regular = run(c.samples);
  const double fed = static_cast<double>(end) / rate;
  std::erase_if(regular.beats, [&](double b) { return b > fed; });
  ASSERT_GT(regular.beats.size(), 8u);
  ASSERT_EQ(beats.size(), regular.beats.size());
  for (std::size_t i = 0; i < beats.size(); ++i)
    EXPECT_NEAR(beats[i], regular.beats[i], 0.07);
}

}  // namespace
}  // namespace zarbo::analysis::beat
