/*
 * Drives the audio graph's input, analyzer and output nodes against fake devices. It checks what
 * their receivers deliver, the text they write to stdout and stderr, and their behaviour over
 * time. `WindowEcho` stands in for a real analyzer: it returns each window it is handed as
 * spectral values. It also records the calls, window shape and thread scheduling policy in a
 * `Shared` block that tests read under its mutex. The fixtures build an input node on a
 * `FakeAudioInput`, then stack an analyzer or output node on it, and start the input node first.
 * Nodes run on their own threads, so `eventually` polls conditions until a deadline.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_block.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "support/fake_audio.hpp"
#include "support/realtime.hpp"

namespace zarbo::audio::graph {
namespace {

using namespace std::chrono_literals;
using test::FakeAudioInput;
using test::FakeAudioOutput;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  // Each search restarts one character past the last hit, so every occurrence is counted.
  for (auto p = text.find(line); p != std::string::npos;
       p = text.find(line, p + 1))
    ++n;
  return n;
}

/// Reports each window it is handed as a spectral result whose values are
/// the window's samples; fails while `failure` is set.
class WindowEcho final : public analysis::Analyzer {
 public:
  // Written by the analysis thread and read by the test, always under `mu`.
  struct Shared {
    std::mutex mu;
    std::size_t calls = 0;
    std::optional<std::string> failure;
    std::size_t rows = 0, columns = 0;
    std::chrono::milliseconds work{0};  // how long each analysis takes
    std::vector<int> policies;          // the thread's policy at each call
  };

  WindowEcho(std::size_t frames, std::shared_ptr<Shared> s)
      : frames_(frames), shared_(std::move(s)) {}

  Result<AnalysisResult, AudioAnalysisError> analyze_samples(
      SampleBlock samples) override {
    std::lock_guard lk(shared_->mu);
    ++shared_->calls;
    // Masking off `SCHED_RESET_ON_FORK` lets the stored policy compare equal to plain `SCHED_RR`
    // or `SCHED_OTHER`.
    shared_->policies.push_back(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    // The sleep happens with `mu` held, so test code reading `Shared` waits for it too.
    if (shared_->work.count()) std::this_thread::sleep_for(shared_->work);
    shared_->rows = samples.frames;
    shared_->columns = samples.channels;
    // The call is still counted, and its shape recorded, before the failure is returned.
    if (shared_->failure) return fail(AudioAnalysisError{*shared_->failure});
    AnalysisResult r;
    r.set_window_size(static_cast<std::uint32_t>(frames_));
    auto* spectral = r.mutable_spectral();
    // Values are the window's interleaved samples, so a 4-frame stereo window gives 8 values.
    for (float v : samples.samples) spectral->add_values(v);
    return r;
  }
  std::size_t window_size() const override { return frames_; }
  AudioAnalyzerDescriptor descriptor() const override {
    AudioAnalyzerDescriptor d;
    d.set_name("WindowEcho");
    return d;
  }

 private:
  std::size_t frames_;
  std::shared_ptr<Shared> shared_;
};

std::vector<float> values(const AnalysisItem& item) {
  // Assumes the item holds a successful analysis result.
  const auto& v = (*item)->spectral().values();
  return {v.begin(), v.end()};
}

/// Takes every item ready now; the last one's values, if any.
std::optional<std::vector<float>> latest(AnalysisReceiver& rx) {
  std::optional<std::vector<float>> last;
  while (auto r = rx.try_recv())
    if (*r && ***r && (***r)->has_spectral()) last = values(**r);
  return last;
}

struct InputFixture {
  std::shared_ptr<FakeAudioInput> device;
  std::shared_ptr<AudioInputNode> node;

  explicit InputFixture(AudioStreamInfo info = {44100, 2})
      : device(std::make_shared<FakeAudioInput>(info)) {
    node = AudioInputNode::create(device).value();
  }
};

TEST(AudioInputNode, ReportsUntakenBlocksUntilADownstreamNodeConnects) {
  InputFixture in;
  EXPECT_EQ(in.node->descriptor().device(), "mic");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  in.node->start();
  // The second start must launch nothing more.
  in.node->start();  // a second start launches nothing more
  ASSERT_TRUE(in.device->deliver({1, 2}));
  ASSERT_TRUE(in.device->deliver({3, 4}));
  // The first two blocks were sent before any receiver existed. Only the block after `connect`
  // must arrive: 4 stereo samples, 2 frames.
  auto rx = in.node->connect();
  ASSERT_TRUE(in.device->deliver({5, 6, 7, 8}));
  std::this_thread::sleep_for(1500ms);  // the count is due after a second
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "started\n");
  // Written once; the repeat is only counted.
  EXPECT_EQ(err,
            "failed to send input samples of [INPUT,fake,FAKE,mic]: "
            "channel closed\nlast message repeated 1 times\n");
  auto item = rx.try_recv();
  ASSERT_TRUE(item && *item);
  const InputBlock& b = ***item;
  EXPECT_EQ(b.sample_rate, 44100u);
  EXPECT_EQ(b.channels, 2);
  ASSERT_TRUE(b.samples);
  EXPECT_EQ(b.samples->frames, 2u);
  EXPECT_EQ(b.samples->samples, (std::vector<float>{5, 6, 7, 8}));
}

TEST(AudioInputNode, PassesDeviceErrorsOnAndReportsAStreamThatFails) {
  InputFixture in;
  auto rx = in.node->connect();
  in.node->start();
  ASSERT_TRUE(
      in.device->deliver(fail(device::AudioError::not_available("glitch"))));
  auto item = rx.try_recv();
  ASSERT_TRUE(item && *item);
  ASSERT_FALSE((***item).samples);
  // The device's `not_available` error reaches the receiver as `unknown` with the same message.
  EXPECT_EQ((***item).samples.error(), device::AudioError::unknown("glitch"));

  InputFixture broken;
  broken.device->fail_stream("no device");
  testing::internal::CaptureStderr();
  broken.node->start();
  std::this_thread::sleep_for(100ms);
  // A stream that fails on start writes one line naming the node and the device's message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to stream input [INPUT,fake,FAKE,mic]: no device\n");
}

TEST(AudioInputNode, AReceiverThatFallsBehindLosesTheOldestBlocksOnly) {
  // The broadcast holds sample-rate blocks per receiver: 8 here.
  InputFixture in({8, 1});
  auto rx = in.node->connect();
  in.node->start();
  // With room for 8 blocks, 11 deliveries push out the 3 oldest. The receiver then reports
  // `Lagged(3)` and gets blocks 3 to 10 in order.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(in.device->deliver({float(i)}));
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag && !*lag);
  EXPECT_EQ(debug_form(lag->error()), "Lagged(3)");
  for (int want = 3; want < 11; ++want) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((***r).samples->samples.front(), want);
  }
  EXPECT_FALSE(rx.try_recv());
}

struct AnalyzerFixture : InputFixture {
  std::shared_ptr<WindowEcho::Shared> shared =
      std::make_shared<WindowEcho::Shared>();
  std::shared_ptr<AudioAnalyzerNode> node;

  // A 4-frame window over the stereo input gives 8 values per result.
  explicit AnalyzerFixture(std::size_t frames = 4) : InputFixture({44100, 2}) {
    node = AudioAnalyzerNode::create(
        InputFixture::node, std::make_unique<WindowEcho>(frames, shared));
  }
  void start() {
    InputFixture::node->start();
    node->start();
  }
};

TEST(AudioAnalyzerNode, AnalysesTheNewestWindowOnACadenceEvenWhenInputStalls) {
  AnalyzerFixture a;
  auto d = a.node->descriptor();
  EXPECT_EQ(d.name(), "WindowEcho");
  EXPECT_EQ(d.input().device(), "mic");
  auto rx = a.node->subscribe();
  a.start();

  std::optional<std::vector<float>> got;
  ASSERT_TRUE(eventually([&] { return (got = latest(rx)).has_value(); }));
  // Before any input the window holds 4 frames × 2 channels of silence.
  EXPECT_EQ(*got, std::vector<float>(8, 0.0f));  // silence before any input
  {
    std::lock_guard lk(a.shared->mu);
    EXPECT_EQ(a.shared->rows, 4u);
    EXPECT_EQ(a.shared->columns, 2u);
  }

  ASSERT_TRUE(a.device->deliver({1, -1, 2, -2}));
  ASSERT_TRUE(a.device->deliver({3, -3, 4, -4, 5, -5}));
  // Five frames have arrived and the window holds the newest four, so the oldest frame (1, -1) has
  // left.
  const std::vector<float> newest = {2, -2, 3, -3, 4, -4, 5, -5};
  ASSERT_TRUE(eventually([&] {
    auto v = latest(rx);
    return v && *v == newest;
  }));

  // No more input: the same window keeps being analysed and delivered.
  std::size_t before;
  {
    std::lock_guard lk(a.shared->mu);
    before = a.shared->calls;
  }
  std::size_t delivered = 0;
  // With no new input, each further result must still carry the same window, and at least 5 must
  // be delivered.
  ASSERT_TRUE(eventually([&] {
    while (auto r = rx.try_recv()) {
      if (*r) {
        EXPECT_EQ(values(**r), newest);
        ++delivered;
      }
    }
    return delivered >= 5;
  }));
  std::lock_guard lk(a.shared->mu);
  EXPECT_GE(a.shared->calls, before + 5);
}

TEST(AudioAnalyzerNode, ReportsWhatItCannotUseAndKeepsItsWindow) {
  AnalyzerFixture a;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  a.start();
  // A one-channel block cannot join the stereo window, so it is reported and dropped. The window
  // stays silent.
  ASSERT_TRUE(a.device->deliver(SampleBlock({7, 7, 7}, 1)));  // one channel
  ASSERT_TRUE(a.device->deliver(fail(device::AudioError::unknown("glitch"))));
  std::this_thread::sleep_for(100ms);
  auto rx = a.node->subscribe();
  std::optional<std::vector<float>> got;
  ASSERT_TRUE(eventually([&] { return (got = latest(rx)).has_value(); }));
  // Reassigning drops the first receiver; moving the second into `gone` drops it at the brace.
  // Afterwards no receiver remains.
  rx = a.node->subscribe();  // leave no receiver behind, so the line repeats
                             // (and repeats are only counted)
  { AnalysisReceiver gone = std::move(rx); }
  std::this_thread::sleep_for(60ms);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(*got, std::vector<float>(8, 0.0f));
  EXPECT_NE(err.find("failed to extend buffer: incompatible shapes"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("output receive error: Unknown(\"glitch\")\n"),
            std::string::npos)
      << out;
  // The failed send repeats on every cadence but is written exactly once.
  EXPECT_EQ(count(err,
                  "failed to send analysis result of "
                  "(None -> [ANALYZER,WindowEcho]): channel closed\n"),
            1u)
      << err;
}

TEST(AudioAnalyzerNode, DeliversAnalyzerErrorsAndDropsResultsForASlowReader) {
  AnalyzerFixture a;
  {
    std::lock_guard lk(a.shared->mu);
    a.shared->failure = "did not find sufficient matches";
  }
  auto rx = a.node->subscribe();
  a.start();
  // Never reading for a while: only the newest 3 results are kept.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(a.shared->mu);
    return a.shared->calls >= 10;
  }));
  auto first = rx.try_recv();
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(first->error().lagged());
  auto kept = 0;
  while (auto r = rx.try_recv()) {
    // Lag errors can recur because the analyzer keeps producing while this loop drains.
    if (!*r) continue;  // the analyzer ran on meanwhile
    ++kept;
    ASSERT_FALSE(***r);
    EXPECT_EQ((***r).error().message, "did not find sufficient matches");
  }
  // Every kept item must be an analysis error carrying the analyzer's message.
  EXPECT_GE(kept, 3);
}

TEST(AudioAnalyzerNode, RunsRealTimeUntilOneAnalysisHoldsTheCoreTooLong) {
  // Keeps real-time scheduling permitted for this test.
  test::RealtimeAudioAllowed allowed;
  AnalyzerFixture a;
  const bool realtime =
      realtime_audio_supported() && test::process_may_run_realtime();
  a.start();
  auto calls = [&] {
    std::lock_guard lk(a.shared->mu);
    return a.shared->calls;
  };
  ASSERT_TRUE(eventually([&] { return calls() >= 3; }));
  {
    std::lock_guard lk(a.shared->mu);
    a.shared->work = 5ms;
  }
  const std::size_t slow_from = calls() + 1;  // the call running may be fast
  ASSERT_TRUE(eventually([&] { return calls() >= slow_from + 3; }));

  std::lock_guard lk(a.shared->mu);
  const auto& p = a.shared->policies;
  // The analysis thread starts on `SCHED_RR` only when the system and process allow real time.
  EXPECT_EQ(p.front(), realtime ? SCHED_RR : SCHED_OTHER);
  // After the first slow analysis the thread is an ordinary one for good.
  for (std::size_t i = slow_from + 1; i < p.size(); ++i)
    EXPECT_EQ(p[i], SCHED_OTHER) << "call " << i;
}

struct OutputFixture : InputFixture {
  std::shared_ptr<FakeAudioOutput> device_out;
  std::shared_ptr<AudioOutputNode> node;

  OutputFixture(AudioStreamInfo in_info, float latency_ms)
      // The device's own default differs from the input's on purpose.
      : InputFixture(in_info),
        device_out(
            std::make_shared<FakeAudioOutput>(AudioStreamInfo{22050, 1})) {
    node = AudioOutputNode::create(InputFixture::node, device_out, latency_ms)
               .value();
  }
};

TEST(AudioOutputNode, DelaysByTheLatencyAndPlaysTheInputUnchanged) {
  OutputFixture o({48000, 2}, 5.0f);
  auto d = o.node->descriptor();
  EXPECT_EQ(d.device(), "speaker");
  EXPECT_EQ(d.input().device(), "mic");
  // 5 ms at 48000 Hz is 240 frames, which is 480 interleaved stereo samples. The ring holds twice
  // that: 960.
  EXPECT_EQ(o.node->latency_samples(), 480u);
  testing::internal::CaptureStdout();
  o.InputFixture::node->start();
  o.node->start();
  std::vector<float> block(480);
  std::iota(block.begin(), block.end(), 1.0f);
  ASSERT_TRUE(o.device->deliver(block));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the ring buffer size is: 960\n"), std::string::npos);

  auto head = o.device_out->pull(480);
  ASSERT_EQ(head.size(), 480u);
  // The output first plays the latency as 480 silent samples, before any input.
  for (auto& v : head) ASSERT_EQ(v, std::optional<float>(0.0f));
  std::vector<float> played;
  ASSERT_TRUE(eventually([&] {
    for (auto& v : o.device_out->pull(16))
      if (v) played.push_back(*v);
    return played.size() >= block.size();
  }));
  // Then the input block plays exactly as delivered.
  EXPECT_EQ(played, block);
  // Once the ring is empty, `pull` yields nullopt.
  EXPECT_EQ(o.device_out->pull(1),
            std::vector<std::optional<float>>{std::nullopt});
}

TEST(AudioOutputNode, ZeroLatencyRefusesEverySample) {
  OutputFixture o({44100, 2}, 0.0f);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.InputFixture::node->start();
  o.node->start();
  ASSERT_TRUE(o.device->deliver({0.5f, -0.25f}));
  std::this_thread::sleep_for(100ms);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the ring buffer size is: 0\n"), std::string::npos);
  // With a zero-size ring, each sample fails to be queued and is written with its value.
  EXPECT_NE(err.find("failed to produce: 0.5\nfailed to produce: -0.25\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(o.device_out->pull(1),
            std::vector<std::optional<float>>{std::nullopt});
}

TEST(AudioOutputNode, AFailedPlaybackIsReportedAndTheInputIsLeftAlone) {
  OutputFixture o({44100, 2}, 5.0f);
  o.device_out->fail_stream("device busy");
  testing::internal::CaptureStderr();
  o.InputFixture::node->start();
  o.node->start();
  std::this_thread::sleep_for(50ms);
  // Far more than the ring holds; nothing plays them, nothing complains.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(o.device->deliver(std::vector<float>(1000, 0.5f)));
  std::this_thread::sleep_for(100ms);
  std::string err = testing::internal::GetCapturedStderr();
  // Only the playback failure is written. The input node goes on accepting blocks.
  EXPECT_EQ(err,
            "failed to stream to output (None -> [OUTPUT,fake,FAKE,speaker]): "
            "device busy\n");
}

// The input of a window or output task can go away (its node removed from
// the graph): the task says so once and ends instead of spinning on a
// receiver that will never deliver again.
TEST(NextSamples, AClosedInputIsSaidOnceAndEndsTheWait) {
  boost::asio::io_context io;
  std::optional<InputReceiver> rx;
  {
    // The sender is destroyed at the closing brace, so the receiver is already closed when the
    // coroutine starts.
    runtime::BroadcastSender<InputItem> tx(2);
    rx.emplace(tx.subscribe());
  }
  // The doorbell is never rung, so only the closed input can end the wait.
  runtime::Doorbell stop(io.get_executor());
  std::optional<InputItem> got;
  ::testing::internal::CaptureStdout();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await next_samples(*rx, stop);
      },
      boost::asio::detached);
  // `run_for` returns within 2 s even if the task never finishes, so a task that never ends shows
  // up as a failed expectation rather than a hang.
  io.run_for(2s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "output receive error: Closed\n");
  ASSERT_TRUE(got.has_value());
  // A closed input ends the wait with a null item.
  EXPECT_EQ(*got, nullptr);
}

}  // namespace
}  // namespace zarbo::audio::graph
