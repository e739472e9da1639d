/*
 * Checks the BPM analyzer one stage at a time and then as a whole. The stages are: picking peaks
 * in fixed parts of the quantised tempo signal, voting each pair of peaks into a tempo group
 * folded into 90 to 180 BPM, ranking those groups, and analysing generated click tracks. Tests
 * that check reported lines use captureless lambdas that reach a local vector through a static
 * pointer. The incremental QuantisedEnvelope must match plain_signal, a direct reading of the same
 * steps, bit for bit on windows that a Stream slides across one long generated signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "analysis/bpm/bpm_detection.hpp"
#include "analysis/filters/fir.hpp"

namespace zarbo::analysis::bpm {
namespace {

BpmDetectionAnalyzer make(std::uint32_t rate = 44100) {
  // The default rate of 44100 makes peak distances read as BPM = 60 * 44100 / distance, so 22050
  // frames is 120 BPM. The report callback discards its lines so tests that don't check them stay
  // quiet.
  auto a = BpmDetectionAnalyzer::create({.sample_rate = rate});
  EXPECT_TRUE(a.has_value());
  a->set_report([](std::string_view) {});
  return std::move(*a);
}

// Short decaying 125 Hz bursts, one per beat, on both channels.
SampleBlock click_track(double bpm, std::size_t frames, std::uint32_t rate,
                        std::size_t offset = 0) {
  SampleBlock b(frames, 2);
  // The period is in frames: 120 BPM at 44100 Hz gives 22050. Each burst lasts 0.05 * rate frames
  // (2205 at 44100) and decays with a time constant of 441 frames. `offset` shifts the phase, so
  // blocks at growing offsets are successive windows of one stream.
  const double period = 60.0 * rate / bpm;
  for (std::size_t t = 0; t < frames; ++t) {
    const double at = static_cast<double>(t + offset);
    const double since = std::fmod(at, period);
    const double v = since < 0.05 * rate
                         ? 0.8 * std::exp(-since / (0.01 * rate)) *
                               std::sin(2 * M_PI * 125.0 * since / rate)
                         : 0.0;
    b.at(t, 0) = static_cast<float>(v);
    // The right channel is -0.5 times the left, so the per-frame maximum of absolute values
    // follows the left channel.
    b.at(t, 1) = static_cast<float>(-0.5 * v);
  }
  return b;
}

std::vector<Peak> evenly_spaced(std::size_t distance, std::size_t count) {
  std::vector<Peak> p;
  for (std::size_t i = 0; i < count; ++i)
    p.push_back({1000 + i * distance, 100});
  return p;
}

TEST(BpmDetection, ConfigurationAndDescriptor) {
  auto a = make();
  // The window is 10 s at the stream's rate (441000 at 44100, 480000 at 48000), and a part is half
  // a second.
  EXPECT_EQ(a.window_size(), 441000u);
  EXPECT_EQ(a.part_size(), 22050u);
  EXPECT_EQ(a.kernel().size(), 599u);
  EXPECT_EQ(a.descriptor().name(), "BpmDetectionAnalyzer");
  EXPECT_EQ(make(48000).window_size(), 480000u);

  // Each config here must be refused as INVALID_CONFIG rather than failing later; the message is
  // printed to show which one.
  for (BpmDetectionAnalyzerConfig bad :
       {BpmDetectionAnalyzerConfig{.sample_rate = 0},
        BpmDetectionAnalyzerConfig{.sample_rate = 1},
        BpmDetectionAnalyzerConfig{.sample_rate = 1u << 30},
        BpmDetectionAnalyzerConfig{.high_frequency = 90.0},
        BpmDetectionAnalyzerConfig{.low_frequency = 0.0},
        BpmDetectionAnalyzerConfig{.transition_bandwidth = 0.0}}) {
    auto r = BpmDetectionAnalyzer::create(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BpmDetectionError::Kind::INVALID_CONFIG)
        << r.error().message;
  }
  EXPECT_EQ(BpmDetectionAnalyzer::create({.sample_rate = 0}).error().message,
            "unsupported sample rate 0 Hz");
}

TEST(BpmDetection, IntervalsFoldIntoNinetyToOneEighty) {
  const auto a = make();
  struct Case {
    std::size_t distance;
    float bpm;
  };
  // 22050 apart: 120, and pairs 2, 3, 4 apart fold 60, 40, 30 to 120, 160, 120.
  for (const Case c : {Case{22050, 120}, Case{13230, 100}, Case{37800, 140}}) {
    // 13230 apart is 200 BPM, which is halved to 100; 37800 apart is 70 BPM, which is doubled to
    // 140.
    const auto groups = a.find_intervals(evenly_spaced(c.distance, 10));
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups.front().bpm, c.bpm) << c.distance;
  }
  const auto groups = a.find_intervals(evenly_spaced(22050, 10));
  std::size_t votes = 0;
  for (const auto& g : groups) votes += g.count;
  // Ten peaks give 45 pairs, and each pair votes in exactly one group.
  EXPECT_EQ(votes, 45u);  // 9 + 8 + ... + 1 pairs
  // Pairs k apart among ten peaks number 10 - k, so 1, 2, 4 and 8 apart give 9 + 8 + 6 + 2 = 25
  // votes for 120.
  EXPECT_EQ(groups[0], (PeakIntervalGroup{25, 120.0f}));  // 1, 2, 4 and 8 apart
  EXPECT_EQ(groups[1].bpm, 160.0f);
}

TEST(BpmDetection, PeaksAreTheLastLoudestOfEachPartLouderHalfInPositionOrder) {
  const auto a = make();
  std::vector<std::int16_t> signal(4 * 22050 + 100, 0);
  signal[10] = 50;
  signal[20] = 50;  // tie: the later one counts
  signal[22050 + 7] = 300;
  signal[2 * 22050 + 5] =
      -4;  // a part that is all at or below 0 peaks at 0, its last sample
  signal[3 * 22050 + 9] = 200;
  signal[4 * 22050 + 1] = 999;  // beyond the last whole part
  const auto peaks = a.detect_peaks(signal);
  // The four parts peak at 50 (frame 20), 300, 0 (the part's last frame) and 200. The louder half
  // keeps 300 and 200, listed by position.
  EXPECT_EQ(peaks, (std::vector<Peak>{{22050 + 7, 300}, {3 * 22050 + 9, 200}}));
  // Equal amplitudes keep position order when halving.
  std::vector<std::int16_t> flat(4 * 22050, 7);
  // Every part peaks at its last frame (22049, 44099, 66149, 88199) with 7, and the first two by
  // position survive.
  EXPECT_EQ(a.detect_peaks(flat),
            (std::vector<Peak>{{22049, 7}, {2 * 22050 - 1, 7}}));
}

TEST(BpmDetection, TiesGoToTheGroupCreatedFirst) {
  const auto a = make();
  // Three pairs, three tempos, one vote each: the earliest pair's wins.
  const std::vector<Peak> peaks{{0, 9}, {22050, 9}, {22050 + 13230, 9}};
  const auto groups = a.find_intervals(peaks);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(rank_groups(groups).front().bpm, 120.0f);
}

TEST(BpmDetection, ClickTrackAtTheStreamsRate) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    auto a = make(rate);
    std::vector<std::string> lines;
    // The static pointer is set again for each rate and must outlive every call to the report
    // lambda.
    static std::vector<std::string>* sink;
    sink = &lines;
    a.set_report([](std::string_view l) { sink->emplace_back(l); });
    auto r = a.analyze_samples(click_track(120, a.window_size(), rate));
    ASSERT_TRUE(r) << rate << ": " << r.error().message;
    EXPECT_EQ(r->bpm_detection().bpm(), 120.0f) << rate;
    EXPECT_EQ(r->window_size(), a.window_size());
    // A successful analysis reports exactly one line.
    EXPECT_EQ(lines, std::vector<std::string>{"guessed 120 BPM"});
  }
}

TEST(BpmDetection, SilenceAndShortInputFindNoMatches) {
  auto a = make();
  std::vector<std::string> lines;
  static std::vector<std::string>* sink;
  sink = &lines;
  a.set_report([](std::string_view l) { sink->emplace_back(l); });
  for (const SampleBlock& b :
       {SampleBlock(441000, 2), click_track(120, 87901, 44100),
        SampleBlock(0, 2)}) {
    auto r = a.analyze_samples(b);
    ASSERT_FALSE(r) << b.frames;
    EXPECT_EQ(r.error().message, "did not find sufficient matches");
  }
  // Failed analyses report nothing.
  EXPECT_TRUE(lines.empty());
  // Adding 22050 frames, one more part, to the failing length is enough for a result.
  EXPECT_TRUE(a.analyze_samples(click_track(120, 87902 + 22050, 44100)));
}

TEST(BpmDetection, QuantisationRangeIsNotClamped) {
  struct Case {
    double y;
    std::int16_t q;
  };
  for (const Case c :
       {Case{0.5, 16383}, Case{-0.5, -16383}, Case{32767.0 / 32767.5, 32767},
        Case{32768.0 / 32767.5, 0}, Case{-32768.0 / 32767.5, -32768},
        Case{-32769.0 / 32767.5, 0}, Case{5.0, 0}, Case{NAN, 0}}) {
    EXPECT_EQ(QuantisedEnvelope::quantise(c.y), c.q) << c.y;
  }
}

// The tempo signal read literally: widen, fold, convolve with every term in
// order, quantise. The incremental filter must match it bit for bit.
std::vector<std::int16_t> plain_signal(const std::vector<double>& k,
                                       const SampleBlock& b) {
  std::vector<double> mono(b.frames);
  for (std::size_t t = 0; t < b.frames; ++t) {
    double m = 0.0;
    for (std::size_t c = 0; c < b.channels; ++c) {
      // A NaN compares false with `a > m`, so it never wins the maximum and the frame takes its
      // other channels' value.
      const double a = std::fabs(static_cast<double>(b.at(t, c)));
      if (a > m) m = a;
    }
    mono[t] = m;
  }
  const long kk = static_cast<long>(k.size()),
             l = static_cast<long>(mono.size()), half = kk / 2;
  std::vector<std::int16_t> out;
  for (long m = 0; m < l + half - 1; ++m) {
    double acc = 0.0;
    for (long j = 0; j < kk; ++j) {
      const long i = m - half + j;
      if (i >= 0 && i < l) acc += k[j] * mono[i];
    }
    out.push_back(QuantisedEnvelope::quantise(acc));
  }
  return out;
}

// A stream as the analyzer node sees it: each window is the newest `frames`
// frames of one long signal.
class Stream {
 public:
  // all_ keeps every interleaved sample ever produced, and produced_ counts whole frames.
  explicit Stream(std::size_t channels, std::uint32_t seed)
      : channels_(channels), rng_(seed) {}
  SampleBlock window_after(std::size_t new_frames, std::size_t frames) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t i = 0; i < new_frames * channels_; ++i) {
      // Bursts with silent gaps, the odd NaN, and values beyond the 16-bit
      // range.
      const bool loud = (produced_ / 3000) % 3 != 0;
      float v = loud ? d(rng_) : 0.0f;
      // i restarts at 0 on each call, so the first sample of every call is 40: the second test
      // overwrites the NaN.
      if (i % 7919 == 0) v = NAN;
      if (i % 10007 == 0) v = 40.0f;
      all_.push_back(v);
      produced_ += i % channels_ == channels_ - 1;
    }
    SampleBlock b(frames, channels_);
    const std::size_t have = all_.size() / channels_;
    for (std::size_t t = 0; t < frames; ++t) {
      // The newest `frames` frames start at frame have - frames, so early windows are zero on the
      // left until enough sound exists.
      const std::size_t src =
          have + t;  // index in a stream padded with `frames` zeros
      if (src < frames) continue;
      for (std::size_t c = 0; c < channels_; ++c)
        b.at(t, c) = all_[(src - frames) * channels_ + c];
    }
    return b;
  }

 private:
  std::size_t channels_;
  std::mt19937 rng_;
  std::vector<float> all_;
  std::size_t produced_ = 0;
};

TEST(BpmDetection, SlidingWindowsMatchThePlainLoopsBitForBit) {
  const auto kernel =
      filters::bandpass_filter(100.0 / 44100, 150.0 / 44100, 0.01);
  QuantisedEnvelope incremental(kernel);
  constexpr std::size_t frames = 24000;
  Stream stream(2, 11);
  struct Step {
    // `reused` only marks the steps whose shift is checked; the steps marked false are not checked
    // either way.
    std::size_t new_frames;
    bool reused;
  };
  // Starts from a silent window that sound then fills from the right, then
  // slides by various amounts; 0 is the same window again.
  const std::vector<Step> steps{{2000, false},  {1500, true}, {705, true},
                                {1, true},      {0, true},    {2048, true},
                                {705, true},    {9000, true}, {705, true},
                                {13000, false}, {705, true}};
  int reused = 0;
  for (const Step s : steps) {
    const SampleBlock b = stream.window_after(s.new_frames, frames);
    const auto got = incremental.update(b.samples, b.frames, b.channels);
    const auto want = plain_signal(kernel, b);
    ASSERT_EQ(std::vector<std::int16_t>(got.begin(), got.end()), want)
        << s.new_frames;
    if (s.reused) {
      EXPECT_TRUE(incremental.last_shift().has_value()) << s.new_frames;
      reused += incremental.last_shift().has_value();
    }
  }
  // Nine steps are marked reused, so every one of them must have found a shift.
  EXPECT_GE(reused, 9);

  // A different shape, an unrelated window and mono input are computed in full.
  Stream other(1, 12);
  // These are mono windows of 24000 and then 12000 frames, unlike the stereo 24000 before them.
  for (std::size_t n : {frames, frames / 2}) {
    const SampleBlock b = other.window_after(n, n);
    const auto got = incremental.update(b.samples, b.frames, b.channels);
    EXPECT_EQ(std::vector<std::int16_t>(got.begin(), got.end()),
              plain_signal(kernel, b));
  }
  const SampleBlock tiny(3, 2);
  // Three frames with half = 299 give 3 + 298 values.
  EXPECT_EQ(incremental.update(tiny.samples, 3, 2).size(), 3u + 299u - 1u);
}

TEST(BpmDetection, AnalyzerOnSlidingWindowsAgreesWithAFreshAnalyzer) {
  auto a = make();
  // The same analyzer sees four windows of one stream in turn, while a fresh analyzer for each
  // window gives the expected answer.
  for (std::size_t offset : {0u, 705u, 1410u, 30000u}) {
    const SampleBlock b = click_track(120, a.window_size(), 44100, offset);
    auto fresh = make();
    auto r = a.analyze_samples(b);
    auto want = fresh.analyze_samples(b);
    ASSERT_TRUE(r && want);
    EXPECT_EQ(r->bpm_detection().bpm(), want->bpm_detection().bpm());
    EXPECT_EQ(r->bpm_detection().bpm(), 120.0f);
  }
  // The track repeats every 22050 frames, so any shift congruent to the true
  // one reproduces the window exactly; which one is found does not matter.
  ASSERT_TRUE(a.last_shift().has_value());
  // From offset 1410 to 30000 the window moved 28590 frames, which is 6540 modulo the 22050-frame
  // period.
  EXPECT_EQ(*a.last_shift() % 22050, (30000 - 1410) % 22050);
}

}  // namespace
}  // namespace zarbo::analysis::bpm
