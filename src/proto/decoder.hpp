#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarbo::proto {

/// Why a request body is not a valid message. `message` is the complete text
/// a client reads: "failed to decode Protobuf message: " followed by the
/// field path (innermost first) and the reason.
struct DecodeError {
  std::string message;
};

/// Checks `bytes` against the descriptor of `out` and merges them into it.
/// On error `out` is left unchanged. Any input is safe: it yields either the
/// message or a DecodeError, never a crash or an unbounded allocation.
/// Unknown fields are skipped and not kept.
/// Thread safety: may be called from any thread (no shared state).
Result<void, DecodeError> decode_into(std::string_view bytes,
                                      google::protobuf::Message& out);

namespace detail {
/// decode_into in one pass, for a fresh `out` that is dropped on error.
Result<void, DecodeError> decode_fresh(std::string_view bytes,
                                       google::protobuf::Message& out);
}  // namespace detail

/// Decodes one whole message of type M.
template <class M>
Result<M, DecodeError> decode(std::string_view bytes) {
  M msg;
  if (auto r = detail::decode_fresh(bytes, msg); !r)
    return fail(std::move(r.error()));
  return msg;
}

}  // namespace zarbo::proto
