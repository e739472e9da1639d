#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "analysis/mel_band_analyzer.hpp"
#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "support/pulse_server.hpp"

namespace zarbo::audio::graph {
namespace {

using namespace std::chrono_literals;
using test::stereo_tone;

/// Collects the volume of every spectral result while it lives.
class VolumeLog {
 public:
  explicit VolumeLog(AnalysisReceiver rx)
      : reader_([this, rx = std::move(rx)](std::stop_token st) mutable {
          while (!st.stop_requested()) {
            while (auto r = rx.try_recv()) {
              std::lock_guard lk(mu_);
              if (*r && ***r)
                volumes_.push_back((***r)->spectral().volume());
              else
                ++missed_;
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}

  /// The volumes logged since the last call.
  std::vector<float> take() {
    std::lock_guard lk(mu_);
    return std::exchange(volumes_, {});
  }
  std::size_t missed() {
    std::lock_guard lk(mu_);
    return missed_;
  }

 private:
  std::mutex mu_;
  std::vector<float> volumes_;
  std::size_t missed_ = 0;
  std::jthread reader_;
};

TEST(AudioGraphOnDevice, ToneInFeedIsAnalysedAndPlayedBackIntoPlay) {
  std::string why;
  auto* pulse = test::PulseServer::instance(&why);
  if (!pulse) GTEST_SKIP() << why;

  auto input = AudioInputNode::create();
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_EQ((*input)->input_stream_params(), (AudioStreamInfo{44100, 2}));
  auto spectral = AudioAnalyzerNode::create(
      *input, std::make_unique<analysis::SpectralAnalyzer>());
  auto output = AudioOutputNode::create(*input);
  ASSERT_TRUE(output) << output.error().message;
  VolumeLog log(spectral->subscribe());
  testing::internal::CaptureStdout();
  (*input)->start();
  spectral->start();
  (*output)->start();

  // The first results come once the device is open, which takes longer in
  // an instrumented build; then one every 16 ms plus the analysis.
  std::vector<float> quiet;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       quiet.size() < 5 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    auto more = log.take();
    quiet.insert(quiet.end(), more.begin(), more.end());
  }
  auto recording =
      std::async(std::launch::async, [&] { return pulse->record(2.5); });
  std::this_thread::sleep_for(700ms);  // parec takes a while to connect
  pulse->play(stereo_tone(440, 1.0, 0.5f));
  auto loud = log.take();
  auto played = recording.get();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("the ring buffer size is: 880\n"), std::string::npos);
  EXPECT_EQ(log.missed(), 0u);
  ASSERT_GE(quiet.size(), 5u);
  EXPECT_LT(*std::max_element(quiet.begin(), quiet.end()), 1e-3f);
  ASSERT_GE(loud.size(), 20u);
  EXPECT_NEAR(*std::max_element(loud.begin(), loud.end()), 0.5f, 0.02f);

  // The output plays the input as it came: the same tone, a little later.
  float peak = 0;
  std::size_t loud_frames = 0;
  for (std::size_t i = 0; i < played.size(); i += 2) {
    peak = std::max(peak, std::abs(played[i]));
    if (std::abs(played[i]) > 0.25f) ++loud_frames;
  }
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  EXPECT_GT(loud_frames, 44100u / 4);  // most of a second of a 0.5 sine
}

}  // namespace
}  // namespace zarbo::audio::graph
