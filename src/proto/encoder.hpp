#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>

namespace zarbo::proto {

/// The wire form of `msg`: protobuf's serializer (fields in number order,
/// defaults left out), except that a float or double field without presence
/// holding -0.0 is left out like 0.0, so it reads back as the default.
/// Never fails. Thread safety: may be called from any thread.
std::string encode(const google::protobuf::Message& msg);

/// Appends the wire form of `msg` to `out` (e.g. after a frame header).
void encode_append(const google::protobuf::Message& msg, std::string& out);

}  // namespace zarbo::proto
