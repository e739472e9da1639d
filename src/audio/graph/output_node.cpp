#include "audio/graph/output_node.hpp"

#include <boost/asio/strand.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <system_error>
#include <thread>

#include "audio/device/device_audio.hpp"
#include "common/log.hpp"
#include "common/wall_clock.hpp"
#include "common/thread_name.hpp"
#include "common/thread_priority.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace zarbo::audio::graph {
namespace {

namespace asio = boost::asio;

/// Pushed by the output task, popped by the device's stream thread.
using Ring = boost::lockfree::spsc_queue<float>;

/// Set by the output thread when playback has ended for good.
struct PlaybackState {
  std::atomic<bool> ended = false;
};

/// What the output task needs to play blocks at their playout time.
struct Alignment {
  PlayoutDelay delay;
  std::shared_ptr<const device::StreamHealth> device;  // its latency
  std::uint32_t rate;
  std::size_t channels;
};

/// Frames to add (positive) or skip (negative) before `block` so that its
/// last frame sounds at its capture time plus the delay; 0 when it is
/// within tolerance or the delay is too short to wait at all.
std::int64_t playout_correction(const Alignment& a, const SampleBlock& block,
                                std::size_t queued_samples) {
  const auto latency =
      std::chrono::microseconds(a.device ? a.device->latency_us() : 0);
  const auto wait =
      playout_wait(block.capture_time_us, a.delay->load(std::memory_order_relaxed),
                   latency, wall_clock_us());
  if (wait.count() <= 0 || a.channels == 0) return 0;
  // The last frame goes to the device once the queue ahead of it and the
  // block have been played.
  const std::int64_t wanted = wait.count() * a.rate / 1000000;
  const std::int64_t ahead =
      static_cast<std::int64_t>(queued_samples / a.channels + block.frames);
  const std::int64_t tolerance =
      AudioOutputNode::playout_tolerance.count() * a.rate / 1000;
  const std::int64_t off = wanted - ahead;
  return off > tolerance || off < -tolerance ? off : 0;
}

asio::awaitable<void> output_task(std::unique_ptr<InputReceiver> rx,
                                  std::shared_ptr<Ring> ring,
                                  std::shared_ptr<PlaybackState> playback,
                                  std::shared_ptr<runtime::Doorbell> stop,
                                  std::optional<Alignment> align) {
  while (auto block = co_await next_samples(*rx, *stop)) {
    // Nothing drains the ring once playback has ended: refusing and
    // reporting every sample from then on would only flood the log. The
    // blocks are still taken, so the input keeps nothing back for us.
    if (playback->ended) continue;
    const SampleBlock& b = *block->samples;
    std::size_t skip = 0;
    if (align) {
      const std::int64_t c = playout_correction(*align, b, ring->read_available());
      if (c > 0)
        for (std::int64_t i = 0; i < c * static_cast<std::int64_t>(b.channels); ++i)
          ring->push(0.0f);
      else
        skip = std::min(static_cast<std::size_t>(-c), b.frames) * b.channels;
    }
    for (std::size_t i = skip; i < b.samples.size(); ++i)
      if (!ring->push(b.samples[i]))
        log_err("failed to produce: {}", debug_form(b.samples[i]));
  }
}

// The longest playout delay a session takes, in whole seconds.
constexpr std::size_t session_max_delay_s = 5;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b)
    return std::numeric_limits<std::size_t>::max();
  return a * b;
}

}  // namespace

Result<std::shared_ptr<AudioOutputNode>, AudioError> AudioOutputNode::create(
    const std::shared_ptr<AudioInputNode>& input,
    device::AudioOutputConfig config) {
  float latency = config.latency_ms;
  auto output = device::DeviceAudioOutput::create(std::move(config));
  if (!output) return fail(output.error());
  return create(input, std::shared_ptr<device::AudioOutput>(std::move(*output)),
                latency);
}

Result<std::shared_ptr<AudioOutputNode>, AudioError> AudioOutputNode::create(
    const std::shared_ptr<AudioInputNode>& input,
    std::shared_ptr<device::AudioOutput> output, float latency_ms) {
  auto rx = input->connect();
  auto device_descriptor = output->descriptor();
  if (!device_descriptor) return fail(device_descriptor.error());
  device_descriptor->clear_input();
  return std::shared_ptr<AudioOutputNode>(new AudioOutputNode(
      std::move(rx), std::move(output), std::move(*device_descriptor),
      input->descriptor(), input->input_stream_params(), latency_ms));
}

AudioOutputNode::AudioOutputNode(InputReceiver rx,
                                 std::shared_ptr<device::AudioOutput> out,
                                 AudioOutputDescriptor device_descriptor,
                                 AudioInputDescriptor input_descriptor,
                                 AudioStreamInfo info, float latency_ms)
    : output_(std::move(out)),
      input_receiver_(std::make_unique<InputReceiver>(std::move(rx))),
      device_descriptor_(std::move(device_descriptor)),
      input_descriptor_(std::move(input_descriptor)),
      input_stream_info_(info),
      latency_ms_(latency_ms),
      stop_bell_(std::make_shared<runtime::Doorbell>(runtime::executor())) {}

AudioOutputNode::~AudioOutputNode() {
  stop_.request_stop();
  stop_bell_->ring();
  if (thread_.joinable()) thread_.detach();
}

void AudioOutputNode::stop() {
  stop_.request_stop();
  stop_bell_->ring();
  std::lock_guard lk(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

AudioOutputDescriptor AudioOutputNode::descriptor() const {
  AudioOutputDescriptor d = device_descriptor_;
  *d.mutable_input() = input_descriptor_;
  return d;
}

std::size_t AudioOutputNode::latency_samples() const {
  float frames = latency_ms_ / 1000.0f *
                 static_cast<float>(input_stream_info_.sample_rate);
  std::size_t n = 0;
  if (frames >= static_cast<float>(std::numeric_limits<std::size_t>::max()))
    n = std::numeric_limits<std::size_t>::max();
  else if (frames > 0)  // also false for NaN
    n = static_cast<std::size_t>(frames);
  return saturating_mul(n, input_stream_info_.channels);
}

void AudioOutputNode::start() {
  std::call_once(started_, [this] {
    const std::size_t n = latency_samples();
    const std::size_t size = saturating_mul(n, 2);
    log_out("the ring buffer size is: {}", size);
    // Following a playout delay, the ring also holds the longest delay.
    std::optional<Alignment> align;
    std::size_t room = size;
    if (playout_) {
      align = Alignment{playout_, output_->health(),
                        input_stream_info_.sample_rate,
                        input_stream_info_.channels};
      room = size + saturating_mul(
                        std::size_t{input_stream_info_.sample_rate} *
                            (session_max_delay_s + 1),
                        input_stream_info_.channels);
    }
    auto ring = std::make_shared<Ring>(room);
    for (std::size_t i = 0; i < n; ++i) ring->push(0.0f);

    auto playback = std::make_shared<PlaybackState>();
    // On a strand of its own: the task races a receive against the stop
    // bell, and the loser's cancellation must not run beside it on another
    // worker thread.
    runtime::spawn(
        boost::asio::make_strand(runtime::executor()),
        output_task(std::move(input_receiver_), ring, playback, stop_bell_,
                    std::move(align)),
        "audio output task");

    device::SampleSource source = [ring]() -> std::optional<float> {
      float v;
      if (ring->pop(v)) return v;
      return std::nullopt;
    };
    try {
      std::lock_guard lk(thread_mu_);
      thread_ = std::thread([output = output_, source = std::move(source),
                             own = device_descriptor_, playback,
                             stop = stop_.get_token()]() mutable {
        set_thread_name(fmt::format("zarbo audio output {}", own));
        raise_audio_thread_priority();
        auto r = output->stream_to_output(std::move(source), std::move(stop));
        if (!r)
          log_err("failed to stream to output {}: {}", own, r.error().message);
        playback->ended = true;
      });
    } catch (const std::system_error& e) {
      log_err("failed to launch audio output stream for {}: {}",
              device_descriptor_, e.what());
      playback->ended = true;
    }
  });
}

}  // namespace zarbo::audio::graph
