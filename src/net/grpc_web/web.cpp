#include "net/grpc_web/web.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "net/grpc/framing.hpp"

namespace zarbo::net::grpc_web {
namespace {

std::string lower_trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<Encoding> classify_content_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string t = lower_trimmed(content_type.substr(0, semi));
  if (t == "application/grpc-web" || t == "application/grpc-web+proto")
    return Encoding::BINARY;
  if (t == "application/grpc-web-text" || t == "application/grpc-web-text+proto")
    return Encoding::TEXT;
  return std::nullopt;
}

bool accepts_text(std::string_view accept) {
  return lower_trimmed(accept).find("application/grpc-web-text") !=
         std::string::npos;
}

std::string_view response_content_type(Encoding encoding) {
  return encoding == Encoding::TEXT ? "application/grpc-web-text+proto"
                                    : "application/grpc-web+proto";
}

void append_trailer_frame(std::string& out, const Status& status) {
  // The gRPC-Web protocol: trailers as an HTTP/1 header block in a frame
  // whose flag byte has the most significant bit set.
  std::string block =
      fmt::format("grpc-status:{}\r\n", static_cast<int>(status.code));
  if (!status.message.empty())
    block += fmt::format("grpc-message:{}\r\n", grpc::percent_encode(status.message));
  auto n = static_cast<std::uint32_t>(block.size());
  const char header[grpc::frame_header_size] = {
      static_cast<char>(0x80), static_cast<char>(n >> 24),
      static_cast<char>(n >> 16), static_cast<char>(n >> 8),
      static_cast<char>(n)};
  out.append(header, sizeof header);
  out.append(block);
}

void append_cors_headers(HeaderList& headers, std::string_view origin) {
  headers.emplace_back("access-control-allow-origin", std::string(origin));
  headers.emplace_back("access-control-allow-credentials", "true");
  headers.emplace_back("access-control-expose-headers", "grpc-status,grpc-message");
  headers.emplace_back("vary", "origin");
}

HeaderList preflight_headers(std::optional<std::string_view> origin,
                             std::optional<std::string_view> request_headers) {
  HeaderList h;
  if (origin) h.emplace_back("access-control-allow-origin", std::string(*origin));
  h.emplace_back("access-control-allow-credentials", "true");
  h.emplace_back("access-control-allow-methods", "POST,OPTIONS");
  if (request_headers)
    h.emplace_back("access-control-allow-headers", std::string(*request_headers));
  h.emplace_back("access-control-max-age", "86400");
  h.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
  return h;
}

}  // namespace zarbo::net::grpc_web
