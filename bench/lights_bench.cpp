// The lights path: the colour for each spectral result, and what a lights
// thread costs while no colour arrives.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "alloc_count.hpp"
#include "hardware/lights.hpp"
#include "service/light_colors.hpp"
#include "support/pty_board.hpp"

namespace {

using namespace zarbo::hardware;
using std::chrono::milliseconds;

// Per result, as the forwarder does it: compute the colour and offer it.
// The pop stands in for the lights thread so the queue never stays full.
void BM_LightsColorPerResult(benchmark::State& state) {
  ::proto::audio::analysis::SpectralAudioAnalysisResult result;
  result.set_num_bands(24);
  result.set_volume(0.6f);
  for (int i = 0; i < 24; ++i) result.add_values(0.04f * i);
  ColorQueue queue;
  while (queue.try_pop()) {
  }

  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    Color c = zarbo::service::color_from_spectral(result);
    benchmark::DoNotOptimize(queue.try_push(c));
    benchmark::DoNotOptimize(queue.try_pop());
  }
  state.counters["allocs_per_result"] = benchmark::Counter(
      static_cast<double>(zarbo::bench::allocations() - before) /
      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LightsColorPerResult);

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// A configured lights thread with an empty queue, watched for two seconds.
void BM_LightsIdleThreadCpu(benchmark::State& state) {
  zarbo::test::PtyBoard board;
  auto queue = std::make_shared<ColorQueue>();
  ::proto::grpc::Lights lights;
  lights.set_serial_port(board.path());
  auto* strip = lights.add_strips();
  strip->set_num_lights(60);
  strip->set_pin(13);
  std::thread thread(
      run_lights, lights, queue,
      LEDSerialControllerTiming{milliseconds(200), milliseconds(10)});
  if (!board.wait_for_colors(ColorQueue::capacity, milliseconds(5000))) {
    state.SkipWithError("the lights thread never sent its first colours");
  }
  // Let the last acknowledgement arrive; from then on the queue is empty.
  std::this_thread::sleep_for(milliseconds(200));

  constexpr double window_s = 2.0;
  double used = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds(thread.native_handle());
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    used = thread_cpu_seconds(thread.native_handle()) - start;
  }
  state.counters["idle_cpu_us_per_s"] = used / window_s * 1e6;

  queue->close();
  thread.join();
}
BENCHMARK(BM_LightsIdleThreadCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
