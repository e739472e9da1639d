// The audio graph: how soon a block that enters the input callback shows in
// a subscriber's analysis result, and what an input with a spectral and a
// tempo analyzer costs in CPU while nobody watches.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "analysis/bpm/bpm_detection.hpp"
#include "analysis/mel_band_analyzer.hpp"
#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/fake_audio.hpp"
#include "support/pulse_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zarbo;
using namespace zarbo::audio::graph;

/// Volumes as a runtime task receives them, with the time of receipt.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  // Each entry holds the receipt time and the spectral volume of one result. receive appends
  // entries and wait_for consumes them in order.
  std::deque<std::pair<Clock::time_point, float>> items;

  template <class Pred>
  Clock::time_point wait_for(Pred pred) {
    std::unique_lock lk(mu);
    for (;;) {
      // The predicate form of wait rechecks the queue after spurious wakeups.
      cv.wait(lk, [&] { return !items.empty(); });
      auto [t, v] = items.front();
      items.pop_front();
      if (pred(v)) return t;
    }
  }
};

boost::asio::awaitable<void> receive(AnalysisReceiver rx,
                                     std::shared_ptr<Arrivals> out) {
  for (;;) {
    auto r = co_await rx.recv();
    // A closed channel ends the coroutine. Any other receive error is skipped and receiving goes
    // on.
    if (!r) {
      if (r.error().closed()) co_return;
      continue;
    }
    // Results whose inner value tests false carry nothing to read, so they are skipped.
    if (!**r) continue;
    // The time is taken before locking, so waiting on the mutex does not add to the measured
    // latency.
    auto now = Clock::now();
    std::lock_guard lk(out->mu);
    out->items.emplace_back(now, (**r)->spectral().volume());
    out->cv.notify_all();
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // This takes the nearest rank below: index p × (n − 1), truncated. For 300 samples, p = 0.99
  // gives index 296 and p = 1.0 gives the maximum.
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

void BM_AudioBlockToSubscriberLatency(benchmark::State& state) {
  // The fake device lets the benchmark push blocks itself, so t0 can be taken right before a block
  // is delivered.
  auto device =
      std::make_shared<test::FakeAudioInput>(AudioStreamInfo{44100, 2});
  auto input = AudioInputNode::create(device).value();
  auto spectral = AudioAnalyzerNode::create(
      input, std::make_unique<analysis::SpectralAnalyzer>());
  auto arrivals = std::make_shared<Arrivals>();
  runtime::spawn(runtime::executor(), receive(spectral->subscribe(), arrivals),
                 "bench receiver");
  input->start();
  spectral->start();
  const std::vector<float> silence(2048 * 2, 0.0f);
  const std::vector<float> beat(220 * 2, 0.9f);
  std::vector<double> ms;
  std::mt19937 rng(7);
  // Blocks arrive at any point of the analyzer's 16 ms cycle.
  std::uniform_int_distribution<int> phase_us(0, 17000);
  for (auto _ : state) {
    // A silent block comes first, followed by a wait for a result with volume exactly 0. Only then
    // can a later result above 0.5 come from the beat block alone.
    device->deliver(silence);
    arrivals->wait_for([](float v) { return v == 0.0f; });
    // A random delay of 0 to 17 ms, slightly more than one 16 ms cycle, spreads the beat over
    // every phase of the analyzer's cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
    auto t0 = Clock::now();
    device->deliver(beat);
    auto t1 = arrivals->wait_for([](float v) { return v > 0.5f; });
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // With manual time, the reported time per iteration is this latency alone, not the silence
    // phase or the sleep.
    state.SetIterationTime(ms.back() / 1000.0);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_AudioBlockToSubscriberLatency)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double cpu_seconds(const rusage& r) {
  // This is the sum of user and system CPU time in seconds.
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 of /proc/<pid>/stat are utime and stime in clock ticks. Dividing by
  // _SC_CLK_TCK turns ticks into seconds.
  for (int i = 1; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// range(0): also play the input back through an output node.
void BM_AudioInputSpectralTempoCpu(benchmark::State& state) {
  auto* pulse = test::PulseServer::instance();
  if (!pulse) {
    state.SkipWithError("no private sound server");
    return;
  }
  auto input = AudioInputNode::create();
  if (!input) {
    state.SkipWithError(input.error().message.c_str());
    return;
  }
  auto info = (*input)->input_stream_params();
  analysis::SpectralAnalyzerOptions so;
  // Both analyzers get the device's actual rate and channel count, so their windows match the
  // stream the input delivers.
  so.sample_rate = info.sample_rate;
  so.channels = info.channels;
  analysis::bpm::BpmDetectionAnalyzerConfig bc;
  bc.sample_rate = info.sample_rate;
  bc.channels = info.channels;
  auto tempo = analysis::bpm::BpmDetectionAnalyzer::create(bc).value();
  auto spectral_node = AudioAnalyzerNode::create(
      *input, std::make_unique<analysis::SpectralAnalyzer>(so));
  auto tempo_node = AudioAnalyzerNode::create(
      *input,
      std::make_unique<analysis::bpm::BpmDetectionAnalyzer>(std::move(tempo)));
  std::shared_ptr<AudioOutputNode> output;
  // A non-zero range(0) adds an output node fed from the same input. The two Arg runs compare CPU
  // with and without playback.
  if (state.range(0)) output = AudioOutputNode::create(*input).value();

  // Their lines ("failed to send analysis result", "guessed ... BPM") go
  // where a server's would go unread.
  int saved_out = dup(1), saved_err = dup(2);
  int null = open("/dev/null", O_WRONLY);
  // stdout and stderr were saved with dup before this redirect, so they can be restored once the
  // nodes are gone.
  dup2(null, 1);
  dup2(null, 2);
  (*input)->start();
  spectral_node->start();
  tempo_node->start();
  if (output) output->start();
  std::this_thread::sleep_for(2s);  // planning and the first windows

  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    // The sound server is a separate process, so its CPU is read from /proc;
    // getrusage(RUSAGE_SELF) covers only this process.
    double daemon_before = process_cpu_seconds(pulse->pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &after);
    // This is the percent of one core: 0.5 s of CPU in a 10 s window is 5%.
    state.counters["cpu_pct_of_core"] =
        100.0 * (cpu_seconds(after) - cpu_seconds(before)) / wall;
    state.counters["sound_server_cpu_pct"] =
        100.0 * (process_cpu_seconds(pulse->pid()) - daemon_before) / wall;
  }
  // The analyzer nodes are released first, then the output, then the input.
  tempo_node.reset();
  spectral_node.reset();
  output.reset();
  input->reset();
  // The pause comes before stdout and stderr are restored, so anything the released nodes still
  // print goes to /dev/null.
  std::this_thread::sleep_for(100ms);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(null);
  close(saved_out);
  close(saved_err);
}
BENCHMARK(BM_AudioInputSpectralTempoCpu)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

/// Resident memory of an input with a spectral analyzer over 30 s: the
/// input broadcast must not pin blocks its receivers have taken.
void BM_AudioInputResidentGrowth(benchmark::State& state) {
  if (!test::PulseServer::instance()) {
    state.SkipWithError("no private sound server");
    return;
  }
  auto input = AudioInputNode::create();
  if (!input) {
    state.SkipWithError(input.error().message.c_str());
    return;
  }
  auto spectral = AudioAnalyzerNode::create(
      *input, std::make_unique<analysis::SpectralAnalyzer>());
  auto rx = spectral->subscribe();  // results are dropped for it, unread
  (*input)->start();
  spectral->start();
  std::this_thread::sleep_for(2s);
  for (auto _ : state) {
    long before = resident_kb();
    std::this_thread::sleep_for(30s);
    state.counters["rss_growth_kB"] =
        static_cast<double>(resident_kb() - before);
    // This is a second reading taken after the growth was computed, so it can be a little larger
    // than before plus growth.
    state.counters["rss_kB"] = static_cast<double>(resident_kb());
  }
}
BENCHMARK(BM_AudioInputResidentGrowth)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
