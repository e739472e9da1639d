#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/status.hpp"
#include "runtime/response_channel.hpp"

namespace zarbo::net::grpc {

namespace asio = boost::asio;

/// Request headers of one call, names in lower case, values as sent.
class Metadata {
 public:
  void add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  /// The first value of `name` (lower case), or nullopt when absent.
  std::optional<std::string_view> get(std::string_view name) const {
    for (const auto& [k, v] : entries_)
      if (k == name) return std::string_view(v);
    return std::nullopt;
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

using runtime::Outbox;
using runtime::ResponseChannel;
using runtime::StreamItem;

/// The request messages of a client-streaming call, still encoded, in the
/// order they came; nullopt follows the last one. The transport never
/// waits on it: a client that sends more than it holds fails its call.
using RequestChannel = asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<std::string>)>;

/// Requests a client-streaming call may have waiting for its handler.
inline constexpr std::size_t request_channel_capacity = 64;

/// What a handler sees of a call. The request has already been decoded.
template <class Request>
struct CallContext {
  std::string path;
  Metadata metadata;
  Request request;
};

template <class Request, class Response>
using UnaryHandler =
    std::function<asio::awaitable<Result<Response>>(CallContext<Request>)>;

/// A handler reading a stream of requests and answering with a stream.
using BidiStreamingHandler =
    std::function<asio::awaitable<Result<std::shared_ptr<ResponseChannel>>>(
        CallContext<std::shared_ptr<RequestChannel>>)>;

template <class Request>
using StreamingHandler =
    std::function<asio::awaitable<Result<std::shared_ptr<ResponseChannel>>>(
        CallContext<Request>)>;

}  // namespace zarbo::net::grpc
