#include "hardware/serial_port.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace zarbo::hardware {
namespace {

SerialPortError system_error(int err) {
  return {std::generic_category().message(err)};
}

SerialPortError last_error() { return system_error(errno); }

bool baud_constant(std::uint32_t baud, speed_t& out) {
  struct Entry {
    std::uint32_t baud;
    speed_t speed;
  };
  static constexpr Entry table[] = {
      {50, B50},           {75, B75},           {110, B110},
      {134, B134},         {150, B150},         {200, B200},
      {300, B300},         {600, B600},         {1200, B1200},
      {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},
      {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& e : table) {
    if (e.baud == baud) {
      out = e.speed;
      return true;
    }
  }
  return false;
}

// Milliseconds left until `deadline`, rounded up so a poll never returns
// just before it.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7fffffff ? 0x7fffffff
                                   : static_cast<int>(left.count());
}

// True when some process has `rdev` as its controlling terminal (field 7
// of /proc/<pid>/stat). Asking the terminal itself (TIOCGSID) answers only
// for our own controlling terminal, not for a user's shell on another.
bool controls_some_session(dev_t rdev) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  std::string stat_path;
  char buf[1024];
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    stat_path = fmt::format("/proc/{}/stat", e->d_name);
    int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name may hold anything, so fields are counted after its
    // closing parenthesis: state, ppid, pgrp, session, tty_nr.
    const char* p = std::strrchr(buf, ')');
    char state;
    long ppid, pgrp, session;
    unsigned long tty_nr;
    if (!p || std::sscanf(p + 1, " %c %ld %ld %ld %lu", &state, &ppid, &pgrp,
                          &session, &tty_nr) != 5)
      continue;
    unsigned tty_major = (tty_nr >> 8) & 0xfff;
    unsigned tty_minor = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
    if (tty_nr != 0 && tty_major == major(rdev) && tty_minor == minor(rdev)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Terminals that belong to people rather than to LED boards: /dev/tty,
// /dev/console, /dev/ptmx, the virtual consoles, and any terminal that is
// a session's controlling terminal. Serial adapters and free
// pseudo-terminals pass.
std::optional<SerialPortError> refuse_terminal(dev_t rdev) {
  const unsigned maj = major(rdev), min = minor(rdev);
  if (maj == 5 && min <= 2)
    return SerialPortError{"not a serial port: a console or terminal alias"};
  if (maj == 4 && min < 64)
    return SerialPortError{"not a serial port: a virtual console"};
  if (controls_some_session(rdev))
    return SerialPortError{
        "not a serial port: the controlling terminal of a session"};
  return std::nullopt;
}

}  // namespace

Result<SerialPort, SerialPortError> SerialPort::open(const std::string& path) {
  // Refuse anything that is not a character device before opening it: a FIFO
  // or a regular file named by a remote client must never be opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  if (!S_ISCHR(st.st_mode)) {
    return fail(SerialPortError{"not a character device"});
  }
  if (auto refused = refuse_terminal(st.st_rdev)) return fail(*refused);

  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  SerialPort port(fd);

  // The name may have changed between stat and open.
  const dev_t checked = st.st_rdev;
  if (::fstat(fd, &st) != 0) return fail(last_error());
  if (!S_ISCHR(st.st_mode)) {
    return fail(SerialPortError{"not a character device"});
  }
  if (st.st_rdev != checked) {
    return fail(SerialPortError{"device changed while opening"});
  }
  if (!::isatty(fd)) return fail(SerialPortError{"not a terminal"});
  pid_t session = 0;
  if (::ioctl(fd, TIOCGSID, &session) == 0) {
    return fail(SerialPortError{
        "not a serial port: the controlling terminal of a session"});
  }

  // TIOCEXCL keeps other processes out but not root; the lock also keeps out
  // a second controller in this process, whose bytes would interleave.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(last_error());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(SerialPortError{"device is in use by another controller"});
    }
    return fail(last_error());
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(last_error());
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL |
                                        ISIG | IEXTEN);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_iflag &=
      ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IGNBRK | IUCLC | PARMRK);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(last_error());
  if (::tcflush(fd, TCIOFLUSH) != 0) return fail(last_error());
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      cancel_(std::move(other.cancel_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

// Waits for `events` until `deadline` or the cancel signal. Success means
// the caller may try the operation (POLLHUP and POLLERR included: the read
// or write then reports what went wrong).
Result<void, SerialPortError> SerialPort::wait_ready(
    short events, std::chrono::steady_clock::time_point deadline) const {
  static constexpr int cancel_check_ms = 50;
  const int cancel_fd = cancel_ ? cancel_->pollable() : -1;
  for (;;) {
    if (cancel_ && cancel_->fired())
      return fail(SerialPortError{"operation cancelled"});
    pollfd p[2] = {{fd_, events, 0}, {cancel_fd, POLLIN, 0}};
    int wait = remaining_ms(deadline);
    // Without a pollable signal, look at the switch now and then.
    if (cancel_ && cancel_fd < 0) wait = std::min(wait, cancel_check_ms);
    const int n = ::poll(p, cancel_fd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (cancel_ && cancel_->fired())
      return fail(SerialPortError{"operation cancelled"});
    if (p[0].revents & POLLNVAL) return fail(system_error(EBADF));
    if (p[0].revents != 0) return {};
    if (remaining_ms(deadline) == 0)
      return fail(SerialPortError{"operation timed out"});
  }
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() noexcept {
  if (fd_ >= 0) {
    // The exclusive flag outlives this descriptor while others hold the
    // device open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<void, SerialPortError> SerialPort::apply(const SerialSettings& s) {
  speed_t speed{};
  if (!baud_constant(s.baud_rate, speed)) {
    return fail(
        SerialPortError{fmt::format("unsupported baud rate {}", s.baud_rate)});
  }
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) return fail(last_error());
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
    return fail(last_error());
  }

  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (s.data_bits) {
    case DataBits::FIVE:
      tio.c_cflag |= CS5;
      break;
    case DataBits::SIX:
      tio.c_cflag |= CS6;
      break;
    case DataBits::SEVEN:
      tio.c_cflag |= CS7;
      break;
    case DataBits::EIGHT:
      tio.c_cflag |= CS8;
      break;
  }

  tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP);
  switch (s.parity) {
    case Parity::NONE:
      tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
      break;
    case Parity::ODD:
      tio.c_cflag |= PARENB | PARODD;
      tio.c_iflag |= INPCK;
      break;
    case Parity::EVEN:
      tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
      tio.c_cflag |= PARENB;
      tio.c_iflag |= INPCK;
      break;
  }

  if (s.stop_bits == StopBits::TWO) {
    tio.c_cflag |= CSTOPB;
  } else {
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  }

  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  if (s.flow_control == FlowControl::SOFTWARE) tio.c_iflag |= IXON | IXOFF;
  if (s.flow_control == FlowControl::HARDWARE) tio.c_cflag |= CRTSCTS;

  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return fail(last_error());
  return {};
}

Result<void, SerialPortError> SerialPort::write_all(
    std::span<const std::uint8_t> bytes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (cancel_ && cancel_->fired())
    return fail(SerialPortError{"operation cancelled"});
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(last_error());
    if (auto ready = wait_ready(POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

Result<void, SerialPortError> SerialPort::read_exact(
    std::span<std::uint8_t> out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!out.empty()) {
    if (auto ready = wait_ready(POLLIN, deadline); !ready) return ready;
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n > 0) {
      out = out.subspan(static_cast<std::size_t>(n));
    } else if (n == 0) {
      // Readiness without data: the device has gone away.
      return fail(SerialPortError{"device disconnected"});
    } else if (errno != EAGAIN && errno != EINTR) {
      return fail(last_error());
    }
  }
  return {};
}

}  // namespace zarbo::hardware
