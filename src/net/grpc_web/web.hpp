#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.hpp"
#include "net/headers.hpp"

namespace zarbo::net::grpc_web {

/// How a gRPC-Web body carries its frames.
enum class Encoding { BINARY, TEXT };

/// The encoding named by a request content type, nullopt when the type is
/// not one of the four gRPC-Web types.
std::optional<Encoding> classify_content_type(std::string_view content_type);

/// True when an "accept" header value names the text form.
bool accepts_text(std::string_view accept);

std::string_view response_content_type(Encoding encoding);

/// Appends the trailer frame (flag 0x80) that carries the status inside a
/// gRPC-Web body.
void append_trailer_frame(std::string& out, const Status& status);

/// Cross-origin headers of an actual response to a request from `origin`.
void append_cors_headers(HeaderList& headers, std::string_view origin);

/// Headers of the answer to a preflight request.
HeaderList preflight_headers(std::optional<std::string_view> origin,
                             std::optional<std::string_view> request_headers);

}  // namespace zarbo::net::grpc_web
