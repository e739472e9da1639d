#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "hardware/color.hpp"
#include "hardware/serial_port.hpp"
#include "remote.pb.h"

namespace zarbo::hardware {

/// The byte that starts, or is, every frame of the board protocol.
enum class LEDSerialControllerInstruction : std::uint8_t {
  CONNECT = 0x00,
  ALREADY_CONNECTED = 0x01,
  INIT = 0x02,
  DATA = 0x03,
  ACK = 0x04,
  ERROR = 0x05,
};

/// The instruction a byte stands for; bytes 0x06 and up are none.
std::optional<LEDSerialControllerInstruction> instruction_from_byte(
    std::uint8_t byte);

/// The instruction's name, e.g. "ALREADY_CONNECTED".
std::string_view to_string(LEDSerialControllerInstruction instruction);

/// A failure of the serial line itself.
struct SerialControllerError {
  enum class Kind : std::uint8_t {
    SERIAL_PORT_UNAVAILABLE,
    SERIAL_PORT_CONFIG_ERROR,
    CONNECTION_TIMEOUT,
    IO_ERROR,
  };
  Kind kind;
  std::string message;  // the underlying description; empty for a timeout
};

/// "serial port is not available: ...", "IO error: ..." and so on.
std::string to_string(const SerialControllerError& error);

/// A failure while announcing the strips to the board.
struct LEDSerialControllerError {
  enum class Kind : std::uint8_t { IO_ERROR, INVALID_PARAMETER, OUT_OF_SYNC };
  Kind kind;
  std::string message;
};

/// "IO error: ...", the bare message, or "out of sync: ...".
std::string to_string(const LEDSerialControllerError& error);

/// How long the protocol waits. Only tests shorten these.
struct LEDSerialControllerTiming {
  /// Limit for every read and every write.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  /// Pause between connection attempts, and after the board accepted.
  std::chrono::milliseconds pause{std::chrono::seconds(1)};
};

/// The host side of the LED board protocol over one serial port. Every
/// operation blocks (up to the timeout per read or write, plus pauses), so
/// it belongs on a thread of its own, never on the runtime's threads.
/// Thread safety: one thread at a time; not shared.
class LEDSerialController {
 public:
  /// Writes "opening serial port: <quoted path>", opens the port of
  /// `lights.serial_port()` and applies `settings`.
  static Result<LEDSerialController, SerialControllerError> create(
      ::proto::grpc::Lights lights, const SerialSettings& settings,
      const LEDSerialControllerTiming& timing = {});

  /// The handshake: CONNECT until the board answers ALREADY_CONNECTED, then
  /// a pause and a drain of whatever the board still sends. Takes at least
  /// one pause plus one timeout.
  Result<void, SerialControllerError> connect();

  /// Sends the strip count and each strip's pin and LED count, checking every
  /// echo, then waits for ACK.
  Result<void, LEDSerialControllerError> configure();

  /// Sends one colour and waits for its ACK.
  Result<void, SerialControllerError> update_color(Color color);

  /// Reads until ACK; other instructions are logged and skipped, other bytes
  /// skipped silently. Fails only when the line fails or stays silent.
  Result<void, SerialControllerError> wait_for_ack();

  const ::proto::grpc::Lights& lights() const { return lights_; }

  /// Fired from another thread, it ends the operation under way and fails
  /// every later one at once ("IO error: operation cancelled"), pauses
  /// included, so the thread driving the board can be ended at any time.
  const std::shared_ptr<CancelSignal>& cancel_signal() const {
    return cancel_;
  }

 private:
  LEDSerialController(SerialPort port, ::proto::grpc::Lights lights,
                      const LEDSerialControllerTiming& timing)
      : port_(std::move(port)), lights_(std::move(lights)), timing_(timing) {
    port_.set_cancel(cancel_);
  }

  Result<void, SerialControllerError> write(
      std::span<const std::uint8_t> bytes);
  Result<void, SerialControllerError> read(std::span<std::uint8_t> bytes);

  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
  SerialPort port_;
  ::proto::grpc::Lights lights_;
  LEDSerialControllerTiming timing_;
};

}  // namespace zarbo::hardware
