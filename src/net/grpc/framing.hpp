#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/status.hpp"

namespace zarbo::net::grpc {

/// Largest request message accepted (the usual gRPC default).
constexpr std::size_t max_request_message = 4 * 1024 * 1024;

/// Length-prefixed framing of the gRPC HTTP/2 protocol: one flag byte (0:
/// not compressed) and a four-byte big-endian length before each message.
constexpr std::size_t frame_header_size = 5;

/// Appends `message` framed with flag 0 to `out`.
void append_frame(std::string& out, std::string_view message);

/// Reads the single request message of a unary or server-streaming call
/// from body bytes that arrive in pieces of any size. Bytes after the first
/// complete message are ignored without being kept.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message = max_request_message)
      : max_message_(max_message) {}

  /// Takes more body bytes. Returns the status that fails the call as soon
  /// as the prefix shows the request cannot succeed (compression flag,
  /// size); nothing is buffered beyond the limit.
  std::optional<Status> feed(std::string_view bytes);

  /// As feed(), but stops after the first complete message: the number of
  /// bytes taken, and the failing status in `error`.
  std::size_t take(std::string_view bytes, std::optional<Status>& error);

  /// True once a complete message is read.
  bool done() const { return state_ == State::DONE; }

  /// The body ended: the first complete message, or the missing-message
  /// status when the body ended before one.
  Result<std::string> finish();

  /// Bytes of the message kept so far.
  std::size_t held() const { return message_.size(); }

 private:
  enum class State { HEADER, PAYLOAD, DONE, FAILED };
  std::size_t max_message_;
  State state_ = State::HEADER;
  unsigned char header_[frame_header_size] = {};
  std::size_t have_ = 0;  // bytes of the header or payload read so far
  std::uint32_t length_ = 0;
  std::string message_;
};

/// Reads every request message of a client-streaming call from body bytes
/// that arrive in pieces of any size, with MessageReader's checks.
class MessageSplitter {
 public:
  explicit MessageSplitter(std::size_t max_message = max_request_message);

  /// Takes more body bytes, handing each complete message to `on_message`.
  /// Returns the status that fails the call.
  std::optional<Status> feed(
      std::string_view bytes,
      const std::function<void(std::string)>& on_message);

 private:
  std::size_t max_message_;
  MessageReader reader_;
};

/// `grpc-message` value: bytes outside printable ASCII and '%' become
/// "%XX" (the gRPC HTTP/2 protocol's percent-encoding).
std::string percent_encode(std::string_view text);

/// Inverse of percent_encode; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

/// Parses a `grpc-timeout` value ("1*8DIGIT unit", unit one of H M S m u
/// n). nullopt when it does not follow that grammar.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value);

}  // namespace zarbo::net::grpc
