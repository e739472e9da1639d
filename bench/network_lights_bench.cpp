// Network lights: what one frame costs (effect, packets, send), and 16
// targets of 600 pixels at 60 frames a second from one producer, as a
// session drives them, with their CPU, lateness and allocations.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "hardware/frame_packets.hpp"
#include "hardware/light_hosts.hpp"
#include "hardware/lights_link.hpp"
#include "hardware/udp_sender.hpp"
#include "service/light_effect.hpp"

namespace {

using namespace zarbo::hardware;
using zarbo::service::EffectKind;
using zarbo::service::LightEffect;
using zarbo::service::LightEffectSettings;
using Clock = std::chrono::steady_clock;

constexpr std::size_t strip_pixels = 600;

::proto::audio::analysis::SpectralAudioAnalysisResult result_for(int frame) {
  ::proto::audio::analysis::SpectralAudioAnalysisResult r;
  // The volume cycles over seven frames from 0.3 up to about 0.557 (frame % 7 = 6), and the 24
  // band values rotate by one step per frame, so consecutive frames give the effects different
  // input.
  r.set_volume(0.3f + 0.3f * static_cast<float>(frame % 7) / 7.0f);
  for (int i = 0; i < 24; ++i)
    r.add_values(static_cast<float>((i * 5 + frame) % 24) / 24.0f);
  return r;
}

// A UDP socket on loopback that takes what it is sent.
struct Sink {
  // Stays -1 if socket creation fails; the destructor closes it regardless.
  int fd = -1;
  std::uint16_t port = 0;
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // This asks for an 8 MiB receive buffer so bursts from many frames can queue without the
    // kernel dropping datagrams before they are read.
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd); }
  void drain() const {
    std::uint8_t buf[2048];
    // MSG_DONTWAIT makes this read until the queue is empty and then return at once instead of
    // blocking.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
};

// One frame as a session makes it: the effect draws 600 pixels, the frame
// becomes datagrams and leaves in one system call to a loopback socket.
void BM_NetworkLightsFrame(benchmark::State& state) {
  // Argument 0 runs DDP and argument 1 runs E1.31, as named by ArgNames below.
  const bool e131 = state.range(0) == 1;
  Sink sink;
  LightTarget target;
  target.protocol = e131 ? LightTarget::Protocol::E131
                         : LightTarget::Protocol::DDP;
  target.universe = 1;
  FramePackets packets(target, strip_pixels, {});
  auto sender = UdpSender::unicast(0x7F000001, sink.port);
  LightEffect effect(LightEffectSettings{EffectKind::SPECTRUM}, strip_pixels);
  std::vector<Color> frame(strip_pixels);
  const auto result = result_for(3);
  // The count starts after all setup, so only allocations made by drawing, packing and sending are
  // divided by the iteration count.
  const auto before = zarbo::bench::allocations();
  std::size_t n = 0;
  for (auto _ : state) {
    effect.draw(result, {}, frame);
    auto sent = sender->send(packets.write(frame));
    benchmark::DoNotOptimize(sent);
    // Nothing else reads the sink here, so it is emptied every 64 frames to keep its receive
    // buffer from filling during a long run.
    if (++n % 64 == 0) sink.drain();
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(zarbo::bench::allocations() - before) /
      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NetworkLightsFrame)->Arg(0)->Arg(1)->ArgNames({"e131"});

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  // On failure this returns 0, so the caller's difference for the receiver is also 0 and nothing
  // is subtracted.
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Microseconds from user and system time are summed before scaling, so each field is counted
  // exactly once.
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// 16 targets (8 DDP, 8 E1.31 of 4 universes) of 600 pixels, 60 frames a
// second for 10 s from one producer thread standing in for the results'
// arrival: effects there, sending on each target's thread. The first pixel
// carries the frame's number, so a receiver thread tells when each frame
// arrived. CPU is the process's less the receiver's.
void BM_NetworkLights16x600At60(benchmark::State& state) {
  constexpr int targets = 16, fps = 60, seconds = 10;
  constexpr int frames = fps * seconds;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (int i = 0; i < targets; ++i) sinks.push_back(std::make_unique<Sink>());

  using Ns = std::int64_t;
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Clock::now().time_since_epoch())
        .count();
  };
  // Both tables are indexed by frame number 1..frames, hence the extra slot; 0 in arrived means
  // the frame was never seen.
  std::vector<std::vector<Ns>> published(targets, std::vector<Ns>(frames + 1));
  std::vector<std::vector<Ns>> arrived(targets, std::vector<Ns>(frames + 1));
  std::atomic<bool> receiving{true};
  std::thread receiver([&] {
    std::vector<pollfd> fds;
    for (auto& s : sinks) fds.push_back({s->fd, POLLIN, 0});
    std::uint8_t buf[2048];
    while (receiving.load()) {
      // The 50 ms timeout makes the loop wake and recheck receiving even when no datagrams come,
      // so it can exit after the flag is cleared.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (int t = 0; t < targets; ++t) {
        ssize_t n;
        while ((n = ::recv(fds[t].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          // Even targets are DDP, matching the protocol choice made for each target in the setup
          // loop below.
          const bool ddp = t % 2 == 0;
          // The packet that holds pixel 0: DDP offset 0, or the first
          // universe's E1.31 packet.
          const std::uint8_t* px = nullptr;
          // Bytes 4 to 7 are the DDP data offset, which must be zero for the packet holding pixel
          // 0, and pixel data follows the 10-byte header.
          if (ddp && n > 13 && buf[4] == 0 && buf[5] == 0 && buf[6] == 0 &&
              buf[7] == 0)
            px = buf + 10;
          // Bytes 113 and 114 hold the E1.31 universe, which must be 1 here, and channel data
          // starts at 126, just after the start code.
          if (!ddp && n > 128 && buf[113] == 0 && buf[114] == 1) px = buf + 126;
          if (!px) continue;
          // The first pixel's three bytes form a 24-bit frame number, high byte first, mirroring
          // how the producer writes it.
          const int idx = px[0] << 16 | px[1] << 8 | px[2];
          // Only the first arrival is recorded, so a repeated send of a frame does not move its
          // time later; numbers outside 1..frames are ignored.
          if (idx >= 1 && idx <= frames && arrived[t][idx] == 0)
            arrived[t][idx] = now_ns();
        }
      }
    }
  });

  auto hosts = LightHosts::parse({"127.0.0.0/8"});
  std::vector<std::shared_ptr<LightsLink>> links;
  std::vector<std::unique_ptr<LightEffect>> effects;
  // Targets cycle through the four effect kinds by t % 4, and every third target has the boolean
  // setting turned on.
  const EffectKind kinds[] = {EffectKind::SPECTRUM, EffectKind::METER,
                              EffectKind::SCROLL, EffectKind::PULSE};
  for (int t = 0; t < targets; ++t) {
    NetworkLightsSetup setup;
    setup.url = "bench";
    setup.target.protocol = t % 2 == 0 ? LightTarget::Protocol::DDP
                                       : LightTarget::Protocol::E131;
    setup.target.host = "127.0.0.1";
    setup.target.port = sinks[t]->port;
    setup.target.universe = 1;
    setup.hosts = *hosts;
    setup.pixels = strip_pixels;
    links.push_back(*LightsLink::start_network(setup, {}, {}, std::nullopt));
    effects.push_back(std::make_unique<LightEffect>(
        LightEffectSettings{kinds[t % 4], 1.0f, t % 3 == 0, {}},
        strip_pixels));
  }
  std::vector<::proto::audio::analysis::SpectralAudioAnalysisResult> results;
  for (int i = 0; i < 16; ++i) results.push_back(result_for(i));

  double cpu = 0, wall = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const double rx0 = thread_cpu_seconds(receiver.native_handle());
    auto alloc0 = zarbo::bench::allocations();
    const auto start = Clock::now();
    auto tick = start;
    for (int f = 1; f <= frames; ++f) {
      // Allocations are counted from the second second on: starting a
      // target (its socket, its first status) is not per frame.
      if (f == fps + 1) alloc0 = zarbo::bench::allocations();
      // This is an absolute deadline of 16,666,666 ns per frame, so oversleeping one frame
      // shortens the next wait instead of making the schedule drift.
      tick += std::chrono::nanoseconds(1'000'000'000 / fps);
      std::this_thread::sleep_until(tick);
      for (int t = 0; t < targets; ++t) {
        auto& frame = links[t]->frames()->back();
        effects[t]->draw(results[f % results.size()],
                         {120.0f, 1.0f, static_cast<float>(f % 30) / 30.0f},
                         frame.pixels);
        // The frame number is stamped after draw, because the effect would otherwise overwrite
        // pixel 0.
        frame.pixels[0] = {static_cast<std::uint8_t>(f >> 16),
                           static_cast<std::uint8_t>(f >> 8),
                           static_cast<std::uint8_t>(f)};
        frame.made = Clock::now();
        // The publish time is recorded before publish, so the target's thread cannot send the
        // frame before its start time exists.
        published[t][f] = now_ns();
        links[t]->frames()->publish();
      }
    }
    // This 100 ms pause lets the last frames' datagrams arrive before wall time, allocations and
    // CPU are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    allocs = zarbo::bench::allocations() - alloc0;
    // The receiver thread's CPU is subtracted so the result covers only the producer and the
    // targets' threads.
    cpu = (process_cpu_seconds() - cpu0) -
          (thread_cpu_seconds(receiver.native_handle()) - rx0);
  }
  // The links are stopped before the receiver, so datagrams still in flight can be recorded.
  stop_all(links);
  receiving.store(false);
  receiver.join();

  std::vector<double> late_ms;
  std::size_t lost = 0;
  for (int t = 0; t < targets; ++t)
    for (int f = 1; f <= frames; ++f) {
      if (arrived[t][f] == 0) {
        ++lost;
        continue;
      }
      // Lateness is arrival minus publish, converted from nanoseconds to milliseconds.
      late_ms.push_back((arrived[t][f] - published[t][f]) * 1e-6);
    }
  std::sort(late_ms.begin(), late_ms.end());
  // For 16 × 600 = 9600 arrivals, p = 0.99 gives index 9504; the min keeps p near 1 within bounds,
  // and -1 reports that no frame arrived.
  auto pct = [&](double p) {
    return late_ms.empty()
               ? -1.0
               : late_ms[std::min(late_ms.size() - 1,
                                  static_cast<std::size_t>(p * late_ms.size()))];
  };
  state.counters["cpu_pct_of_core"] = cpu / wall * 100.0;
  state.counters["frames_lost"] = static_cast<double>(lost);
  state.counters["late_p50_ms"] = pct(0.50);
  state.counters["late_p99_ms"] = pct(0.99);
  state.counters["late_max_ms"] = late_ms.empty() ? -1 : late_ms.back();
  // The first second is excluded, so 16 × (600 − 60) = 8640 frames divide the count.
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / (targets * (frames - fps));
}
// One iteration is a full ten-second run, timed by wall clock because the producer mostly sleeps.
BENCHMARK(BM_NetworkLights16x600At60)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
