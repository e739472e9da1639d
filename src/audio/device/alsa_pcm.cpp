/*
 * Wraps ALSA PCM devices: opening and closing handles under one process-wide lock, probing a
 * device for a default configuration, configuring a stream, and converting samples between device
 * formats and float. default_config and open_stream each open a Pcm, fetch the full parameter
 * space with any_params and walk preferred_formats in the same order. default_config only tests
 * values, while open_stream sets them and commits. The Pcm and the hardware and software parameter
 * sets are held by owning wrappers, so every early return frees them and closes the device.
 */
#include "audio/device/alsa_pcm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace zarbo::audio::device {
namespace {

// Matches libasound's error-handler signature and discards every message.
void drop_library_message(const char*, int, const char*, int, const char*,
                          ...) {}

// A function-local static is constructed on first call, so it is ready whatever order static
// objects are initialised in.
std::mutex& open_close_mutex() {
  static std::mutex mu;
  return mu;
}

snd_pcm_stream_t stream_of(Direction d) {
  return d == Direction::CAPTURE ? SND_PCM_STREAM_CAPTURE
                                 : SND_PCM_STREAM_PLAYBACK;
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::S32:
      return SND_PCM_FORMAT_S32;
    case SampleFormat::S16:
      return SND_PCM_FORMAT_S16;
    case SampleFormat::U16:
      return SND_PCM_FORMAT_U16;
  }
  // Reached only for a value outside the four enumerators; falls back to float.
  return SND_PCM_FORMAT_FLOAT;
}

constexpr std::array preferred_formats = {SampleFormat::F32, SampleFormat::S32,
                                          SampleFormat::S16, SampleFormat::U16};

struct HwParamsDeleter {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

struct SwParamsDeleter {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsDeleter>;

// Returns a newly allocated parameter set covering every configuration the device supports. An
// allocation failure is reported as unknown and a query failure as not_available.
Result<HwParams, AudioError> any_params(snd_pcm_t* pcm,
                                        const std::string& device) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int e = snd_pcm_hw_params_malloc(&raw); e < 0)
    return fail(AudioError::unknown(alsa_error_text(e)));
  // Wrapped at once so the failure return below frees the allocation.
  HwParams hw(raw);
  if (int e = snd_pcm_hw_params_any(pcm, hw.get()); e < 0)
    return fail(AudioError::not_available(fmt::format(
        "no configuration of \"{}\": {}", device, alsa_error_text(e))));
  return hw;
}

AudioError setup_error(const std::string& device, std::string_view what,
                       int err) {
  return AudioError::not_available(fmt::format(
      "cannot set {} on \"{}\": {}", what, device, alsa_error_text(err)));
}

}  // namespace

std::string_view direction_name(Direction d) {
  return d == Direction::CAPTURE ? "capture" : "playback";
}

std::string alsa_error_text(int err) {
  return fmt::format("{} ({})", snd_strerror(err), err);
}

void quiet_alsa_library() {
  // libasound prints its own diagnostics to standard error; every failure
  // reaches us as a return value and is reported in our own lines.
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(drop_library_message); });
}

Result<Pcm, AudioError> Pcm::open(const std::string& name, Direction dir) {
  quiet_alsa_library();
  snd_pcm_t* pcm = nullptr;
  int e;
  {
    std::lock_guard lk(open_close_mutex());
    // The lock covers only the open call itself; the error text is built outside it.
    e = snd_pcm_open(&pcm, name.c_str(), stream_of(dir), SND_PCM_NONBLOCK);
  }
  if (e < 0) {
    auto text = fmt::format("cannot open \"{}\" for {}: {}", name,
                            direction_name(dir), alsa_error_text(e));
    // These codes mean the device is absent and become not_found; any other failure, such as a
    // busy device, is not_available.
    if (e == -ENOENT || e == -ENODEV || e == -ENXIO)
      return fail(AudioError::not_found(std::move(text)));
    return fail(AudioError::not_available(std::move(text)));
  }
  return Pcm(pcm);
}

Pcm& Pcm::operator=(Pcm&& o) noexcept {
  if (this != &o) {
    // The old handle moves into a temporary whose destructor closes it, under the lock, once the
    // new handle is in place.
    Pcm gone(pcm_);
    pcm_ = o.pcm_;
    o.pcm_ = nullptr;
  }
  return *this;
}

Pcm::~Pcm() {
  // Moved-from and moved-into-temporary Pcms hold null and skip the lock.
  if (!pcm_) return;
  std::lock_guard lk(open_close_mutex());
  snd_pcm_close(pcm_);
}

Result<StreamConfig, AudioError> default_config(const std::string& device,
                                                Direction dir) {
  auto pcm = Pcm::open(device, dir);
  if (!pcm) return fail(pcm.error());
  auto hw = any_params(pcm->get(), device);
  if (!hw) return fail(hw.error());
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* h = hw->get();

  StreamConfig c;
  auto format = std::find_if(
      preferred_formats.begin(), preferred_formats.end(), [&](SampleFormat f) {
        // Testing does not narrow h, so each later test still sees the full configuration space.
        return snd_pcm_hw_params_test_format(p, h, alsa_format(f)) == 0;
      });
  if (format == preferred_formats.end())
    return fail(AudioError::not_available(fmt::format(
        "\"{}\" offers no float, 32-bit or 16-bit sample format for {}", device,
        direction_name(dir))));
  c.format = *format;

  if (snd_pcm_hw_params_test_channels(p, h, 2) == 0) {
    c.channels = 2;
  } else {
    unsigned min_ch = 0;
    if (int e = snd_pcm_hw_params_get_channels_min(h, &min_ch); e < 0)
      return fail(setup_error(device, "channels", e));
    // max with 1 keeps the channel count at least one even if the reported minimum is 0.
    c.channels = static_cast<std::uint16_t>(std::max(1u, min_ch));
  }

  if (snd_pcm_hw_params_test_rate(p, h, 44100, 0) == 0) {
    c.sample_rate = 44100;
  } else {
    unsigned max_rate = 0;
    int dir_out = 0;
    if (int e = snd_pcm_hw_params_get_rate_max(h, &max_rate, &dir_out); e < 0)
      return fail(setup_error(device, "rate", e));
    // A device offering 8000 to 48000 Hz without 44100 exactly ends up at 48000.
    c.sample_rate = max_rate;
  }

  snd_pcm_uframes_t min_buf = 0, max_buf = 0;
  // Return values are ignored; a failed query leaves the zero it was initialised with.
  snd_pcm_hw_params_get_buffer_size_min(h, &min_buf);
  snd_pcm_hw_params_get_buffer_size_max(h, &max_buf);
  // snd_pcm_uframes_t can be wider than 32 bits, so the sizes are capped at UINT32_MAX before
  // narrowing.
  c.min_buffer_frames = static_cast<std::uint32_t>(
      std::min<snd_pcm_uframes_t>(min_buf, UINT32_MAX));
  c.max_buffer_frames = static_cast<std::uint32_t>(
      std::min<snd_pcm_uframes_t>(max_buf, UINT32_MAX));
  return c;
}

Result<OpenStream, AudioError> open_stream(const std::string& device,
                                           Direction dir,
                                           std::uint16_t channels,
                                           std::uint32_t sample_rate,
                                           Timing timing) {
  auto pcm = Pcm::open(device, dir);
  if (!pcm) return fail(pcm.error());
  snd_pcm_t* p = pcm->get();
  auto hw = any_params(p, device);
  if (!hw) return fail(hw.error());
  snd_pcm_hw_params_t* h = hw->get();

  // Access, format, channels and rate are narrowed before the buffer and period times, and nothing
  // reaches the device until snd_pcm_hw_params commits h.
  if (int e = snd_pcm_hw_params_set_access(p, h, SND_PCM_ACCESS_RW_INTERLEAVED);
      e < 0)
    return fail(setup_error(device, "interleaved access", e));
  auto format = std::find_if(
      preferred_formats.begin(), preferred_formats.end(), [&](SampleFormat f) {
        // Unlike the test in default_config, this narrows h to the first format the device
        // accepts, and that format is returned in OpenStream.
        return snd_pcm_hw_params_set_format(p, h, alsa_format(f)) == 0;
      });
  // The attempts' own codes are dropped, so the message carries the text of -EINVAL.
  if (format == preferred_formats.end())
    return fail(setup_error(device, "a sample format", -EINVAL));
  if (int e = snd_pcm_hw_params_set_channels(p, h, channels); e < 0)
    return fail(setup_error(device, fmt::format("{} channels", channels), e));
  if (int e = snd_pcm_hw_params_set_rate(p, h, sample_rate, 0); e < 0)
    return fail(setup_error(device, fmt::format("{} Hz", sample_rate), e));

  // The _near setters overwrite these with the times actually chosen and write the rounding
  // direction to d.
  unsigned buffer_us = static_cast<unsigned>(timing.buffer.count());
  unsigned period_us = static_cast<unsigned>(timing.period.count());
  int d = 0;
  // Best effort: devices that cannot honour the times keep their own.
  snd_pcm_hw_params_set_buffer_time_near(p, h, &buffer_us, &d);
  // Reset because the previous call wrote its direction into d.
  d = 0;
  snd_pcm_hw_params_set_period_time_near(p, h, &period_us, &d);
  if (int e = snd_pcm_hw_params(p, h); e < 0)
    return fail(setup_error(device, "hardware parameters", e));

  OpenStream s{std::move(*pcm), *format, channels, sample_rate, 0, 0};
  // Read after the commit so they hold the negotiated sizes. A zero period is raised to 1 so
  // avail_min and the playback start threshold are never zero.
  snd_pcm_hw_params_get_period_size(h, &s.period_frames, &d);
  snd_pcm_hw_params_get_buffer_size(h, &s.buffer_frames);
  if (s.period_frames == 0) s.period_frames = 1;

  snd_pcm_sw_params_t* raw_sw = nullptr;
  if (int e = snd_pcm_sw_params_malloc(&raw_sw); e < 0)
    return fail(AudioError::unknown(alsa_error_text(e)));
  SwParams sw(raw_sw);
  // Starting from the current software parameters leaves every field not set below unchanged.
  snd_pcm_sw_params_current(p, sw.get());
  // Wake once a whole period can move; playback starts with its first
  // period so the ring's pre-filled delay is all the latency added.
  snd_pcm_sw_params_set_avail_min(p, sw.get(), s.period_frames);
  // Capture starts as soon as one frame is requested.
  snd_pcm_sw_params_set_start_threshold(
      p, sw.get(), dir == Direction::PLAYBACK ? s.period_frames : 1);
  // Status timestamps on the wall clock, for capture times; a device that
  // refuses them is read without (the capture loop falls back).
  snd_pcm_sw_params_set_tstamp_mode(p, sw.get(), SND_PCM_TSTAMP_ENABLE);
  snd_pcm_sw_params_set_tstamp_type(p, sw.get(),
                                    SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY);
  if (int e = snd_pcm_sw_params(p, sw.get()); e < 0)
    return fail(setup_error(device, "software parameters", e));
  return s;  // snd_pcm_hw_params left it prepared
}

// Any value outside the enumerators falls back to 4 bytes.
std::size_t bytes_per_sample(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
    case SampleFormat::S32:
      return 4;
    case SampleFormat::S16:
    case SampleFormat::U16:
      return 2;
  }
  return 4;
}

// in must hold out.size() samples of format f; the count is samples, not frames.
void to_float(SampleFormat f, const void* in, std::span<float> out) {
  const std::size_t n = out.size();
  switch (f) {
    case SampleFormat::F32:
      std::memcpy(out.data(), in, n * sizeof(float));
      return;
    case SampleFormat::S32: {
      auto* s = static_cast<const std::int32_t*>(in);
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<double>(s[i]) / 2147483648.0);
      return;
    }
    case SampleFormat::S16: {
      auto* s = static_cast<const std::int16_t*>(in);
      // For example, 16384 becomes 0.5.
      for (std::size_t i = 0; i < n; ++i) out[i] = s[i] / 32768.0f;
      return;
    }
    case SampleFormat::U16: {
      auto* s = static_cast<const std::uint16_t*>(in);
      for (std::size_t i = 0; i < n; ++i)
        out[i] = (static_cast<int>(s[i]) - 32768) / 32768.0f;
      return;
    }
  }
}

void from_float(SampleFormat f, std::span<const float> in, void* out) {
  const std::size_t n = in.size();
  auto clip = [](float v) {
    // NaN becomes silence, and the clamp is done in double before scaling.
    return std::isnan(v) ? 0.0 : std::clamp(static_cast<double>(v), -1.0, 1.0);
  };
  switch (f) {
    case SampleFormat::F32:
      std::memcpy(out, in.data(), n * sizeof(float));
      return;
    case SampleFormat::S32: {
      auto* d = static_cast<std::int32_t*>(out);
      for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<std::int32_t>(
            std::min(clip(in[i]) * 2147483648.0, 2147483647.0));
      return;
    }
    case SampleFormat::S16: {
      auto* d = static_cast<std::int16_t*>(out);
      for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<std::int16_t>(
            std::lround(std::min(clip(in[i]) * 32768.0, 32767.0)));
      return;
    }
    case SampleFormat::U16: {
      auto* d = static_cast<std::uint16_t*>(out);
      for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<std::uint16_t>(
            std::lround(std::min(clip(in[i]) * 32768.0, 32767.0)) + 32768);
      return;
    }
  }
}

}  // namespace zarbo::audio::device
