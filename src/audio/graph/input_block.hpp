#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/device/audio_error.hpp"
#include "common/result.hpp"
#include "common/sample_block.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/doorbell.hpp"

namespace zarbo::audio::graph {

using device::AudioError;

/// One device period as an input node broadcasts it: the samples (or why
/// there are none) with the stream's sample rate and channel count.
struct InputBlock {
  Result<SampleBlock, AudioError> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

/// Shared and immutable, so every receiver gets it without a copy.
using InputItem = std::shared_ptr<const InputBlock>;
using InputReceiver = runtime::BroadcastReceiver<InputItem>;

/// The next block that carries samples, or nullptr once `stop` rings or the
/// input has closed.
/// Receive errors and device errors met on the way are written to standard
/// output as "output receive error: {}" in debug form.
boost::asio::awaitable<InputItem> next_samples(InputReceiver& rx,
                                               runtime::Doorbell& stop);

/// Broadcast receive errors in debug form: `Lagged(5)` or `Closed`.
std::string debug_form(const runtime::RecvError& e);

/// A sample in debug form: always with a fraction or an exponent ("0.0",
/// "-0.25", "1e-7"), "NaN", "inf".
std::string debug_form(float sample);

/// The text of a failed broadcast send: no receiver exists.
inline constexpr const char* no_receiver_text = "channel closed";

}  // namespace zarbo::audio::graph
