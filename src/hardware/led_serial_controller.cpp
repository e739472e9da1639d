/*
 * Drives an LED board over a serial port with a byte-level handshake, and calls must follow its
 * order. create() opens and configures the port. connect() repeats CONNECT until the board answers
 * ALREADY_CONNECTED, then drains leftover input. configure() sends INIT and the strip layout,
 * checking each value's echo. update_color() sends one colour and waits for ACK. Port failures
 * become SerialControllerError, which configure() lifts into LEDSerialControllerError alongside
 * echo mismatches and out-of-range settings.
 */
#include "hardware/led_serial_controller.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <thread>

#include "common/log.hpp"
#include "proto/text_forms.hpp"

namespace zarbo::hardware {
namespace {

using Instruction = LEDSerialControllerInstruction;

constexpr std::uint8_t byte_of(Instruction i) {
  return static_cast<std::uint8_t>(i);
}

// Protocol integers are two's-complement int32, least significant byte first.
std::array<std::uint8_t, 4> le_bytes(std::int32_t v) {
  // Example: -2 is sent as FE FF FF FF, and 300 as 2C 01 00 00.
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

std::int32_t from_le(const std::array<std::uint8_t, 4>& b) {
  std::uint32_t u = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                    std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  // The cast back to signed undoes le_bytes, so a round trip returns the original value.
  return static_cast<std::int32_t>(u);
}

// Keeps the port's message but reports every port failure as IO_ERROR.
SerialControllerError io_error(SerialPortError e) {
  return {SerialControllerError::Kind::IO_ERROR, std::move(e.message)};
}

// Only the message survives: every SerialControllerError, whatever its kind, becomes IO_ERROR.
LEDSerialControllerError lift(SerialControllerError e) {
  return {LEDSerialControllerError::Kind::IO_ERROR, std::move(e.message)};
}

LEDSerialControllerError out_of_sync(std::string message) {
  return {LEDSerialControllerError::Kind::OUT_OF_SYNC, std::move(message)};
}

LEDSerialControllerError invalid_parameter(std::string message) {
  return {LEDSerialControllerError::Kind::INVALID_PARAMETER,
          std::move(message)};
}

}  // namespace

std::optional<LEDSerialControllerInstruction> instruction_from_byte(
    std::uint8_t byte) {
  // Any byte up to ERROR's value is cast as is; bytes above it yield nullopt.
  if (byte > byte_of(Instruction::ERROR)) return std::nullopt;
  return static_cast<Instruction>(byte);
}

std::string_view to_string(LEDSerialControllerInstruction instruction) {
  switch (instruction) {
    case Instruction::CONNECT:
      return "CONNECT";
    case Instruction::ALREADY_CONNECTED:
      return "ALREADY_CONNECTED";
    case Instruction::INIT:
      return "INIT";
    case Instruction::DATA:
      return "DATA";
    case Instruction::ACK:
      return "ACK";
    case Instruction::ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

std::string to_string(const SerialControllerError& error) {
  using Kind = SerialControllerError::Kind;
  switch (error.kind) {
    case Kind::SERIAL_PORT_UNAVAILABLE:
      return fmt::format("serial port is not available: {}", error.message);
    case Kind::SERIAL_PORT_CONFIG_ERROR:
      return fmt::format("serial port configuration failed: {}", error.message);
    case Kind::CONNECTION_TIMEOUT:
      return "serial connection attempt timeout";
    case Kind::IO_ERROR:
      return fmt::format("IO error: {}", error.message);
  }
  return error.message;
}

std::string to_string(const LEDSerialControllerError& error) {
  using Kind = LEDSerialControllerError::Kind;
  switch (error.kind) {
    case Kind::IO_ERROR:
      return fmt::format("IO error: {}", error.message);
    case Kind::INVALID_PARAMETER:
      return error.message;
    case Kind::OUT_OF_SYNC:
      return fmt::format("out of sync: {}", error.message);
  }
  return error.message;
}

Result<LEDSerialController, SerialControllerError> LEDSerialController::create(
    ::proto::grpc::Lights lights, const SerialSettings& settings,
    const LEDSerialControllerTiming& timing) {
  using Kind = SerialControllerError::Kind;
  log_out("opening serial port: {}", proto::quote(lights.serial_port()));

  auto port = SerialPort::open(lights.serial_port());
  if (!port) {
    return fail(SerialControllerError{Kind::SERIAL_PORT_UNAVAILABLE,
                                      std::move(port.error().message)});
  }
  if (auto applied = port->apply(settings); !applied) {
    return fail(SerialControllerError{Kind::SERIAL_PORT_CONFIG_ERROR,
                                      std::move(applied.error().message)});
  }
  // A zero or negative timeout is refused before it reaches the port, as CONNECTION_TIMEOUT with
  // no message.
  if (timing.timeout.count() <= 0) {
    return fail(SerialControllerError{Kind::CONNECTION_TIMEOUT, {}});
  }
  // Every later read waits at most this long. connect() relies on this both to end a silent
  // handshake and to end the input drain.
  port->set_timeout(timing.timeout);
  return LEDSerialController(std::move(*port), std::move(lights), timing);
}

Result<void, SerialControllerError> LEDSerialController::write(
    std::span<const std::uint8_t> bytes) {
  if (auto r = port_.write_all(bytes); !r) return fail(io_error(r.error()));
  return {};
}

Result<void, SerialControllerError> LEDSerialController::read(
    std::span<std::uint8_t> bytes) {
  if (auto r = port_.read_exact(bytes); !r) return fail(io_error(r.error()));
  return {};
}

Result<void, SerialControllerError> LEDSerialController::connect() {
  const std::uint8_t request[] = {byte_of(Instruction::CONNECT)};
  for (;;) {
    log_out("waiting for device ...");
    if (auto r = write(request); !r) return r;
    std::uint8_t reply[1];
    // A silent board ends the handshake; any answer but acceptance is retried.
    if (auto r = read(reply); !r) return r;
    if (reply[0] == byte_of(Instruction::ALREADY_CONNECTED)) break;
    // pause() returns early once the cancel signal fires, but its result is not checked. The loop
    // keeps asking, and only a failed write or read stops it.
    cancel_->pause(timing_.pause);
  }
  log_out("connected to device");
  // Gives the board time to finish what it sends after accepting, before the drain starts.
  cancel_->pause(timing_.pause);

  // Whatever the board sent before settling is discarded; the read that ends
  // the drain (normally the timeout) is not an error.
  std::uint8_t discard[1];
  while (port_.read_exact(discard)) {
  }
  log_out("drained input buffer");
  return {};
}

Result<void, LEDSerialControllerError> LEDSerialController::configure() {
  const std::uint8_t init[] = {byte_of(Instruction::INIT)};
  // After INIT, the board expects the strip count, then each strip's pin and light count, echoing
  // each value back.
  if (auto r = write(init); !r) return fail(lift(r.error()));

  const auto& strips = lights_.strips();
  const auto count = static_cast<std::int64_t>(strips.size());
  // The count is held in 64 bits so it can be compared with the int32 limit before it is narrowed.
  if (count > std::numeric_limits<std::int32_t>::max()) {
    return fail(invalid_parameter(
        fmt::format("number of light strips ({}) does not fit i32", count)));
  }
  const auto n = static_cast<std::int32_t>(count);
  if (auto r = write(le_bytes(n)); !r) return fail(lift(r.error()));
  std::array<std::uint8_t, 4> echo{};
  if (auto r = read(echo); !r) return fail(lift(r.error()));
  // The echo must match exactly. Any other value means the two sides disagree on their place in
  // the exchange.
  if (std::int32_t m = from_le(echo); m != n) {
    return fail(out_of_sync(fmt::format(
        "received unexpected value from device setting num_strips ({} but "
        "expected {})",
        m, n)));
  }

  for (int i = 0; i < strips.size(); ++i) {
    const auto& strip = strips[i];
    const std::int32_t pin = strip.pin();
    // Pins go as one signed byte, so only -128..127 can be sent. For example, pin 200 is refused
    // rather than wrapped to -56.
    if (pin < std::numeric_limits<std::int8_t>::min() ||
        pin > std::numeric_limits<std::int8_t>::max()) {
      return fail(invalid_parameter(
          fmt::format("data pin ({}) of strip {} does not fit i8", pin, i)));
    }
    // Narrowing through int8 and then uint8 gives the two's-complement byte, so pin -1 is sent as
    // 0xFF.
    const std::uint8_t pin_byte[] = {
        static_cast<std::uint8_t>(static_cast<std::int8_t>(pin))};
    if (auto r = write(pin_byte); !r) return fail(lift(r.error()));
    std::uint8_t pin_echo[1];
    if (auto r = read(pin_echo); !r) return fail(lift(r.error()));
    if (pin_echo[0] != pin_byte[0]) {
      return fail(out_of_sync(fmt::format(
          "received unexpected value from device setting pin for strip {} "
          "(got {} but expected {})",
          i, int{static_cast<std::int8_t>(pin_echo[0])}, pin)));
    }

    // Light counts are not range-checked; the whole int32 is sent and must be echoed back.
    const std::int32_t k = strip.num_lights();
    if (auto r = write(le_bytes(k)); !r) return fail(lift(r.error()));
    if (auto r = read(echo); !r) return fail(lift(r.error()));
    if (std::int32_t m = from_le(echo); m != k) {
      return fail(out_of_sync(fmt::format(
          "received unexpected value from device setting num_lights {} for "
          "strip {}",
          m, i)));
    }
  }

  // After the last strip, the board confirms the whole configuration with ACK.
  if (auto r = wait_for_ack(); !r) return fail(lift(r.error()));
  log_out("device is configured...");
  return {};
}

Result<void, SerialControllerError> LEDSerialController::update_color(
    Color color) {
  // A DATA frame is the instruction followed by r, g and b. The call then blocks until ACK or a
  // failed read.
  const std::uint8_t frame[] = {byte_of(Instruction::DATA), color.r, color.g,
                                color.b};
  if (auto r = write(frame); !r) return r;
  return wait_for_ack();
}

Result<void, SerialControllerError> LEDSerialController::wait_for_ack() {
  for (;;) {
    std::uint8_t byte[1];
    if (auto r = read(byte); !r) return r;
    auto instruction = instruction_from_byte(byte[0]);
    // The loop ends only on ACK or a failed read, so a board that keeps sending other bytes holds
    // the caller until it falls silent past the timeout.
    if (instruction == Instruction::ACK) return {};
    // Known instructions other than ACK are logged; unknown bytes are dropped silently.
    if (instruction) {
      log_out("need {}, but received: {}", to_string(Instruction::ACK),
              to_string(*instruction));
    }
  }
}

}  // namespace zarbo::hardware
