#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device/audio_io.hpp"

namespace zarbo::test {

namespace device = audio::device;

/// A sound input whose periods the test hands over one at a time; each is
/// delivered on the streaming thread, as a device layer would.
/// Thread safety: any thread.
class FakeAudioInput final : public device::AudioInput {
 public:
  explicit FakeAudioInput(AudioStreamInfo info = {44100, 2},
                          std::string name = "mic")
      : info_(info), name_(std::move(name)) {}

  /// Makes the next stream_from_input fail at once with `message`.
  void fail_stream(std::string message) {
    std::lock_guard lk(mu_);
    stream_error_ = std::move(message);
  }

  /// Hands a period to the callback and waits until the callback returned.
  /// False when nothing streams within a few seconds.
  bool deliver(Result<SampleBlock, device::AudioError> block) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return streaming_; }))
      return false;
    std::uint64_t ticket = ++queued_;
    pending_.push_back(std::move(block));
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(5),
                        [&] { return delivered_ >= ticket; });
  }

  bool deliver(std::vector<float> interleaved) {
    return deliver(SampleBlock(std::move(interleaved), info_.channels));
  }

  Result<void, device::AudioError> stream_from_input(
      device::InputCallback callback, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    if (stream_error_) return fail(device::AudioError::unknown(*stream_error_));
    streaming_ = true;
    cv_.notify_all();
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    for (;;) {
      cv_.wait(lk, [&] { return !pending_.empty() || stop.stop_requested(); });
      if (stop.stop_requested()) break;
      auto b = std::move(pending_.front());
      pending_.pop_front();
      lk.unlock();
      callback(std::move(b), info_.sample_rate, info_.channels);
      lk.lock();
      ++delivered_;
      cv_.notify_all();
    }
    streaming_ = false;
    return {};
  }

  Result<device::AudioInputDescriptor, device::AudioError> descriptor()
      const override {
    device::AudioInputDescriptor d;
    d.set_backend("fake");
    d.set_device(name_);
    d.set_host("FAKE");
    return d;
  }

  AudioStreamInfo input_stream_params() const override { return info_; }

 private:
  AudioStreamInfo info_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Result<SampleBlock, device::AudioError>> pending_;
  std::uint64_t queued_ = 0;
  std::uint64_t delivered_ = 0;
  bool streaming_ = false;
  std::optional<std::string> stream_error_;
};

/// A sound output that plays only when the test pulls samples; pulls run
/// the source on the streaming thread, as a device layer would.
/// Thread safety: any thread.
class FakeAudioOutput final : public device::AudioOutput {
 public:
  explicit FakeAudioOutput(AudioStreamInfo info = {44100, 2},
                           std::string name = "speaker")
      : info_(info), name_(std::move(name)) {}

  void fail_stream(std::string message) {
    std::lock_guard lk(mu_);
    stream_error_ = std::move(message);
  }

  /// Calls the source `n` times on the streaming thread; nullopt entries
  /// are slots the source could not fill. Empty when nothing streams.
  std::vector<std::optional<float>> pull(std::size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return streaming_; }))
      return {};
    request_ = n;
    pulled_.reset();
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(5),
                 [&] { return pulled_.has_value(); });
    auto out = std::move(pulled_).value_or(std::vector<std::optional<float>>{});
    pulled_.reset();
    return out;
  }

  Result<void, device::AudioError> stream_to_output(
      device::SampleSource source, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    if (stream_error_) return fail(device::AudioError::unknown(*stream_error_));
    streaming_ = true;
    cv_.notify_all();
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    for (;;) {
      cv_.wait(lk, [&] { return request_ > 0 || stop.stop_requested(); });
      if (stop.stop_requested()) break;
      std::vector<std::optional<float>> got;
      for (std::size_t i = 0; i < request_; ++i) got.push_back(source());
      request_ = 0;
      pulled_ = std::move(got);
      cv_.notify_all();
    }
    streaming_ = false;
    return {};
  }

  Result<device::AudioOutputDescriptor, device::AudioError> descriptor()
      const override {
    device::AudioOutputDescriptor d;
    d.set_backend("fake");
    d.set_device(name_);
    d.set_host("FAKE");
    return d;
  }
  AudioStreamInfo input_stream_params() const override { return info_; }
  AudioStreamInfo output_stream_params() const override { return info_; }

 private:
  AudioStreamInfo info_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t request_ = 0;
  std::optional<std::vector<std::optional<float>>> pulled_;
  bool streaming_ = false;
  std::optional<std::string> stream_error_;
};

}  // namespace zarbo::test
