#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/base/header_list.hpp"

namespace zarbo::net::grpc_web {

/// How a gRPC-Web body carries its frames.
enum class Encoding { BINARY, TEXT };

/// The encoding named by a request content type, nullopt when the type is
/// not one of the four gRPC-Web types.
std::optional<Encoding> classify_content_type(std::string_view content_type);

/// True when an "accept" header value names the text form.
bool accepts_text(std::string_view accept);

std::string_view response_content_type(Encoding encoding);

/// Appends the trailer frame (flag 0x80) that carries the trailers of a
/// gRPC response (grpc-status, grpc-message) inside a gRPC-Web body.
void append_trailer_frame(std::string& out, const HeaderList& trailers);

}  // namespace zarbo::net::grpc_web
