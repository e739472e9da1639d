/*
 * Represents a remote call's outcome as a gRPC status code plus the message the client reads. Each
 * factory fills in one code, so call sites read as Status::not_found(...). A default or
 * value-initialised Status is OK with an empty message.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zarbo {

/// gRPC status codes, with gRPC's numbers.
enum class StatusCode : std::uint8_t {
  // The explicit numbers are gRPC's own. Keep them when adding or reordering entries, since the
  // enum's value is the code.
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

/// The outcome a remote call reports: a code and the text the client reads.
struct Status {
  StatusCode code = StatusCode::OK;
  std::string message;

  // Value-initialised, so the code is OK and the message is empty.
  static Status ok() { return {}; }
  bool is_ok() const { return code == StatusCode::OK; }

  static Status invalid_argument(std::string m) {
    return {StatusCode::INVALID_ARGUMENT, std::move(m)};
  }
  static Status not_found(std::string m) {
    return {StatusCode::NOT_FOUND, std::move(m)};
  }
  static Status already_exists(std::string m) {
    return {StatusCode::ALREADY_EXISTS, std::move(m)};
  }
  static Status unavailable(std::string m) {
    return {StatusCode::UNAVAILABLE, std::move(m)};
  }
  static Status internal(std::string m) {
    return {StatusCode::INTERNAL, std::move(m)};
  }
  static Status unimplemented(std::string m) {
    return {StatusCode::UNIMPLEMENTED, std::move(m)};
  }
  static Status resource_exhausted(std::string m) {
    return {StatusCode::RESOURCE_EXHAUSTED, std::move(m)};
  }
  static Status deadline_exceeded(std::string m) {
    return {StatusCode::DEADLINE_EXCEEDED, std::move(m)};
  }
  static Status cancelled(std::string m) {
    return {StatusCode::CANCELLED, std::move(m)};
  }
  static Status failed_precondition(std::string m) {
    return {StatusCode::FAILED_PRECONDITION, std::move(m)};
  }

  // Compares both code and message, so two errors with the same code but different text are
  // unequal.
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace zarbo
