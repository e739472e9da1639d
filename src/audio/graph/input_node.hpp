#pragma once

#include <memory>
#include <mutex>
#include <stop_token>

#include "audio/device/audio_io.hpp"
#include "audio/graph/input_block.hpp"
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

  /// Ends the recording. Sessions keep their nodes for the life of the
  /// process; this serves a node dropped before it was stored.
  ~AudioInputNode();

  AudioInputNode(const AudioInputNode&) = delete;
  AudioInputNode& operator=(const AudioInputNode&) = delete;

  /// Launches the recorder thread "zarbo input {} recorder" and writes
  /// "started". Later calls do nothing. Never fails: a thread the system
  /// refuses is reported on standard error.
  void start();

  /// A new receiver that sees the blocks sent from now on.
  InputReceiver connect() const { return sender_.subscribe(); }

  const AudioInputDescriptor& descriptor() const { return descriptor_; }
  AudioStreamInfo input_stream_params() const { return stream_info_; }

 private:
  AudioInputNode(std::shared_ptr<device::AudioInput> input,
                 AudioInputDescriptor descriptor, AudioStreamInfo info);

  std::shared_ptr<device::AudioInput> input_;
  AudioInputDescriptor descriptor_;
  AudioStreamInfo stream_info_;
  runtime::BroadcastSender<InputItem> sender_;
  std::stop_source stop_;
  std::once_flag started_;
};

}  // namespace zarbo::audio::graph
