// Any bytes, decoded as any request (and the two streamed responses), must
// give a message or a decode error. On success the message must survive an
// encode/decode round trip, both decode entry points must agree, and where
// protobuf's own parser also accepts the bytes it must build the same value.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "analysis.pb.h"
#include "proto/decoder.hpp"
#include "proto/encoder.hpp"
#include "remote.pb.h"

namespace {

namespace pg = ::proto::grpc;
using google::protobuf::Message;

const Message* const prototypes[] = {
    &pg::ViewerConnectRequest::default_instance(),
    &pg::ViewerDisconnectRequest::default_instance(),
    &pg::UpdateSubscriptionRequest::default_instance(),
    &pg::ControllerConnectRequest::default_instance(),
    &pg::ControllerDisconnectRequest::default_instance(),
    &pg::GetSessionsRequest::default_instance(),
    &pg::AddAudioInputStreamRequest::default_instance(),
    &pg::AddAudioOutputStreamRequest::default_instance(),
    &pg::AddAudioAnalyzerRequest::default_instance(),
    &pg::SubscribeToAudioAnalyzerRequest::default_instance(),
    &pg::ConnectLightsToAudioAnalyzerRequest::default_instance(),
    &pg::ViewerUpdate::default_instance(),
    &pg::Sessions::default_instance(),
};
constexpr std::size_t prototype_count = sizeof prototypes / sizeof *prototypes;

[[noreturn]] void broken(const char* what, const Message& type) {
  std::fprintf(stderr, "%s (%s)\n", what, type.GetTypeName().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // protobuf's parser logs every non-UTF-8 string it refuses.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

// The first byte picks the message type; the rest is its body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const Message& type = *prototypes[data[0] % prototype_count];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  std::unique_ptr<Message> checked(type.New());
  const auto r = zarbo::proto::decode_into(bytes, *checked);
  std::unique_ptr<Message> fresh(type.New());
  const auto one_pass = zarbo::proto::detail::decode_fresh(bytes, *fresh);
  if (r.has_value() != one_pass.has_value())
    broken("decode entry points disagree", type);
  if (!r) {
    constexpr std::string_view prefix = "failed to decode Protobuf message: ";
    if (r.error().message.compare(0, prefix.size(), prefix) != 0 ||
        r.error().message != one_pass.error().message)
      broken("bad error text", type);
    if (checked->ByteSizeLong() != 0)
      broken("failed decode changed target", type);
    return 0;
  }
  const std::string wire = checked->SerializeAsString();
  if (fresh->SerializeAsString() != wire) broken("decode passes differ", type);

  std::unique_ptr<Message> again(type.New());
  if (!zarbo::proto::decode_into(zarbo::proto::encode(*checked), *again))
    broken("encoded message does not decode", type);
  if (zarbo::proto::encode(*again) != zarbo::proto::encode(*checked))
    broken("round trip changed the message", type);

  std::unique_ptr<Message> reference(type.New());
  if (reference->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    reference->DiscardUnknownFields();
    if (reference->SerializeAsString() != wire)
      broken("protobuf's parser built another value", type);
  }
  return 0;
}
