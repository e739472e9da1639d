/*
 * Serves gRPC server reflection in both v1 and v1alpha. Each bidirectional call gets a task that
 * reads requests one at a time, answers each from the program's generated descriptor pool and a
 * list of service names, and sends the encoded answer back. Both versions share one answering
 * template, because their messages have the same fields. They also share one service list, which
 * register_reflection fills after registering both, so the list includes reflection itself. File
 * answers carry the requested file followed by every file it imports.
 */
#include "service/reflection_service.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "net/grpc/router.hpp"
#include "proto/decoder.hpp"
#include "proto/encoder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "session/viewer.hpp"

namespace zarbo::service {
namespace {

namespace asio = boost::asio;
namespace gp = google::protobuf;
using net::grpc::RequestChannel;

// `file` and every file it imports, directly or not, each once, `file`
// first: what a client needs to use it without asking again.
std::vector<std::string> with_imports(const gp::FileDescriptor* file) {
  std::vector<std::string> out;
  // This is a breadth-first walk. `seen` starts with `file`, so an import cycle back to it is not
  // queued again, and each dependency is queued only when its insert succeeds. For a importing b
  // and c, with b importing c, the output is a, b, c.
  std::set<const gp::FileDescriptor*> seen{file};
  std::deque<const gp::FileDescriptor*> queue{file};
  while (!queue.empty()) {
    const auto* f = queue.front();
    queue.pop_front();
    gp::FileDescriptorProto proto;
    // A descriptor cannot be serialized directly; its FileDescriptorProto copy can.
    f->CopyTo(&proto);
    out.push_back(proto.SerializeAsString());
    for (int i = 0; i < f->dependency_count(); ++i)
      if (seen.insert(f->dependency(i)).second)
        queue.push_back(f->dependency(i));
  }
  return out;
}

// One answer; the v1 and v1alpha messages have the same fields.
template <class Req, class Resp>
Resp answer(const Req& req, const std::vector<std::string>& services) {
  const auto* pool = gp::DescriptorPool::generated_pool();
  Resp out;
  // Every answer echoes the host and the whole request, so a client can match answers to requests
  // on the stream.
  out.set_valid_host(req.host());
  *out.mutable_original_request() = req;
  auto not_found = [&out](std::string what) {
    auto* e = out.mutable_error_response();
    e->set_error_code(static_cast<int>(StatusCode::NOT_FOUND));
    e->set_error_message(std::move(what));
  };
  auto files = [&out](const gp::FileDescriptor* file) {
    auto* r = out.mutable_file_descriptor_response();
    for (auto& bytes : with_imports(file)) r->add_file_descriptor_proto(bytes);
  };
  // An unset or unrecognised request case falls to default and gets UNIMPLEMENTED, not NOT_FOUND.
  switch (req.message_request_case()) {
    case Req::kListServices: {
      auto* list = out.mutable_list_services_response();
      for (const auto& name : services) list->add_service()->set_name(name);
      break;
    }
    case Req::kFileByFilename:
      if (const auto* f = pool->FindFileByName(req.file_by_filename()))
        files(f);
      else
        not_found("file not found: " + req.file_by_filename());
      break;
    case Req::kFileContainingSymbol:
      if (const auto* f =
              pool->FindFileContainingSymbol(req.file_containing_symbol()))
        files(f);
      else
        not_found("symbol not found: " + req.file_containing_symbol());
      break;
    case Req::kFileContainingExtension: {
      const auto& ext = req.file_containing_extension();
      const auto* type = pool->FindMessageTypeByName(ext.containing_type());
      // An unknown containing type short-circuits to null, so it gives the same error as an
      // unknown extension number.
      const auto* field =
          type ? pool->FindExtensionByNumber(type, ext.extension_number())
               : nullptr;
      if (field)
        files(field->file());
      else
        not_found("extension not found");
      break;
    }
    case Req::kAllExtensionNumbersOfType: {
      const auto* type =
          pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (!type) {
        not_found("type not found: " + req.all_extension_numbers_of_type());
        break;
      }
      std::vector<const gp::FieldDescriptor*> found;
      pool->FindAllExtensions(type, &found);
      auto* r = out.mutable_all_extension_numbers_response();
      r->set_base_type_name(type->full_name());
      for (const auto* f : found) r->add_extension_number(f->number());
      break;
    }
    default: {
      auto* e = out.mutable_error_response();
      e->set_error_code(static_cast<int>(StatusCode::UNIMPLEMENTED));
      e->set_error_message("request not understood");
    }
  }
  return out;
}

template <class Req, class Resp>
asio::awaitable<void> answer_all(
    std::shared_ptr<RequestChannel> requests,
    std::shared_ptr<session::ResponseSender> out,
    std::shared_ptr<const std::vector<std::string>> services) {
  for (;;) {
    auto [ec, bytes] =
        co_await requests->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the client is gone
    if (!bytes) {
      // The client is done. Ending with a status item, not by closing,
      // keeps the last answer that may still sit in the channel.
      runtime::StreamItem done{Status::ok()};
      co_await out->send(std::move(done));
      co_return;
    }
    auto req = proto::decode<Req>(*bytes);
    // Named items: GCC 12 destroys a temporary inside a co_await
    // expression twice.
    runtime::StreamItem item{
        req ? runtime::StreamItem{proto::encode(
                  answer<Req, Resp>(*req, *services))}
            : runtime::StreamItem{Status::internal(req.error().message)}};
    // The loop stops when sending fails, or right after sending the internal-error status for a
    // request that did not decode.
    if (!co_await out->send(std::move(item)) || !req) co_return;
  }
}

template <class Req, class Resp>
void register_version(
    net::grpc::Router& router, const std::string& version,
    std::shared_ptr<const std::vector<std::string>> services) {
  router.add_bidi_streaming<Req, Resp>(
      "/grpc.reflection." + version + ".ServerReflection/ServerReflectionInfo",
      [services](net::grpc::CallContext<std::shared_ptr<RequestChannel>> call)
          -> asio::awaitable<
              Result<std::shared_ptr<runtime::ResponseChannel>>> {
        // The channel is handed to the router at once, and the spawned task fills it as requests
        // arrive.
        auto channel =
            std::make_shared<runtime::ResponseChannel>(runtime::executor(), 1);
        runtime::spawn(
            runtime::executor(),
            answer_all<Req, Resp>(
                std::move(call.request),
                std::make_shared<session::ResponseSender>(channel), services),
            "reflection");
        co_return channel;
      });
}

}  // namespace

std::vector<std::string> service_names(const net::grpc::Router& router) {
  // The set keeps one entry per service, although a service has several methods, and yields the
  // names sorted.
  std::set<std::string> names;
  for (const auto* m : router.methods()) {
    // Paths look like /package.Service/Method, so the search for the second slash starts at index
    // 1 to skip the leading one. For example,
    // /grpc.reflection.v1.ServerReflection/ServerReflectionInfo gives
    // grpc.reflection.v1.ServerReflection. Paths without a second slash are skipped.
    auto slash = m->path.find('/', 1);
    if (slash != std::string::npos) names.insert(m->path.substr(1, slash - 1));
  }
  return {names.begin(), names.end()};
}

void register_reflection(net::grpc::Router& router) {
  namespace v1 = ::grpc::reflection::v1;
  namespace v1alpha = ::grpc::reflection::v1alpha;
  // Registered first with an empty list, so that the list, taken next,
  // names reflection too.
  auto services = std::make_shared<std::vector<std::string>>();
  // Both versions hold the same vector through the shared_ptr, so the assignment below changes
  // what both handlers list.
  register_version<v1::ServerReflectionRequest, v1::ServerReflectionResponse>(
      router, "v1", services);
  register_version<v1alpha::ServerReflectionRequest,
                   v1alpha::ServerReflectionResponse>(router, "v1alpha",
                                                      services);
  *services = service_names(router);
}

}  // namespace zarbo::service
