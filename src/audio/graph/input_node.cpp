/*
 * Wraps a sound input as a graph node. create reads the input's descriptor and stream parameters.
 * start launches one recorder thread that streams from the input until the node's stop source is
 * requested, and it turns every period into a shared InputBlock broadcast to connected receivers
 * while feeding the level meter. The thread captures its own copies of the input pointer, sender,
 * descriptor and meter pointer, so it can keep running after the destructor detaches it. stop()
 * instead joins it under thread_mu_.
 */
#include "audio/graph/input_node.hpp"

#include <system_error>
#include <thread>

#include "audio/device/device_audio.hpp"
#include "common/log.hpp"
#include "common/log_source.hpp"
#include "common/thread_name.hpp"
#include "common/thread_priority.hpp"
#include "proto/text_forms.hpp"

namespace zarbo::audio::graph {

Result<std::shared_ptr<AudioInputNode>, AudioError> AudioInputNode::create(
    device::AudioInputConfig config) {
  auto input = device::DeviceAudioInput::create(std::move(config));
  if (!input) return fail(input.error());
  return create(std::shared_ptr<device::AudioInput>(std::move(*input)));
}

Result<std::shared_ptr<AudioInputNode>, AudioError> AudioInputNode::create(
    std::shared_ptr<device::AudioInput> input) {
  auto descriptor = input->descriptor();
  if (!descriptor) return fail(descriptor.error());
  auto info = input->input_stream_params();
  return std::shared_ptr<AudioInputNode>(
      new AudioInputNode(std::move(input), std::move(*descriptor), info));
}

AudioInputNode::AudioInputNode(std::shared_ptr<device::AudioInput> input,
                               AudioInputDescriptor descriptor,
                               AudioStreamInfo info)
    : input_(std::move(input)),
      descriptor_(std::move(descriptor)),
      stream_info_(info),
      sender_(info.sample_rate) {}

AudioInputNode::~AudioInputNode() {
  stop_.request_stop();
  // Detached, not joined: the thread holds its own copies of what it uses, and joining here would
  // hold the destroying thread until streaming ends.
  if (thread_.joinable()) thread_.detach();
}

void AudioInputNode::stop() {
  stop_.request_stop();
  // start() assigns thread_ under the same lock, so a stop() racing the first start() never sees a
  // half-assigned thread.
  std::lock_guard lk(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

void AudioInputNode::start() {
  std::call_once(started_, [this] {
    auto name = fmt::format("zarbo input {} recorder", descriptor_);
    try {
      std::lock_guard lk(thread_mu_);
      thread_ = std::thread([input = input_, sender = sender_,
                             descriptor = descriptor_, levels = levels_,
                             stop = stop_.get_token(), name]() mutable {
        set_thread_name(name);
        raise_audio_thread_priority();
        LogSource log;  // a stream nobody reads fails at the block rate
        auto on_block = [&sender, &descriptor, &levels, &log](
                            Result<SampleBlock, AudioError> samples,
                            std::uint32_t rate, std::uint16_t channels) {
          // A failed period is still broadcast so receivers learn of it, rewrapped as an unknown
          // error with the original message. Only successful samples reach the level meter.
          if (!samples)
            samples = fail(AudioError::unknown(samples.error().message));
          else
            levels->add(samples->samples);
          auto item = std::make_shared<const InputBlock>(
              InputBlock{std::move(samples), rate, channels});
          if (!sender.send(std::move(item)))
            log.log_err("failed to send input samples of {}: {}", descriptor,
                        no_receiver_text);
        };
        // A failure here is only logged on this thread; nothing reports it back to the node or its
        // callers.
        auto r = input->stream_from_input(on_block, stop);
        if (!r)
          log_err("failed to stream input {}: {}", descriptor,
                  r.error().message);
      });
    } catch (const std::system_error& e) {
      log_err("failed to launch audio input recorder thread for {}: {}",
              descriptor_, e.what());
    }
    // Written even when the system refused the thread.
    log_out("started");
  });
}

}  // namespace zarbo::audio::graph
