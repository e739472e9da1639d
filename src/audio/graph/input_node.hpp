#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "audio/device/audio_io.hpp"
#include "audio/graph/input_block.hpp"
#include "audio/graph/level_meter.hpp"
#include "runtime/broadcast.hpp"

namespace zarbo::audio::graph {

using device::AudioInputDescriptor;

/// Records from a sound input and broadcasts every period as an InputBlock
/// to the downstream nodes connected to it. The broadcast keeps up to
/// sample-rate blocks for a receiver that falls behind.
/// Thread safety: all members may be called from any thread.
class AudioInputNode {
 public:
  /// Opens the capture device the configuration names (the default one
  /// when unset).
  static Result<std::shared_ptr<AudioInputNode>, AudioError> create(
      device::AudioInputConfig config = {});

  /// A node over any sound input; fails when its descriptor cannot be read.
  static Result<std::shared_ptr<AudioInputNode>, AudioError> create(
      std::shared_ptr<device::AudioInput> input);

  /// Ends the recording without waiting for it (see stop()).
  ~AudioInputNode();

  AudioInputNode(const AudioInputNode&) = delete;
  AudioInputNode& operator=(const AudioInputNode&) = delete;

  /// Launches the recorder thread "zarbo input {} recorder" and writes
  /// "started". Later calls do nothing. Never fails: a thread the system
  /// refuses is reported on standard error.
  void start();

  /// Ends the recording and waits until the recorder thread has closed the
  /// device and ended. Blocks: call it off the runtime's threads.
  void stop();

  /// A new receiver that sees the blocks sent from now on.
  InputReceiver connect() const { return sender_.subscribe(); }

  const AudioInputDescriptor& descriptor() const { return descriptor_; }
  AudioStreamInfo input_stream_params() const { return stream_info_; }

  /// Levels of the captured samples; read by one watcher at a time.
  LevelMeter& levels() const { return *levels_; }
  /// The device stream's health; null when the input does not tell.
  std::shared_ptr<const device::StreamHealth> health() const {
    return input_->health();
  }

 private:
  AudioInputNode(std::shared_ptr<device::AudioInput> input,
                 AudioInputDescriptor descriptor, AudioStreamInfo info);

  std::shared_ptr<device::AudioInput> input_;
  AudioInputDescriptor descriptor_;
  AudioStreamInfo stream_info_;
  runtime::BroadcastSender<InputItem> sender_;
  std::shared_ptr<LevelMeter> levels_ = std::make_shared<LevelMeter>();
  std::stop_source stop_;
  std::once_flag started_;
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace zarbo::audio::graph
