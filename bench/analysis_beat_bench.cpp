// The beat tracker as the analyzer node drives it: every call gets the
// node's 32768-frame stereo window moved on by 705 frames (16 ms at 44.1 kHz)
// of drum-like audio, copy included. Time per call / 16 ms is the share of
// one core the analyzer takes.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/beat/beat_tracking_analyzer.hpp"

namespace {

using zarbo::SampleBlock;
using zarbo::analysis::beat::BeatTrackingAnalyzer;

constexpr std::size_t hop_frames = 705;

std::vector<float> drums(std::size_t frames) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<float> s(frames * 2);
  for (std::size_t t = 0; t < frames; ++t) {
    const double since = std::fmod(static_cast<double>(t), 20672.0);  // 128 BPM
    const double hit = since < 2205
                           ? 0.8 * std::exp(-since / 441.0) *
                                 std::sin(2 * M_PI * 110.0 * since / 44100.0)
                           : 0.0;
    s[2 * t] = static_cast<float>(hit) + noise(rng);
    s[2 * t + 1] = static_cast<float>(0.7 * hit) + noise(rng);
  }
  return s;
}

void BM_AnalysisBeatPerHop(benchmark::State& state) {
  const std::size_t w = BeatTrackingAnalyzer::window_frames;
  const std::size_t calls = 4096;  // a minute of audio, replayed
  const std::vector<float> stream = drums(w + calls * hop_frames);
  auto a = BeatTrackingAnalyzer::create();
  std::uint64_t position = 0;
  std::size_t call = 0;
  for (auto _ : state) {
    const std::size_t start = (call++ % calls) * hop_frames;
    position += hop_frames;
    SampleBlock window(
        std::vector<float>(
            stream.begin() + static_cast<std::ptrdiff_t>(2 * start),
            stream.begin() + static_cast<std::ptrdiff_t>(2 * (start + w))),
        2);
    window.stream_end = position;
    auto r = a->analyze_samples(std::move(window));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AnalysisBeatPerHop)->Unit(benchmark::kMicrosecond);

}  // namespace
