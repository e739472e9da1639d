/*
 * Builds CORS headers for gRPC-Web. append_cors_headers serves real responses, and
 * answer_preflight serves OPTIONS requests. The preflight echoes the requested origin and headers
 * rather than checking them against lists. It allows POST and OPTIONS and lets browsers cache the
 * answer for 86400 seconds.
 */
#include "net/grpc_web/cors.hpp"

#include <string>

namespace zarbo::net::grpc_web {

void append_cors_headers(HeaderList& headers, std::string_view origin) {
  headers.emplace_back("access-control-allow-origin", std::string(origin));
  headers.emplace_back("access-control-allow-credentials", "true");
  // Without this, browser scripts cannot read the gRPC status headers of a cross-origin response.
  headers.emplace_back("access-control-expose-headers",
                       "grpc-status,grpc-message");
  // The allowed origin echoes the request, so caches must not reuse the response for another
  // origin.
  headers.emplace_back("vary", "origin");
}

PreflightAnswer answer_preflight(
    std::optional<std::string_view> origin,
    std::optional<std::string_view> request_method,
    std::optional<std::string_view> request_headers) {
  // Returned unchanged when the access-control-request-method header is missing.
  PreflightAnswer a{400, {}};
  if (!request_method) return a;
  a.status = 200;
  auto& h = a.headers;
  // With no origin the answer is still 200, just without an allow-origin header.
  if (origin)
    h.emplace_back("access-control-allow-origin", std::string(*origin));
  h.emplace_back("access-control-allow-credentials", "true");
  h.emplace_back("access-control-allow-methods", "POST,OPTIONS");
  if (request_headers)
    h.emplace_back("access-control-allow-headers",
                   std::string(*request_headers));
  h.emplace_back("access-control-max-age", "86400");
  h.emplace_back(
      "vary",
      "origin, access-control-request-method, access-control-request-headers");
  return a;
}

}  // namespace zarbo::net::grpc_web
