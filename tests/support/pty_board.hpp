#pragma once

// A stand-in for the LED controller board on the master side of a
// pseudo-terminal: the code under test opens path() like a real serial
// device. The board answers as the firmware does (ALREADY_CONNECTED, echoes
// of every configuration value, ACK after a configuration and after each
// colour) and misbehaves on demand.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarbo::test {

/// How the simulated board answers; the default is a well-behaved board.
struct PtyBoardBehaviour {
  using Bytes = std::vector<std::uint8_t>;

  /// Answers to the first CONNECT requests, in order; later requests get
  /// ALREADY_CONNECTED.
  Bytes connect_replies;
  /// Ignore CONNECT requests altogether (a board that is not ready).
  bool ignore_connect = false;
  /// Never send anything.
  bool silent = false;
  /// Stray bytes sent right after accepting a connection.
  Bytes after_accept;
  /// Replacements for configuration echoes, by echo index: 0 is the strip
  /// count, then pin and LED count of strip 0, of strip 1, ...
  std::map<std::size_t, Bytes> echo_overrides;
  /// Bytes sent before every ACK.
  Bytes before_ack;
};

/// Thread safety: the accessors may be called from any thread.
class PtyBoard {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Rgb = std::array<std::uint8_t, 3>;

  using Behaviour = PtyBoardBehaviour;

  explicit PtyBoard(Behaviour behaviour = {})
      : behaviour_(std::move(behaviour)) {
    termios raw{};
    cfmakeraw(&raw);
    char name[128] = {};
    // The slave stays open here too, so the master never reads EIO between
    // the host's opens and the line keeps its settings.
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  PtyBoard(const PtyBoard&) = delete;
  PtyBoard& operator=(const PtyBoard&) = delete;

  ~PtyBoard() { unplug(); }

  /// The device path to open, e.g. /dev/pts/3.
  const std::string& path() const { return path_; }

  /// The slave side's descriptor, for inspecting the line settings.
  int slave_fd() const { return slave_; }

  /// Stops answering and closes both sides, as when the board is unplugged.
  void unplug() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (int* fd : {&master_, &slave_, &stop_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  /// Writes bytes to the host now.
  void send(const Bytes& bytes) {
    std::lock_guard lock(write_mutex_);
    write_all(bytes);
  }

  /// Every byte the host has sent so far.
  Bytes received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  /// The colours of every complete DATA frame so far.
  std::vector<Rgb> colors() const {
    std::lock_guard lock(mutex_);
    return colors_;
  }

  std::size_t connect_requests() const {
    std::lock_guard lock(mutex_);
    return connect_requests_;
  }

  /// Waits until `done` holds for this board, or `timeout` passes.
  bool wait_until(const std::function<bool(const PtyBoard&)>& done,
                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }

  bool wait_for_colors(std::size_t n, std::chrono::milliseconds timeout) {
    return wait_until([n](const PtyBoard& b) { return b.colors().size() >= n; },
                      timeout);
  }

 private:
  enum class State { IDLE, COUNT, PIN, LIGHTS, DATA };

  void run() {
    std::uint8_t buf[256];
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        // Nobody holds the slave side for a moment; avoid a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) on_byte(buf[i]);
    }
  }

  void on_byte(std::uint8_t b) {
    std::unique_lock lock(mutex_);
    received_.push_back(b);
    switch (state_) {
      case State::IDLE:
        if (b == 0x00) {
          std::size_t i = connect_requests_++;
          lock.unlock();
          if (behaviour_.ignore_connect) break;
          if (i < behaviour_.connect_replies.size()) {
            reply({behaviour_.connect_replies[i]});
          } else {
            reply({0x01});
            reply(behaviour_.after_accept);
          }
        } else if (b == 0x02) {
          begin(State::COUNT, 4);
          echo_index_ = 0;
        } else if (b == 0x03) {
          begin(State::DATA, 3);
        }
        break;
      case State::COUNT:
      case State::PIN:
      case State::LIGHTS:
      case State::DATA:
        frame_.push_back(b);
        if (frame_.size() == need_) finish_frame(lock);
        break;
    }
    changed_.notify_all();
  }

  void begin(State s, std::size_t need) {
    state_ = s;
    need_ = need;
    frame_.clear();
  }

  void finish_frame(std::unique_lock<std::mutex>& lock) {
    Bytes frame = frame_;
    State s = state_;
    if (s == State::DATA) {
      colors_.push_back({frame[0], frame[1], frame[2]});
      state_ = State::IDLE;
      lock.unlock();
      ack();
      return;
    }
    if (s == State::COUNT) {
      strips_left_ = static_cast<std::int32_t>(
          std::uint32_t{frame[0]} | std::uint32_t{frame[1]} << 8 |
          std::uint32_t{frame[2]} << 16 | std::uint32_t{frame[3]} << 24);
    }
    if (s == State::LIGHTS) --strips_left_;
    bool done = strips_left_ <= 0;
    if (done) {
      state_ = State::IDLE;
    } else if (s == State::PIN) {
      begin(State::LIGHTS, 4);
    } else {
      begin(State::PIN, 1);
    }
    auto echo = behaviour_.echo_overrides.find(echo_index_++);
    lock.unlock();
    reply(echo == behaviour_.echo_overrides.end() ? frame : echo->second);
    if (done) ack();
  }

  void ack() {
    reply(behaviour_.before_ack);
    reply({0x04});
  }

  void reply(const Bytes& bytes) {
    if (behaviour_.silent || bytes.empty()) return;
    std::lock_guard lock(write_mutex_);
    write_all(bytes);
  }

  void write_all(const Bytes& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return;
      }
    }
  }

  Behaviour behaviour_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;
  int stop_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Bytes received_;
  std::vector<Rgb> colors_;
  std::size_t connect_requests_ = 0;
  State state_ = State::IDLE;
  std::size_t need_ = 0;
  Bytes frame_;
  std::int32_t strips_left_ = 0;
  std::size_t echo_index_ = 0;

  std::mutex write_mutex_;
};

}  // namespace zarbo::test
