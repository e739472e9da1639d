/*
 * Recognises the gRPC-Web request content types and the accept header's text form, and names the
 * response type. It also builds the trailer frame that ends a gRPC-Web body.
 */
#include "net/grpc_web/web.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace zarbo::net::grpc_web {
namespace {

// Strips spaces and tabs at both ends and lowercases, so " Application/GRPC-Web " becomes
// "application/grpc-web".
std::string lower_trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return s;
}

}  // namespace

std::optional<Encoding> classify_content_type(std::string_view content_type) {
  // Parameters after ';' are ignored. With no ';', find gives npos and substr keeps the whole
  // value, so "application/grpc-web-text; charset=utf-8" gives TEXT.
  auto semi = content_type.find(';');
  std::string t = lower_trimmed(content_type.substr(0, semi));
  if (t == "application/grpc-web" || t == "application/grpc-web+proto")
    return Encoding::BINARY;
  if (t == "application/grpc-web-text" ||
      t == "application/grpc-web-text+proto")
    return Encoding::TEXT;
  return std::nullopt;
}

bool accepts_text(std::string_view accept) {
  // A substring search: any accept list that mentions the text type, its +proto form included,
  // counts.
  return lower_trimmed(accept).find("application/grpc-web-text") !=
         std::string::npos;
}

std::string_view response_content_type(Encoding encoding) {
  return encoding == Encoding::TEXT ? "application/grpc-web-text+proto"
                                    : "application/grpc-web+proto";
}

void append_trailer_frame(std::string& out, const HeaderList& trailers) {
  // The gRPC-Web protocol: trailers as an HTTP/1 header block in a frame
  // whose flag byte has the most significant bit set, then the block's
  // length in four bytes, big-endian.
  std::string block;
  // Name and value are joined by ':' with no space.
  for (const auto& [name, value] : trailers) {
    block += name;
    block += ':';
    block += value;
    block += "\r\n";
  }
  // For a single trailer "grpc-status:0\r\n" the block is 15 bytes, so the header is 0x80 00 00 00
  // 0F.
  auto n = static_cast<std::uint32_t>(block.size());
  // Each cast keeps only the low byte of its shifted value.
  const char header[] = {static_cast<char>(0x80), static_cast<char>(n >> 24),
                         static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
  out.append(header, sizeof header);
  out.append(block);
}

}  // namespace zarbo::net::grpc_web
