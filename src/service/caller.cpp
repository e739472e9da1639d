/*
 * Reads a caller's session token and instance id from request metadata and refuses any that are
 * missing, oversized or not printable with InvalidArgument. extract_caller checks the token before
 * the id, so when both are bad the error names the token.
 */
#include "service/caller.hpp"

#include <fmt/format.h>

namespace zarbo::service {

Result<std::string> extract_session_instance(const net::grpc::Metadata& md,
                                             std::string_view key) {
  auto value = md.get(key);
  if (!value)
    return fail(
        Status::invalid_argument(fmt::format("missing \"{}\" metadata", key)));
  // The length check runs before the character scan, so an over-long value holding bad bytes is
  // reported by its length.
  if (auto refused = oversized_identifier(md, key)) return fail(*refused);
  for (unsigned char c : *value) {
    // Tab (9) and bytes 32 to 126 pass, so a value holding byte 127 or a newline fails.
    if (!(c == '\t' || (c >= 32 && c <= 126)))
      return fail(Status::invalid_argument(
          fmt::format("failed to decode \"{}\" metadata", key)));
  }
  return std::string(*value);
}

std::optional<Status> oversized_identifier(const net::grpc::Metadata& md,
                                           std::string_view key) {
  auto value = md.get(key);
  // Exactly 128 bytes is accepted and 129 is refused.
  if (!value || value->size() <= max_identifier_bytes) return std::nullopt;
  return Status::invalid_argument(fmt::format(
      "\"{}\" metadata longer than {} bytes", key, max_identifier_bytes));
}

Result<Caller> extract_caller(const net::grpc::Metadata& md) {
  auto token = extract_session_instance(md, session_token_key);
  if (!token) return fail(std::move(token.error()));
  auto id = extract_session_instance(md, instance_id_key);
  if (!id) return fail(std::move(id.error()));
  return Caller{std::move(*token), std::move(*id)};
}

}  // namespace zarbo::service
