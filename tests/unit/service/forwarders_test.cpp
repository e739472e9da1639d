#include "service/forwarders.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/wall_clock.hpp"
#include "runtime/broadcast.hpp"

namespace zarbo::service {
namespace {

namespace asio = boost::asio;
using audio::graph::AnalysisItem;

AnalysisItem spectral_result() {
  analysis::AnalysisResult r;
  auto* s = r.mutable_spectral();
  for (int i = 0; i < 24; ++i) s->add_values(0.5f);
  s->set_volume(0.5f);
  return std::make_shared<
      const Result<analysis::AnalysisResult, analysis::AudioAnalysisError>>(r);
}

std::size_t count_lines(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

// Three results wait in the broadcast and then it closes; what the
// forwarder writes shows how many of them it worked on.
template <class Start>
std::string run_forwarder_over_three_results(Start start) {
  asio::io_context io;
  std::string err;
  {
    runtime::BroadcastSender<AnalysisItem> results(3);
    auto rx = results.subscribe();
    for (int i = 0; i < 3; ++i) (void)results.send(spectral_result());
    testing::internal::CaptureStderr();
    asio::co_spawn(io, start(io, std::move(rx)), asio::detached);
  }
  io.run();
  return testing::internal::GetCapturedStderr();
}

TEST(LightsForwarder, EndsWithOneLineOnceTheLightsThreadIsGone) {
  auto err = run_forwarder_over_three_results(
      [](asio::io_context&, audio::graph::AnalysisReceiver rx) {
        auto colors = std::make_shared<hardware::ColorQueue>();
        colors->close();
        return run_lights_forwarder(std::move(rx), colors,
                                    std::make_shared<std::atomic<bool>>());
      });
  EXPECT_EQ(count_lines(err, "lights forwarder ends"), 1u) << err;
  EXPECT_EQ(count_lines(err, "output receive error"), 0u) << err;
}

AnalysisItem spectral_captured_at(std::int64_t capture_us) {
  analysis::AnalysisResult r = **spectral_result();
  r.set_capture_time_us(capture_us);
  return std::make_shared<
      const Result<analysis::AnalysisResult, analysis::AudioAnalysisError>>(r);
}

// With a 200 ms delay and strips 50 ms slow, a colour goes to the lights
// 150 ms after its capture: at once when that has passed, never later than
// the delay after it arrives.
TEST(LightsForwarder, OffersEachColourAtItsPlayoutTimeLessTheStripsLatency) {
  using namespace std::chrono_literals;
  asio::io_context io;
  auto colors = std::make_shared<hardware::ColorQueue>();
  while (colors->try_pop()) {
  }
  auto delay = std::make_shared<std::atomic<std::int32_t>>(200);
  runtime::BroadcastSender<AnalysisItem> results(3);
  auto rx = results.subscribe();
  const auto now = wall_clock_us();
  (void)results.send(spectral_captured_at(now - 500'000));  // overdue
  (void)results.send(spectral_captured_at(now));            // due in 150 ms
  (void)results.send(spectral_captured_at(now + 60'000'000));  // a clock step
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io,
                 run_lights_forwarder(std::move(rx), colors, stop, 1.0f, delay, 50ms),
                 asio::detached);
  auto queued = [&] {
    std::size_t n = 0;
    while (colors->try_pop()) ++n;
    return n;
  };
  io.run_for(60ms);
  EXPECT_EQ(queued(), 1u);
  io.run_for(200ms);  // 260 ms in: past 150 ms, and past the 200 ms cap
  EXPECT_EQ(queued(), 2u);
  stop->store(true);
  colors->close();
  io.run_for(10ms);
}

}  // namespace
}  // namespace zarbo::service
