#pragma once

#include <string>
#include <string_view>

namespace zarbo::net::grpc_web {

/// Appends the standard base64 form (RFC 4648 §4, with padding) of `bytes`.
void base64_append(std::string& out, std::string_view bytes);

/// Decodes a base64 text body that arrives in pieces of any size. A body
/// may be several padded chunks one after another (a client that encodes
/// each message on its own), so padding may end any group of four.
class Base64Decoder {
 public:
  /// Appends the bytes of every complete group to `out`; false once the
  /// input is not base64 (it stays false).
  bool feed(std::string_view text, std::string& out);
  /// The text ended. Accepts a final group without its padding.
  bool finish(std::string& out);

 private:
  bool flush_group(std::string& out, bool final);
  char group_[4] = {};
  int have_ = 0;
  bool failed_ = false;
};

}  // namespace zarbo::net::grpc_web
