#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/status.hpp"
#include "net/grpc/handler.hpp"
#include "proto/decoder.hpp"
#include "proto/encoder.hpp"

namespace zarbo::net::grpc {

enum class MethodKind { UNARY, SERVER_STREAMING, BIDI_STREAMING };

/// What a method produced: an encoded unary response, the channel of a
/// response stream, or the status that ends the call.
using Outcome =
    std::variant<std::string, std::shared_ptr<ResponseChannel>, Status>;

/// A call as the router sees it: the request still encoded.
struct RawCall {
  std::string path;
  Metadata metadata;
  std::string request;
  /// Bidirectional calls: the requests as they come (`request` is empty).
  std::shared_ptr<RequestChannel> requests;
};

using ErasedHandler = std::function<asio::awaitable<Outcome>(RawCall)>;

/// Decides from a call's metadata whether it may run: nullopt lets it, a
/// status ends it before its request is read.
using Guard = std::function<std::optional<Status>(const Metadata&)>;

/// One row of a router's table.
struct Method {
  std::string path;
  MethodKind kind;
  std::string request_type;   // full protobuf name
  std::string response_type;  // full protobuf name
  ErasedHandler handler;
  Guard guard;  // empty: every call runs
};

namespace detail {

template <class Req>
Result<CallContext<Req>> decoded(RawCall& raw) {
  auto req = proto::decode<Req>(raw.request);
  if (!req) return fail(Status::internal(std::move(req.error().message)));
  return CallContext<Req>{std::move(raw.path), std::move(raw.metadata),
                          std::move(*req)};
}

}  // namespace detail

/// The row of a unary method: decodes the request, runs `h`, encodes its
/// response.
template <class Req, class Resp>
Method unary_method(std::string path, UnaryHandler<Req, Resp> h) {
  auto run = [h = std::move(h)](RawCall raw) -> asio::awaitable<Outcome> {
    auto ctx = detail::decoded<Req>(raw);
    if (!ctx) co_return std::move(ctx.error());
    Result<Resp> r = co_await h(std::move(*ctx));
    if (!r) co_return std::move(r.error());
    co_return proto::encode(*r);
  };
  return {std::move(path), MethodKind::UNARY,
          std::string(Req::descriptor()->full_name()),
          std::string(Resp::descriptor()->full_name()), std::move(run)};
}

/// The row of a server-streaming method whose responses are `Resp`.
template <class Req, class Resp>
Method streaming_method(std::string path, StreamingHandler<Req> h) {
  auto run = [h = std::move(h)](RawCall raw) -> asio::awaitable<Outcome> {
    auto ctx = detail::decoded<Req>(raw);
    if (!ctx) co_return std::move(ctx.error());
    auto r = co_await h(std::move(*ctx));
    if (!r) co_return std::move(r.error());
    co_return std::move(*r);
  };
  return {std::move(path), MethodKind::SERVER_STREAMING,
          std::string(Req::descriptor()->full_name()),
          std::string(Resp::descriptor()->full_name()), std::move(run)};
}

/// The row of a method whose requests stream in; `Req` and `Resp` name its
/// message types, the handler decodes each request itself.
template <class Req, class Resp>
Method bidi_method(std::string path, BidiStreamingHandler h) {
  auto run = [h = std::move(h)](RawCall raw) -> asio::awaitable<Outcome> {
    // A named context: GCC 12 destroys a temporary inside a co_await
    // expression twice.
    CallContext<std::shared_ptr<RequestChannel>> ctx{
        std::move(raw.path), std::move(raw.metadata), std::move(raw.requests)};
    auto r = co_await h(std::move(ctx));
    if (!r) co_return std::move(r.error());
    co_return std::move(*r);
  };
  return {std::move(path), MethodKind::BIDI_STREAMING,
          std::string(Req::descriptor()->full_name()),
          std::string(Resp::descriptor()->full_name()), std::move(run)};
}

/// A unary row served by `fn` of `service`, which the row keeps alive.
template <class Service, class Req, class Resp>
Method unary_method(
    std::string path, std::shared_ptr<Service> service,
    asio::awaitable<Result<Resp>> (Service::*fn)(CallContext<Req>)) {
  return unary_method<Req, Resp>(std::move(path),
                                 [service, fn](CallContext<Req> c) {
                                   return ((*service).*fn)(std::move(c));
                                 });
}

/// A server-streaming row served by `fn` of `service`.
template <class Resp, class Service, class Req>
Method streaming_method(
    std::string path, std::shared_ptr<Service> service,
    asio::awaitable<Result<std::shared_ptr<ResponseChannel>>> (Service::*fn)(
        CallContext<Req>)) {
  return streaming_method<Req, Resp>(std::move(path),
                                     [service, fn](CallContext<Req> c) {
                                       return ((*service).*fn)(std::move(c));
                                     });
}

/// The method table: paths, compared exactly, and what serves them.
/// Thread safety: add every row before serving; lookups from any thread
/// afterwards.
class Router {
 public:
  /// Adds rows. A path added twice is a programming error.
  void add(std::vector<Method> rows);
  void add(Method row);

  template <class Req, class Resp>
  void add_unary(std::string path, UnaryHandler<Req, Resp> h) {
    add(unary_method<Req, Resp>(std::move(path), std::move(h)));
  }

  template <class Req, class Resp>
  void add_server_streaming(std::string path, StreamingHandler<Req> h) {
    add(streaming_method<Req, Resp>(std::move(path), std::move(h)));
  }

  template <class Req, class Resp>
  void add_bidi_streaming(std::string path, BidiStreamingHandler h) {
    add(bidi_method<Req, Resp>(std::move(path), std::move(h)));
  }

  /// Guards every method whose path starts with `prefix`.
  void guard(std::string_view prefix, Guard g);

  /// The row of `path`, or nullptr for a path that no row names.
  const Method* find(std::string_view path) const;

  /// Every row, by path.
  std::vector<const Method*> methods() const;

 private:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, Method, PathHash, std::equal_to<>> methods_;
};

}  // namespace zarbo::net::grpc
