/*
 * Encodes and decodes gRPC length-prefixed messages: append_frame writes a flag byte and a
 * four-byte length ahead of each message, MessageReader parses one message from bytes arriving in
 * pieces, and MessageSplitter chains fresh readers to cut a stream into many. Helpers
 * percent-encode status text and parse grpc-timeout values.
 */
#include "net/grpc/framing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zarbo::net::grpc {

// A 300-byte message gets the prefix 00 00 00 01 2C: flag zero, then the length big-endian.
void append_frame(std::string& out, std::string_view message) {
  auto n = static_cast<std::uint32_t>(message.size());
  const char header[frame_header_size] = {
      0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
      static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(header, frame_header_size);
  out.append(message);
}

// Only a failure is reported; bytes past the end of a complete message are silently dropped.
std::optional<Status> MessageReader::feed(std::string_view bytes) {
  std::optional<Status> error;
  take(bytes, error);
  return error;
}

// Stops once one message is complete or has failed and returns the bytes consumed, so a caller can
// hand the remainder to another reader.
std::size_t MessageReader::take(std::string_view bytes,
                                std::optional<Status>& error) {
  const std::size_t size = bytes.size();
  while (!bytes.empty()) {
    switch (state_) {
      case State::DONE:
      case State::FAILED:
        return size - bytes.size();
      case State::HEADER: {
        std::size_t take = std::min(frame_header_size - have_, bytes.size());
        std::copy_n(bytes.data(), take, header_ + have_);
        have_ += take;
        bytes.remove_prefix(take);
        if (have_ < frame_header_size) break;
        unsigned flag = header_[0];
        length_ = (std::uint32_t{header_[1]} << 24) |
                  (std::uint32_t{header_[2]} << 16) |
                  (std::uint32_t{header_[3]} << 8) | header_[4];
        // Flag 1 means a compressed message, which is refused; any other non-zero flag is
        // malformed.
        if (flag == 1) {
          state_ = State::FAILED;
          error = Status::unimplemented(
              "Message compressed, compression support not enabled.");
          return size - bytes.size();
        }
        if (flag != 0) {
          state_ = State::FAILED;
          error = Status::internal(fmt::format(
              "protocol error: received message with invalid compression "
              "flag: {} (valid flags are 0 and 1), while sending request",
              flag));
          return size - bytes.size();
        }
        // The limit is checked from the prefix alone, before any payload byte is stored.
        if (length_ > max_message_) {
          state_ = State::FAILED;
          error = Status::resource_exhausted(
              fmt::format("Received message larger than max ({} vs. {})",
                          length_, max_message_));
          return size - bytes.size();
        }
        have_ = 0;
        // Room grows with the bytes that arrive, not with what the prefix
        // claims: a peer that announces 4 MiB and sends nothing costs
        // nothing.
        message_.reserve(std::min<std::size_t>(length_, 64 * 1024));
        state_ = length_ == 0 ? State::DONE : State::PAYLOAD;
        break;
      }
      case State::PAYLOAD: {
        std::size_t take = std::min<std::size_t>(length_ - have_, bytes.size());
        message_.append(bytes.data(), take);
        have_ += take;
        bytes.remove_prefix(take);
        if (have_ == length_) state_ = State::DONE;
        break;
      }
    }
  }
  // Every byte was used: the message is still partial or ended exactly at the input's end.
  return size;
}

MessageSplitter::MessageSplitter(std::size_t max_message)
    : max_message_(max_message), reader_(max_message) {}

std::optional<Status> MessageSplitter::feed(
    std::string_view bytes,
    const std::function<void(std::string)>& on_message) {
  while (!bytes.empty()) {
    std::optional<Status> error;
    // Each pass yields at most one message and trims what it used, so three messages in one chunk
    // give three on_message calls.
    bytes.remove_prefix(reader_.take(bytes, error));
    if (error) return error;
    if (reader_.done()) {
      on_message(std::move(*reader_.finish()));
      // A new reader restarts at the header; the previous message was moved out.
      reader_ = MessageReader(max_message_);
    }
  }
  return std::nullopt;
}

// A body that ends mid-frame is reported as a missing message.
Result<std::string> MessageReader::finish() {
  if (state_ != State::DONE)
    return fail(Status::internal("Missing request message."));
  return std::move(message_);
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Printable ASCII except '%' passes through; other bytes become upper-case %XX, so a newline
  // gives %0A.
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' not followed by two hex digits stays literal, so "%zz" and a trailing "%4" pass
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Takes one to eight digits and a unit letter; anything else gives nullopt, so make_call_head
// leaves the call without a deadline.
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value) {
  using namespace std::chrono;
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Eight digits of hours overflow nanoseconds: clamp to a far deadline.
  constexpr std::int64_t far_hours = 100000;
  switch (value.back()) {
    case 'H':
      return hours(std::min(n, far_hours));
    case 'M':
      return minutes(std::min(n, far_hours * 60));
    case 'S':
      // Eight digits of seconds, 10^17 nanoseconds at most, stay well inside the int64 range.
      return seconds(n);
    case 'm':
      return milliseconds(n);
    case 'u':
      return microseconds(n);
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

}  // namespace zarbo::net::grpc
