#pragma once

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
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

/// One row of the method table.
struct Method {
  std::string path;
  MethodKind kind;
  std::string request_type;   // full protobuf name
  std::string response_type;  // full protobuf name
  ErasedHandler handler;      // empty until a service registers one
  Guard guard;                // empty: every call runs
};

/// The method table of both services and the handlers registered on it.
/// Paths that have no handler yet answer `placeholder_status()`.
/// Thread safety: register every handler before serving; lookups from any
/// thread afterwards.
class Router {
 public:
  Router();

  template <class Req, class Resp>
  void add_unary(std::string path, UnaryHandler<Req, Resp> h) {
    Method& m = entry(path, MethodKind::UNARY, Req::descriptor()->full_name(),
                      Resp::descriptor()->full_name());
    m.handler = [h = std::move(h)](RawCall raw) -> asio::awaitable<Outcome> {
      return unary_call<Req, Resp>(h, std::move(raw));
    };
  }

  template <class Req>
  void add_server_streaming(std::string path, StreamingHandler<Req> h) {
    Method& m = entry(path, MethodKind::SERVER_STREAMING,
                      Req::descriptor()->full_name(), {});
    m.handler = [h = std::move(h)](RawCall raw) -> asio::awaitable<Outcome> {
      return streaming_call<Req>(h, std::move(raw));
    };
  }

  /// A method whose requests stream in; `Req` and `Resp` name the table's
  /// message types, the handler decodes each request itself.
  template <class Req, class Resp>
  void add_bidi_streaming(std::string path, BidiStreamingHandler h) {
    Method& m = entry(path, MethodKind::BIDI_STREAMING,
                      Req::descriptor()->full_name(),
                      Resp::descriptor()->full_name());
    m.handler = [h = std::move(h)](RawCall raw) -> asio::awaitable<Outcome> {
      // A named context: GCC 12 destroys a temporary inside a co_await
      // expression twice.
      CallContext<std::shared_ptr<RequestChannel>> ctx{
          std::move(raw.path), std::move(raw.metadata),
          std::move(raw.requests)};
      auto r = co_await h(std::move(ctx));
      if (!r) co_return std::move(r.error());
      co_return std::move(*r);
    };
  }

  /// Guards every method whose path starts with `prefix`.
  void guard(std::string_view prefix, Guard g);

  /// The row of `path` (compared exactly), or nullptr for an unknown path.
  const Method* find(std::string_view path) const;

  const std::vector<Method>& methods() const { return methods_; }

  /// The answer of a method that has no handler yet.
  static Status placeholder_status(std::string_view path);

 private:
  Method& entry(std::string_view path, MethodKind kind,
                std::string_view request_type, std::string_view response_type);

  template <class Req>
  static Result<CallContext<Req>> context(RawCall& raw) {
    auto req = proto::decode<Req>(raw.request);
    if (!req) return fail(Status::internal(std::move(req.error().message)));
    return CallContext<Req>{std::move(raw.path), std::move(raw.metadata),
                            std::move(*req)};
  }

  template <class Req, class Resp>
  static asio::awaitable<Outcome> unary_call(const UnaryHandler<Req, Resp>& h,
                                             RawCall raw) {
    auto ctx = context<Req>(raw);
    if (!ctx) co_return std::move(ctx.error());
    Result<Resp> r = co_await h(std::move(*ctx));
    if (!r) co_return std::move(r.error());
    co_return proto::encode(*r);
  }

  template <class Req>
  static asio::awaitable<Outcome> streaming_call(const StreamingHandler<Req>& h,
                                                 RawCall raw) {
    auto ctx = context<Req>(raw);
    if (!ctx) co_return std::move(ctx.error());
    auto r = co_await h(std::move(*ctx));
    if (!r) co_return std::move(r.error());
    co_return std::move(*r);
  }

  std::vector<Method> methods_;
};

}  // namespace zarbo::net::grpc
