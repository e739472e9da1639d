/*
 * Runs the device audio layer against a live sound server from `test::PulseServer`, skipping tests
 * when `instance` reports none. It checks device listing and default configs, lookup of named
 * devices, and capturing a tone played into the server. It also checks playing a tone and
 * recording it back, and capture surviving the server being killed and restarted. Helpers measure
 * peak level, the tone frequency of the left channel and a thread's CPU time, the last so that a
 * busy-waiting stream loop fails its test. The last three tests need no server: block layout,
 * integer/float sample conversion and error text.
 */
#include "audio/device/device_audio.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/device/device_list.hpp"
#include "support/pulse_server.hpp"

namespace zarbo::audio::device {
namespace {

using namespace std::chrono_literals;
using test::stereo_tone;

float peak(const std::vector<float>& s) {
  float m = 0;
  for (float v : s) m = std::max(m, std::abs(v));
  return m;
}

/// Frequency of the tone in the left channel, from the median distance
/// between upward zero crossings (robust against a dropped period).
double tone_hz(const std::vector<float>& s) {
  std::vector<std::size_t> gaps;
  std::size_t prev = 0;
  // Samples are interleaved stereo, so stepping by 2 reads the left channel and i / 2 is the
  // frame. Starting at i = 2 keeps frame indices at 1 or more, which lets `prev == 0` mean "no
  // crossing yet".
  for (std::size_t i = 2; i < s.size(); i += 2) {
    if (s[i - 2] < 0 && s[i] >= 0) {
      if (prev) gaps.push_back(i / 2 - prev);
      prev = i / 2;
    }
  }
  if (gaps.empty()) return 0;
  // `nth_element` puts the median gap in place. A 1000 Hz tone gives gaps near 44 frames, and
  // 44100 / 44 ≈ 1002 Hz.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return 44100.0 / static_cast<double>(gaps[gaps.size() / 2]);
}

double thread_cpu_seconds(std::thread::native_handle_type t) {
  clockid_t id;
  // 0 is returned when the thread's CPU clock cannot be obtained.
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

class DeviceAudioTest : public ::testing::Test {
 protected:
  // The server instance is shared. When none is available, the test is skipped and the reason
  // reported.
  void SetUp() override {
    std::string why;
    pulse_ = test::PulseServer::instance(&why);
    if (!pulse_) GTEST_SKIP() << why;
  }
  test::PulseServer* pulse_ = nullptr;
};

TEST_F(DeviceAudioTest, DefaultDeviceIsListedAndPreferredAsFloatStereo44100) {
  auto devices = list_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_TRUE(
      std::any_of(devices->begin(), devices->end(),
                  [](const DeviceHint& d) { return d.name == "default"; }));

  // Both directions of the default device must prefer 2-channel, 44100 Hz float samples.
  for (auto dir : {Direction::CAPTURE, Direction::PLAYBACK}) {
    auto c = default_config("default", dir);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->channels, 2);
    EXPECT_EQ(c->sample_rate, 44100u);
    EXPECT_EQ(c->format, SampleFormat::F32);
  }

  auto in = DeviceAudioInput::create({});
  ASSERT_TRUE(in) << in.error().message;
  auto d = (*in)->descriptor();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->backend(), "alsa");
  EXPECT_EQ(d->device(), "default");
  EXPECT_EQ(d->host(), "ALSA");
  EXPECT_EQ((*in)->input_stream_params(), (AudioStreamInfo{44100, 2}));

  auto out = DeviceAudioOutput::create({});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)->descriptor()->device(), "default");
  EXPECT_FALSE((*out)->descriptor()->has_input());
}

TEST_F(DeviceAudioTest, UnknownDeviceNamesAreNotFound) {
  // A named device must exist and offer the direction asked for.
  auto in = DeviceAudioInput::create({.input_device = "no-such-pcm"});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind, AudioError::Kind::DEVICE_NOT_FOUND);
  EXPECT_EQ(in.error().message,
            "unable to find selected input device: \"no-such-pcm\"");

  auto out = DeviceAudioOutput::create({.output_device = "no-such-pcm"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "unable to find selected output device: \"no-such-pcm\"");

  // Capture never touches the output device, so a bad output name does not
  // keep a microphone-only box from recording.
  auto mic_only = DeviceAudioInput::create({.output_device = "no-such-pcm"});
  EXPECT_TRUE(mic_only) << mic_only.error().message;

  // `find_device` returns the name it matched.
  auto named = find_device(Direction::CAPTURE, std::string("default"));
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(*named, "default");
}

TEST_F(DeviceAudioTest, CapturesAToneThatIsPlayedIntoTheFeedSink) {
  auto in = DeviceAudioInput::create({});
  ASSERT_TRUE(in) << in.error().message;
  std::mutex mu;
  std::vector<float> captured;
  std::vector<std::string> problems;
  // Runs on the capture thread. It collects samples and problems under the mutex, and the main
  // thread checks them after the join.
  auto cb = [&](Result<SampleBlock, AudioError> b, std::uint32_t rate,
                std::uint16_t channels) {
    std::lock_guard lk(mu);
    if (!b) {
      problems.push_back(b.error().message);
      return;
    }
    if (rate != 44100 || channels != 2 || b->channels != 2)
      problems.push_back("unexpected stream shape");
    captured.insert(captured.end(), b->samples.begin(), b->samples.end());
  };
  Result<void, AudioError> result;
  std::jthread capture(
      [&](std::stop_token st) { result = (*in)->stream_from_input(cb, st); });
  // 200 ms before and after the 1 s tone make up the roughly 1.4 s of streaming named below.
  std::this_thread::sleep_for(200ms);
  pulse_->play(stereo_tone(1000, 1.0, 0.5f));
  std::this_thread::sleep_for(200ms);
  // CPU time is read before the stop and join, while the thread handle is still valid.
  double cpu = thread_cpu_seconds(capture.native_handle());
  capture.request_stop();
  capture.join();

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Float in, float out: the level is the played one, not an integer range.
  EXPECT_NEAR(peak(captured), 0.5f, 0.02f);
  EXPECT_NEAR(tone_hz(captured), 1000.0, 25.0);
  // More than 44100 * 2 samples means more than a second of stereo was captured.
  EXPECT_GT(captured.size(), 44100u * 2);
  // About 1.4 s of streaming; a loop that spins would use all of it.
  EXPECT_LT(cpu, 0.5);
}

TEST_F(DeviceAudioTest, WhatIsPlayedArrivesAtThePlaySinksMonitor) {
  auto out = DeviceAudioOutput::create({});
  ASSERT_TRUE(out) << out.error().message;
  auto tone = stereo_tone(440, 4.0, 0.5f);
  std::size_t next = 0;
  // Loops over the tone forever and never returns nullopt, so playback ends only on the stop
  // request.
  SampleSource source = [&]() -> std::optional<float> {
    float v = tone[next];
    next = (next + 1) % tone.size();
    return v;
  };
  Result<void, AudioError> result;
  std::jthread playback([&](std::stop_token st) {
    result = (*out)->stream_to_output(source, st);
  });
  std::this_thread::sleep_for(200ms);
  // Records 1.2 s from the monitor after playback has had 200 ms to start.
  auto recorded = pulse_->record(1.2);
  double cpu = thread_cpu_seconds(playback.native_handle());
  playback.request_stop();
  playback.join();

  ASSERT_TRUE(result) << result.error().message;
  // Over 44100 interleaved stereo samples is over half a second of sound.
  ASSERT_GT(recorded.size(), 44100u);
  EXPECT_NEAR(peak(recorded), 0.5f, 0.02f);
  EXPECT_NEAR(tone_hz(recorded), 440.0, 5.0);
  EXPECT_LT(cpu, 0.6);
}

TEST_F(DeviceAudioTest, CaptureOutlivesTheSoundServerGoingAwayAndComingBack) {
  auto in = DeviceAudioInput::create({});
  ASSERT_TRUE(in) << in.error().message;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t blocks = 0;
  // Counts every callback, error blocks included, and wakes the waiters.
  auto cb = [&](Result<SampleBlock, AudioError>, std::uint32_t, std::uint16_t) {
    std::lock_guard lk(mu);
    ++blocks;
    cv.notify_all();
  };
  // Waits until more than n blocks have arrived or `limit` passes, and reports whether the count
  // was reached.
  auto blocks_after = [&](std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return blocks > n; });
  };
  // stderr is captured so the stream error written during the outage can be checked.
  testing::internal::CaptureStderr();
  Result<void, AudioError> result;
  std::jthread capture(
      [&](std::stop_token st) { result = (*in)->stream_from_input(cb, st); });
  bool flowing = blocks_after(10, 5s);
  // The server is killed only after more than 10 blocks show capture is running.
  pulse_->stop(SIGKILL);
  std::this_thread::sleep_for(1500ms);
  std::size_t during = 0;
  {
    std::lock_guard lk(mu);
    during = blocks;
  }
  // After the restart, 10 more blocks than were counted during the outage must arrive within 20 s.
  bool restarted = pulse_->start_again();
  bool flowing_again = blocks_after(during + 10, 20s);
  capture.request_stop();
  capture.join();
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(flowing);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(flowing_again) << err;
  // Capture ends normally on the stop request even though the stream failed in between.
  EXPECT_TRUE(result);
  EXPECT_NE(err.find("an error occurred on stream: "), std::string::npos)
      << err;
}

TEST(MakeBlock, LaysPeriodsOutAsFramesByChannels) {
  struct Case {
    std::size_t samples;
    std::uint16_t channels;
    std::size_t frames;  // 0: an error block
  };
  // The sample count must be a positive multiple of the channels. 6 stereo samples make 3 frames
  // and 5 mono samples make 5 frames. 1, 0 and 7 samples with 2 channels give UNKNOWN errors.
  for (auto c : {Case{6, 2, 3}, Case{1, 2, 0}, Case{0, 2, 0}, Case{7, 2, 0},
                 Case{5, 1, 5}}) {
    std::vector<float> v(c.samples);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    auto b = make_block(v, c.channels);
    SCOPED_TRACE(testing::Message() << c.samples << " samples");
    if (c.frames == 0) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().kind, AudioError::Kind::UNKNOWN);
      continue;
    }
    ASSERT_TRUE(b);
    EXPECT_EQ(b->frames, c.frames);
    EXPECT_EQ(b->channels, c.channels);
    EXPECT_EQ(b->samples, v);
  }
}

TEST(SampleConversion, IntegerSamplesAreScaledToUnitRange) {
  // Signed formats divide by 2^15 or 2^31, so 16384 and 1 << 30 both give 0.5. U16 is centred on
  // 32768, so 49152 gives 0.5. Each maximum lands just below 1, hence the looser tolerance for
  // `out[3]`.
  std::int16_t s16[] = {-32768, 0, 16384, 32767};
  std::uint16_t u16[] = {0, 32768, 49152, 65535};
  std::int32_t s32[] = {INT32_MIN, 0, 1 << 30, INT32_MAX};
  const float want[] = {-1.0f, 0.0f, 0.5f, 32767 / 32768.0f};
  std::vector<float> out(4);
  for (auto [f, data] :
       {std::pair<SampleFormat, const void*>{SampleFormat::S16, s16},
        {SampleFormat::U16, u16},
        {SampleFormat::S32, s32}}) {
    to_float(f, data, out);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[i], want[i]);
    EXPECT_NEAR(out[3], 1.0f, 1e-4f);
  }

  // And back, clipped, so a hot signal never wraps around.
  const std::vector<float> hot = {-2.0f, -1.0f, 0.5f, 3.0f};
  std::int16_t back[4];
  // -2 clips to -32768, 3 to 32767, and 0.5 scales to 16384.
  from_float(SampleFormat::S16, hot, back);
  EXPECT_EQ(back[0], -32768);
  EXPECT_EQ(back[1], -32768);
  EXPECT_EQ(back[2], 16384);
  EXPECT_EQ(back[3], 32767);
}

TEST(AudioErrorText, DebugFormNamesTheVariantAndQuotesTheMessage) {
  // The message is quoted, with its own quotes escaped.
  EXPECT_EQ(debug_form(AudioError::unknown("bad \"shape\"")),
            "Unknown(\"bad \\\"shape\\\"\")");
  EXPECT_EQ(debug_form(AudioError::not_found("x")), "DeviceNotFound(\"x\")");
}

}  // namespace
}  // namespace zarbo::audio::device
