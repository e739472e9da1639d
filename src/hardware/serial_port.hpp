#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"
#include "hardware/cancel_signal.hpp"

namespace zarbo::hardware {

enum class DataBits : std::uint8_t { FIVE = 5, SIX = 6, SEVEN = 7, EIGHT = 8 };
enum class Parity : std::uint8_t { NONE, ODD, EVEN };
enum class StopBits : std::uint8_t { ONE, TWO };
enum class FlowControl : std::uint8_t { NONE, SOFTWARE, HARDWARE };

/// Line settings of a serial port; the defaults are 115200 8N1 without flow
/// control.
struct SerialSettings {
  std::uint32_t baud_rate = 115200;
  DataBits data_bits = DataBits::EIGHT;
  Parity parity = Parity::NONE;
  StopBits stop_bits = StopBits::ONE;
  FlowControl flow_control = FlowControl::NONE;
};

/// Why a serial port operation failed, in words (usually the system's).
struct SerialPortError {
  std::string message;
};

/// An open terminal device in raw byte mode. Every read and write waits with
/// poll(2) for at most the port's timeout, so a silent or stuck device never
/// blocks the caller for longer than that.
/// Thread safety: one thread at a time.
class SerialPort {
 public:
  /// Opens `path` for exclusive reading and writing, as raw bytes, with
  /// pending input and output discarded. Only a character device that is a
  /// terminal is accepted, and not one that people use: /dev/tty,
  /// /dev/console, /dev/ptmx, virtual consoles and any session's
  /// controlling terminal are refused (before opening where the device
  /// number tells). The open itself never blocks (O_NONBLOCK), so a device
  /// waiting for carrier cannot hang the caller.
  static Result<SerialPort, SerialPortError> open(const std::string& path);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  /// Applies baud rate, character size, parity, stop bits and flow control.
  Result<void, SerialPortError> apply(const SerialSettings& settings);

  /// Limit for each later read_exact or write_all call as a whole.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  /// Once `cancel` fires, a read or write waiting on the device fails at
  /// once with "operation cancelled", and so does every later one.
  void set_cancel(std::shared_ptr<const CancelSignal> cancel) {
    cancel_ = std::move(cancel);
  }
  std::chrono::milliseconds timeout() const { return timeout_; }

  /// Writes all of `bytes`, or fails.
  Result<void, SerialPortError> write_all(std::span<const std::uint8_t> bytes);

  /// Fills all of `out`, or fails; a timeout fails with "operation timed out".
  Result<void, SerialPortError> read_exact(std::span<std::uint8_t> out);

  int native_handle() const { return fd_; }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  void close() noexcept;

  Result<void, SerialPortError> wait_ready(
      short events, std::chrono::steady_clock::time_point deadline) const;

  int fd_ = -1;
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
  std::shared_ptr<const CancelSignal> cancel_;
};

}  // namespace zarbo::hardware
