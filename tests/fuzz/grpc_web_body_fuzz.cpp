// The gRPC-Web text body path: base64 then the request deframer, fed in
// pieces. A body that is valid as a whole must give the same message or the
// same missing-message status whatever the pieces; an invalid one may fail
// at a different point (the first bad prefix seen wins), but never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/grpc/framing.hpp"
#include "net/grpc_web/base64.hpp"

namespace {

using zarbo::Status;
using zarbo::net::grpc::MessageReader;
using zarbo::net::grpc_web::Base64Decoder;

struct Outcome {
  bool base64_ok = true;
  std::optional<Status> early;
  std::string message;
  std::optional<Status> late;
};

Outcome run(std::string_view text, std::size_t step) {
  Outcome o;
  Base64Decoder b64;
  MessageReader reader(4096);
  std::string bytes;
  for (std::size_t i = 0; i < text.size() && o.base64_ok && !o.early;
       i += step) {
    bytes.clear();
    o.base64_ok = b64.feed(text.substr(i, step), bytes);
    if (o.base64_ok) o.early = reader.feed(bytes);
  }
  if (o.base64_ok && !o.early) {
    bytes.clear();
    o.base64_ok = b64.finish(bytes);
    if (o.base64_ok) o.early = reader.feed(bytes);
  }
  if (o.base64_ok && !o.early) {
    auto r = reader.finish();
    if (r)
      o.message = *r;
    else
      o.late = r.error();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 13 + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = run(text, text.size() + 1);
  Outcome pieces = run(text, step);
  bool whole_clean = whole.base64_ok && !whole.early;
  bool pieces_clean = pieces.base64_ok && !pieces.early;
  if (whole_clean != pieces_clean && whole.base64_ok && pieces.base64_ok)
    __builtin_trap();  // a prefix error must not depend on the pieces
  if (whole_clean && pieces_clean &&
      (whole.message != pieces.message || whole.late != pieces.late))
    __builtin_trap();
  // Binary bodies take the same deframer without base64.
  MessageReader reader(4096);
  (void)reader.feed(text);
  (void)reader.finish();
  return 0;
}
