#include "audio/device/stream_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/wall_clock.hpp"

namespace zarbo::audio::device {
namespace {

using namespace std::chrono_literals;

constexpr auto first_retry_pause = 500ms;
constexpr auto longest_retry_pause = 8s;

/// An eventfd that a stop request makes readable, so one poll waits for
/// both the device and the stop.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }

  /// Sleeps for `d` unless woken first; true when woken.
  bool sleep_for(std::chrono::microseconds d) {
    pollfd p{fd_, POLLIN, 0};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>((d - secs).count() * 1000)};
    for (;;) {
      int r = ::ppoll(&p, 1, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

 private:
  int fd_;
};

enum class Wait { STOP, READY, FAILED };

/// The PCM's poll descriptors plus the waker's, as one poll set.
class PollSet {
 public:
  PollSet(snd_pcm_t* pcm, const Waker& waker) : pcm_(pcm) {
    int n = snd_pcm_poll_descriptors_count(pcm);
    fds_.resize(static_cast<std::size_t>(std::max(n, 0)) + 1);
    n_pcm_ = static_cast<unsigned>(std::max(
        snd_pcm_poll_descriptors(pcm, fds_.data(), std::max(n, 0)), 0));
    fds_.resize(n_pcm_ + 1);
    fds_[n_pcm_] = {waker.fd(), POLLIN, 0};
  }

  /// Waits until the device or the waker has news. `revents` gets the
  /// device's events as ALSA translates them.
  Wait wait(unsigned short& revents, int& err) {
    for (;;) {
      int r = ::poll(fds_.data(), fds_.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = -errno;
        return Wait::FAILED;
      }
      if (fds_[n_pcm_].revents) return Wait::STOP;
      revents = 0;
      if (int e = snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), n_pcm_,
                                                   &revents);
          e < 0) {
        err = e;
        return Wait::FAILED;
      }
      return Wait::READY;
    }
  }

 private:
  snd_pcm_t* pcm_;
  std::vector<pollfd> fds_;
  unsigned n_pcm_ = 0;
};

std::string describe(int err, Direction dir) {
  if (err == -EPIPE)
    return dir == Direction::CAPTURE ? "buffer overrun" : "buffer underrun";
  if (err == -ESTRPIPE) return "stream suspended";
  return alsa_error_text(err);
}

class Reporter {
 public:
  Reporter(Direction dir, StreamHealth* health) : dir_(dir), health_(health) {}
  void operator()(std::string_view what) const {
    if (dir_ == Direction::CAPTURE)
      log_err("an error occurred on stream: {}", what);
    else
      log_err("an error occurred on output stream: {}", what);
  }
  Direction direction() const { return dir_; }

  void xrun() const {
    if (health_) health_->count_xrun();
  }
  void recovered(std::string why) const {
    if (health_) health_->recovered(std::move(why));
  }
  void state(StreamHealth::State s, std::string why) const {
    if (health_) health_->set(s, std::move(why));
  }
  bool wants_latency() const { return health_ != nullptr; }
  void latency(std::int64_t us) const {
    if (health_) health_->set_latency_us(us);
  }

 private:
  Direction dir_;
  StreamHealth* health_;
};

/// Reports `err` and lets ALSA repair the stream; an error when it cannot.
Result<void, AudioError> recover(OpenStream& s, int err,
                                 const Reporter& report) {
  const auto why = describe(err, report.direction());
  report(why);
  if (err == -EPIPE) report.xrun();
  snd_pcm_t* p = s.pcm.get();
  if (int e = snd_pcm_recover(p, err, 1); e < 0)
    return fail(AudioError::not_available(
        fmt::format("cannot recover the stream: {}", alsa_error_text(e))));
  // A recovered capture stream is only prepared; reading needs it running.
  if (report.direction() == Direction::CAPTURE) {
    if (int e = snd_pcm_start(p); e < 0)
      return fail(AudioError::not_available(
          fmt::format("cannot restart the stream: {}", alsa_error_text(e))));
  }
  report.recovered(why);
  return {};
}

/// Turns poll trouble into an error number for recover(), or 0 when the
/// device state is fine.
int error_in_state(snd_pcm_t* p) {
  switch (snd_pcm_state(p)) {
    case SND_PCM_STATE_XRUN:
      return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
      return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
      return -ENODEV;
    default:
      return 0;
  }
}

/// Waits until the device has data or room, or a stop is requested
/// (false). An overrun, underrun or suspend reported meanwhile is repaired
/// and reported; anything else ends the stream with an error.
Result<bool, AudioError> wait_for_device(PollSet& poll_set, OpenStream& s,
                                         const Reporter& report) {
  unsigned short revents = 0;
  int err = 0;
  switch (poll_set.wait(revents, err)) {
    case Wait::STOP:
      return false;
    case Wait::FAILED:
      return fail(AudioError::not_available(
          fmt::format("cannot wait for the device: {}", alsa_error_text(err))));
    case Wait::READY:
      break;
  }
  if (revents & (POLLERR | POLLHUP)) {
    int e = error_in_state(s.pcm.get());
    if (e == 0) e = -EIO;  // an error the state does not explain
    if (e != -EPIPE && e != -ESTRPIPE)
      return fail(AudioError::not_available(describe(e, report.direction())));
    if (auto r = recover(s, e, report); !r) return fail(r.error());
  }
  return true;
}

template <class Pump>
Result<void, AudioError> keep_streaming(const StreamTarget& t, Direction dir,
                                        std::stop_token stop, Pump pump) {
  const Reporter report(dir, t.health);
  Waker waker;
  std::stop_callback on_stop(stop, [&waker] { waker.wake(); });
  auto open = [&] {
    return open_stream(t.device, dir, t.channels, t.sample_rate, t.timing);
  };
  auto first = open();
  if (!first) {
    report.state(StreamHealth::State::FAILED, first.error().message);
    return fail(first.error());
  }
  std::optional<OpenStream> s(std::move(*first));
  for (;;) {
    auto r = pump(*s, waker, report);
    if (r) return {};
    report(r.error().message);
    report.state(StreamHealth::State::RECOVERING, r.error().message);
    s.reset();  // closed before the pause: the device may be exclusive
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
        first_retry_pause);
    for (;;) {
      if (waker.sleep_for(pause)) return {};
      auto again = open();
      if (again) {
        s.emplace(std::move(*again));
        report.recovered({});
        break;
      }
      report(again.error().message);
      report.state(StreamHealth::State::RECOVERING, again.error().message);
      pause =
          std::min<std::chrono::milliseconds>(pause * 2, longest_retry_pause);
    }
  }
}

// When the newest frame just read was captured: the device's timestamp of
// its last position update where it gives a plausible one, else the time
// of the read; either way less the frames captured after it that are still
// buffered (the status delay).
class CaptureClock {
 public:
  explicit CaptureClock(std::uint32_t rate) : rate_(std::max(rate, 1u)) {
    snd_pcm_status_t* raw = nullptr;
    if (snd_pcm_status_malloc(&raw) == 0) status_.reset(raw);
  }

  std::int64_t newest_read(snd_pcm_t* p) {
    std::int64_t stamp = 0;
    snd_pcm_sframes_t behind = 0;
    if (status_ && snd_pcm_status(p, status_.get()) == 0) {
      snd_htimestamp_t ts{};
      snd_pcm_status_get_htstamp(status_.get(), &ts);
      stamp = static_cast<std::int64_t>(ts.tv_sec) * 1000000 +
              ts.tv_nsec / 1000;
      behind = snd_pcm_status_get_delay(status_.get());
    } else {
      behind = snd_pcm_avail_update(p);
    }
    const std::int64_t now = wall_clock_us();
    // A stamp off the wall clock by this much is not one of ours (a
    // monotonic clock, or none at all).
    constexpr std::int64_t plausible_us = 1000000;
    if (stamp <= 0 || stamp > now || now - stamp > plausible_us) {
      if (!fell_back_) {
        log_out("capture device gives no timestamps: capture times are read "
                "times less the frames still buffered");
        fell_back_ = true;
      }
      stamp = now;
    }
    if (behind < 0) behind = 0;
    return stamp - static_cast<std::int64_t>(behind) * 1000000 / rate_;
  }

 private:
  struct StatusFree {
    void operator()(snd_pcm_status_t* s) const { snd_pcm_status_free(s); }
  };
  std::uint32_t rate_;
  std::unique_ptr<snd_pcm_status_t, StatusFree> status_;
  bool fell_back_ = false;  // said once per stream
};

}  // namespace

Result<SampleBlock, AudioError> make_block(std::vector<float> interleaved,
                                           std::uint16_t channels) {
  const std::size_t len = interleaved.size();
  const std::size_t frames =
      len >= channels && channels > 0 ? len / channels : 1;
  if (frames * channels != len)
    return fail(AudioError::unknown(fmt::format(
        "incompatible shape: {} samples do not fill {} frames of {} channels",
        len, frames, channels)));
  SampleBlock b;
  b.samples = std::move(interleaved);
  b.frames = frames;
  b.channels = channels;
  return b;
}

Result<void, AudioError> run_capture(const StreamTarget& target,
                                     const InputCallback& callback,
                                     std::stop_token stop) {
  CaptureClock clock(target.sample_rate);
  auto pump = [&](OpenStream& s, Waker& waker,
                  const Reporter& report) -> Result<void, AudioError> {
    snd_pcm_t* p = s.pcm.get();
    if (int e = snd_pcm_start(p); e < 0)
      return fail(AudioError::not_available(
          fmt::format("cannot start capture: {}", alsa_error_text(e))));
    PollSet poll_set(p, waker);
    const std::size_t period_samples = s.period_frames * s.channels;
    std::vector<std::byte> raw;
    if (s.format != SampleFormat::F32)
      raw.resize(period_samples * bytes_per_sample(s.format));
    for (;;) {
      auto ready = wait_for_device(poll_set, s, report);
      if (!ready) return fail(ready.error());
      if (!*ready) return {};
      bool read_any = false;
      for (;;) {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(p);
        if (avail < 0) {
          if (auto r = recover(s, static_cast<int>(avail), report); !r)
            return r;
          break;
        }
        if (static_cast<snd_pcm_uframes_t>(avail) < s.period_frames) {
          // A plugin over a sound server reports the device readable once
          // the server has sent some data, before a whole period is there,
          // and stays readable: polling again at once would spin until the
          // period is complete. Wait for the missing frames instead.
          if (!read_any) {
            auto missing =
                s.period_frames - static_cast<snd_pcm_uframes_t>(avail);
            if (waker.sleep_for(std::chrono::microseconds(
                    missing * 1000000 / std::max(s.sample_rate, 1u))))
              return {};
          }
          break;
        }
        read_any = true;
        std::vector<float> samples(period_samples);
        void* dst = s.format == SampleFormat::F32
                        ? static_cast<void*>(samples.data())
                        : static_cast<void*>(raw.data());
        snd_pcm_sframes_t n = snd_pcm_readi(p, dst, s.period_frames);
        if (n == -EAGAIN) break;
        if (n < 0) {
          if (auto r = recover(s, static_cast<int>(n), report); !r) return r;
          break;
        }
        const std::int64_t captured = clock.newest_read(p);
        samples.resize(static_cast<std::size_t>(n) * s.channels);
        if (s.format != SampleFormat::F32)
          to_float(s.format, raw.data(), samples);
        auto block = make_block(std::move(samples), s.channels);
        if (block) block->capture_time_us = captured;
        callback(std::move(block), s.sample_rate, s.channels);
      }
    }
  };
  return keep_streaming(target, Direction::CAPTURE, stop, pump);
}

Result<void, AudioError> run_playback(const StreamTarget& target,
                                      const SampleSource& source,
                                      std::stop_token stop) {
  auto pump = [&](OpenStream& s, Waker& waker,
                  const Reporter& report) -> Result<void, AudioError> {
    snd_pcm_t* p = s.pcm.get();
    PollSet poll_set(p, waker);
    const std::size_t period_samples = s.period_frames * s.channels;
    std::vector<float> samples(period_samples);
    std::vector<std::byte> raw;
    if (s.format != SampleFormat::F32)
      raw.resize(period_samples * bytes_per_sample(s.format));

    // Writes whole periods while the device has room for them.
    auto write_periods = [&]() -> Result<void, AudioError> {
      for (;;) {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(p);
        if (avail < 0) return recover(s, static_cast<int>(avail), report);
        if (static_cast<snd_pcm_uframes_t>(avail) < s.period_frames) return {};
        bool fell_behind = false;
        for (float& slot : samples) {
          auto v = source();
          if (v) {
            slot = *v;
          } else {
            slot = 0.0f;
            fell_behind = true;
          }
        }
        if (fell_behind) {
          log_err("input stream fell behind: try increasing latency");
          report.xrun();
        }
        const void* src = samples.data();
        if (s.format != SampleFormat::F32) {
          from_float(s.format, samples, raw.data());
          src = raw.data();
        }
        snd_pcm_sframes_t n = snd_pcm_writei(p, src, s.period_frames);
        if (n == -EAGAIN) return {};
        if (n < 0) return recover(s, static_cast<int>(n), report);
        // What the output node aligns playout with: the time a sample
        // written now takes to sound.
        if (snd_pcm_sframes_t queued = 0;
            report.wants_latency() && snd_pcm_delay(p, &queued) == 0 &&
            queued >= 0)
          report.latency(static_cast<std::int64_t>(queued) * 1000000 /
                         std::max(s.sample_rate, 1u));
      }
    };

    if (auto r = write_periods(); !r) return r;
    for (;;) {
      auto ready = wait_for_device(poll_set, s, report);
      if (!ready) return fail(ready.error());
      if (!*ready) return {};
      if (auto r = write_periods(); !r) return r;
    }
  };
  return keep_streaming(target, Direction::PLAYBACK, stop, pump);
}

}  // namespace zarbo::audio::device
