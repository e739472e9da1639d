#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <string>
#include <variant>

#include "common/playout.hpp"
#include "common/status.hpp"
#include "runtime/outbox.hpp"

namespace zarbo::runtime {

namespace asio = boost::asio;

/// One item of a server-streaming response: an encoded message, or the
/// status that ends the call.
using StreamItem = std::variant<std::string, Status>;

/// The response channel of a server-streaming call, capacity 1. The
/// handler's producer sends items; the transport takes one only when it can
/// write it, so a send completes when the transport took the previous one.
/// Closing it (producer side) ends the call with OK; close() discards an
/// item still buffered, so a producer that must not lose its last message
/// ends with a Status::ok() item instead. When the client goes away the
/// transport cancels and closes it, so pending and later sends fail at once.
/// Beside it, `outbox` takes messages from producers that must not wait
/// (see Outbox); the transport closes both together.
using ResponseChannelBase = asio::experimental::concurrent_channel<void(
    boost::system::error_code, StreamItem)>;
class ResponseChannel : public ResponseChannelBase {
 public:
  using ResponseChannelBase::ResponseChannelBase;
  Outbox outbox;
  /// A viewer's stream: its session's playout delay. Its messages are not
  /// due on screen at once, so a transport may hold them for a third of
  /// the delay and write them together. Set before the handler returns.
  PlayoutDelay playout;
};

}  // namespace zarbo::runtime
