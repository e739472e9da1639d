// The tempo analyzer on a full ten-second window (441000 x 2): sliding on by
// 705 new frames per call as a live stream does, and on unrelated windows,
// which are filtered in full.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/bpm/bpm_detection.hpp"
#include "analysis/filters/fir.hpp"

namespace {

using zarbo::SampleBlock;
using zarbo::analysis::bpm::BpmDetectionAnalyzer;

// Ten seconds at 44.1 kHz. Every detect call in this file passes a window of exactly this many
// frames.
constexpr std::size_t tempo_window_frames = 441000;
constexpr std::size_t hop_frames = 705;  // 16 ms at 44.1 kHz

// Drum-like bursts at 120 BPM over low noise, stereo, `frames` long.
std::vector<float> drums(std::size_t frames) {
  // The fixed seed and the fixed order of noise draws give the same stream on every run, so
  // results compare across runs.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<float> s(frames * 2);
  for (std::size_t t = 0; t < frames; ++t) {
    // 22050 frames is half a second at 44.1 kHz, so one burst every 0.5 s gives 120 BPM.
    const double since = std::fmod(static_cast<double>(t), 22050.0);
    // Each burst lasts 2205 frames (50 ms). It is a 110 Hz sine at 0.8 under an exponential decay
    // with a 441-frame (10 ms) time constant, and it is silent until the next beat.
    const double hit = since < 2205
                           ? 0.8 * std::exp(-since / 441.0) *
                                 std::sin(2 * M_PI * 110.0 * since / 44100.0)
                           : 0.0;
    // The right channel carries 0.7 of the burst. Each channel gets its own noise draw.
    s[2 * t] = static_cast<float>(hit) + noise(rng);
    s[2 * t + 1] = static_cast<float>(0.7 * hit) + noise(rng);
  }
  return s;
}

// The report callback discards its text, so the timed calls write nothing. The analyzer is moved
// out of what create returns, so the benchmarks hold it by value.
BpmDetectionAnalyzer analyzer() {
  auto a = BpmDetectionAnalyzer::create();
  a->set_report([](std::string_view) {});
  return std::move(*a);
}

void BM_AnalysisTempoSliding(benchmark::State& state) {
  const std::size_t calls = 512;
  const std::vector<float> stream =
      drums(tempo_window_frames + calls * hop_frames);
  auto a = analyzer();
  SampleBlock window(tempo_window_frames, 2);
  std::size_t call = 0;
  auto fill = [&] {
    // The start frame cycles through 0, 705, …, 511 × 705 and then wraps to 0. The stream is
    // 441000 + 512 × 705 frames, so every window stays inside it.
    const std::size_t start = (call++ % calls) * hop_frames;
    std::memcpy(window.samples.data(), stream.data() + 2 * start,
                tempo_window_frames * 2 * sizeof(float));
  };
  // One untimed call first, so the first timed call gets a window that is a 705-frame slide of one
  // the analyzer has already seen.
  fill();
  (void)a.detect(window.samples, tempo_window_frames, 2);
  std::size_t reused = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the node's copy of its window is not the analyzer's
                          // work
    fill();
    state.ResumeTiming();
    auto bpm = a.detect(window.samples, tempo_window_frames, 2);
    benchmark::DoNotOptimize(bpm);
    // This sums the calls where last_shift holds a value. The "reused" counter then reports that
    // count as a fraction of all iterations.
    reused += a.last_shift().has_value();
  }
  state.counters["reused"] = benchmark::Counter(
      static_cast<double>(reused) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AnalysisTempoSliding)->Unit(benchmark::kMicrosecond);

void BM_AnalysisTempoUnrelatedWindows(benchmark::State& state) {
  // The stream must reach the later start, 5 × 22050 + 7 = 110257 frames, plus one full window.
  const std::vector<float> stream = drums(tempo_window_frames + 5 * 22050 + 7);
  auto a = analyzer();
  std::vector<SampleBlock> windows;
  for (std::size_t start : {0u, 5u * 22050 + 7}) {  // not a shift of each other
    SampleBlock w(tempo_window_frames, 2);
    std::memcpy(w.samples.data(), stream.data() + 2 * start,
                tempo_window_frames * 2 * sizeof(float));
    windows.push_back(std::move(w));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // The two windows alternate, so no call sees a slide of the window before it.
    const SampleBlock& w = windows[i++ % 2];
    auto bpm = a.detect(w.samples, tempo_window_frames, 2);
    benchmark::DoNotOptimize(bpm);
  }
}
BENCHMARK(BM_AnalysisTempoUnrelatedWindows)->Unit(benchmark::kMillisecond);

// The ordered direct convolution alone, 441000 x 599 taps.
void BM_AnalysisConvolve(benchmark::State& state) {
  // The cutoffs are passed as fractions of the 44.1 kHz rate, for example 100 Hz becomes 100/44100
  // ≈ 0.00227.
  const auto kernel = zarbo::analysis::filters::bandpass_filter(
      100.0 / 44100, 150.0 / 44100, 0.01);
  const std::vector<float> s = drums(tempo_window_frames);
  std::vector<double> mono(tempo_window_frames);
  for (std::size_t t = 0; t < tempo_window_frames; ++t)
    mono[t] = std::max(std::fabs(s[2 * t]), std::fabs(s[2 * t + 1]));
  for (auto _ : state) {
    auto out = zarbo::analysis::filters::convolve(kernel, mono);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AnalysisConvolve)->Unit(benchmark::kMillisecond);

}  // namespace
