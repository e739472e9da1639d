#include "service/forwarders.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace zarbo::service
