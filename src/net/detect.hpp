#pragma once

#include <string_view>

namespace zarbo::net {

enum class Detected { HTTP2, HTTP1, NEED_MORE };

/// Decides the protocol from a connection's first bytes: the HTTP/2 client
/// preface (RFC 9113 §3.4, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") starts HTTP/2,
/// anything that departs from it is HTTP/1.1.
Detected detect_protocol(std::string_view first_bytes);

}  // namespace zarbo::net
