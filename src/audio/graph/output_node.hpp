#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "audio/device/audio_io.hpp"
#include "audio/graph/input_block.hpp"
#include "audio/graph/input_node.hpp"
#include "common/playout.hpp"
#include "runtime/doorbell.hpp"

namespace zarbo::audio::graph {

using device::AudioOutputDescriptor;

/// Plays the blocks of one input on a sound output. Samples pass through a
/// lock-free ring of 2n samples that starts with n zeros, n being the
/// configured latency in samples: a fixed delay of n, and room for n more
/// of jitter before samples are refused.
/// Thread safety: all members may be called from any thread.
class AudioOutputNode {
 public:
  /// Opens the playback device the configuration names (the default one
  /// when unset) with the input device's rate and channel count.
  static Result<std::shared_ptr<AudioOutputNode>, AudioError> create(
      const std::shared_ptr<AudioInputNode>& input,
      device::AudioOutputConfig config = {});

  /// A node over any sound output; fails when its descriptor cannot be read.
  static Result<std::shared_ptr<AudioOutputNode>, AudioError> create(
      const std::shared_ptr<AudioInputNode>& input,
      std::shared_ptr<device::AudioOutput> output, float latency_ms);

  /// Ends the output task and the playback without waiting (see stop()).
  ~AudioOutputNode();

  AudioOutputNode(const AudioOutputNode&) = delete;
  AudioOutputNode& operator=(const AudioOutputNode&) = delete;

  /// Writes "the ring buffer size is: {}", fills the ring with n zeros,
  /// spawns the output task and launches the output thread
  /// "zarbo audio output {}". Later calls do nothing. Never fails.
  void start();

  /// Ends the output task and the playback, and waits until the output
  /// thread has closed the device and ended. Blocks: call it off the
  /// runtime's threads.
  void stop();

  /// The device stream's health; null when the output does not tell.
  std::shared_ptr<const device::StreamHealth> health() const {
    return output_->health();
  }

  /// The device's descriptor with `input` set: the node's key.
  AudioOutputDescriptor descriptor() const;

  /// n: the latency in samples, all channels counted.
  std::size_t latency_samples() const;

  /// Plays the sample captured at t at t + `delay`: the output task keeps
  /// the ring as deep as that needs, less the device's own latency,
  /// adding silence or skipping frames when it is off by more than
  /// `playout_tolerance`. When the delay is shorter than the way through
  /// the ring and the device, samples play as soon as they can, as without
  /// a delay. Call before start().
  void follow_playout(PlayoutDelay delay) { playout_ = std::move(delay); }
  static constexpr std::chrono::milliseconds playout_tolerance{10};

 private:
  AudioOutputNode(InputReceiver rx, std::shared_ptr<device::AudioOutput> out,
                  AudioOutputDescriptor device_descriptor,
                  AudioInputDescriptor input_descriptor, AudioStreamInfo info,
                  float latency_ms);

  std::shared_ptr<device::AudioOutput> output_;
  std::unique_ptr<InputReceiver> input_receiver_;  // moved to the task
  AudioOutputDescriptor device_descriptor_;
  AudioInputDescriptor input_descriptor_;
  AudioStreamInfo input_stream_info_;
  float latency_ms_;
  PlayoutDelay playout_;
  std::stop_source stop_;
  std::shared_ptr<runtime::Doorbell> stop_bell_;
  std::once_flag started_;
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace zarbo::audio::graph
