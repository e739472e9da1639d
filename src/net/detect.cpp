/*
 * Classifies a connection by comparing its first bytes with the HTTP/2 client preface.
 */
#include "net/detect.hpp"

namespace zarbo::net {

Detected detect_protocol(std::string_view first_bytes) {
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  auto n = std::min(first_bytes.size(), preface.size());
  if (first_bytes.substr(0, n) != preface.substr(0, n)) return Detected::HTTP1;
  // Empty input matches trivially, so it gives NEED_MORE rather than HTTP1.
  return n == preface.size() ? Detected::HTTP2 : Detected::NEED_MORE;
}

}  // namespace zarbo::net
