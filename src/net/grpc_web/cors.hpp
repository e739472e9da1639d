#pragma once

#include <optional>
#include <string_view>

#include "net/base/header_list.hpp"

namespace zarbo::net::grpc_web {

/// Cross-origin headers of an actual response to a request from `origin`.
void append_cors_headers(HeaderList& headers, std::string_view origin);

/// The answer to an OPTIONS request, the same on either HTTP version.
struct PreflightAnswer {
  int status;  // 200, or 400 when no method is asked for
  HeaderList headers;
};

/// Answers a CORS preflight from the values of its "origin",
/// "access-control-request-method" and "access-control-request-headers"
/// headers.
PreflightAnswer answer_preflight(
    std::optional<std::string_view> origin,
    std::optional<std::string_view> request_method,
    std::optional<std::string_view> request_headers);

}  // namespace zarbo::net::grpc_web
