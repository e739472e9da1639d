// The spectral analyzer: one call on a 2048 x 2 window, as the analyzer node
// makes every 16 ms, with and without building the result message.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "alloc_count.hpp"
#include "analysis/mel_band_analyzer.hpp"

namespace {

using zarbo::SampleBlock;
using zarbo::analysis::SpectralAnalyzer;

std::vector<SampleBlock> noise_blocks() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<SampleBlock> blocks;
  for (int i = 0; i < 16; ++i) {
    SampleBlock b(SpectralAnalyzer::window_frames, 2);
    for (float& v : b.samples) v = d(rng);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

void BM_AnalysisSpectralCall(benchmark::State& state) {
  SpectralAnalyzer a;
  const auto blocks = noise_blocks();
  std::size_t i = 0;
  (void)a.analyze(blocks[0].samples, blocks[0].frames,
                  2);  // the first call may allocate
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    const SampleBlock& b = blocks[i++ % blocks.size()];
    auto levels = a.analyze(b.samples, b.frames, b.channels);
    benchmark::DoNotOptimize(levels);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(zarbo::bench::allocations() - before) /
      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AnalysisSpectralCall);

// What the node pays: the owned block it hands over and the message.
void BM_AnalysisSpectralAnalyzeSamples(benchmark::State& state) {
  SpectralAnalyzer a;
  const auto blocks = noise_blocks();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = a.analyze_samples(blocks[i++ % blocks.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AnalysisSpectralAnalyzeSamples);

}  // namespace
