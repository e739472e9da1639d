#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/grpc/handler.hpp"

namespace zarbo::service {

inline constexpr std::string_view session_token_key = "session-token";
inline constexpr std::string_view instance_id_key = "instance-id";

/// Longest session token or instance id accepted: every one is kept in
/// memory and listed by GetSessions.
inline constexpr std::size_t max_identifier_bytes = 128;

/// The text of metadata entry `key` (the first one when repeated), taken
/// as sent: not trimmed, empty allowed. Fails with InvalidArgument when it
/// is missing, holds anything but printable ASCII and tabs, or is longer
/// than max_identifier_bytes.
Result<std::string> extract_session_instance(const net::grpc::Metadata& md,
                                             std::string_view key);

/// InvalidArgument when entry `key` is present and longer than
/// max_identifier_bytes: such a value is refused even where a missing one
/// would be replaced by a fresh identifier.
std::optional<Status> oversized_identifier(const net::grpc::Metadata& md,
                                           std::string_view key);

/// The caller of a request: its session token and instance identifier.
struct Caller {
  std::string token;
  std::string id;
};

/// Extracts "session-token", then "instance-id"; the first failure wins.
Result<Caller> extract_caller(const net::grpc::Metadata& md);

}  // namespace zarbo::service
