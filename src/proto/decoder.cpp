/*
 * Decodes protobuf wire bytes against a message's descriptor and stores them through reflection,
 * or rejects them with a described fault and a field path. A Walker keeps a cursor over the input.
 * merge_message reads each key and hands it to merge_field, which sends known fields to
 * merge_known and unknown or group fields to skip_field. Nested messages recurse through
 * merge_delimited, packed lists go through merge_packed, and scalars go through merge_scalar and
 * store. On failure, each level that returns appends its (message, field) pair to path_, and
 * error() renders that path with the fault. decode_into runs a check-only walker first and an
 * applying walker second; decode_fresh applies in a single pass.
 */
#include "proto/decoder.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "proto/utf8.hpp"

namespace zarbo::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Fixed-width values are copied as they lie on the wire.
static_assert(std::endian::native == std::endian::little);

// How many nested messages and groups may be open at once.
constexpr int recursion_limit = 100;

// The values match the three low bits of a wire key, and read_key casts 0..5 straight into this
// enum, so the numbers must not change.
enum class WireType : std::uint8_t {
  VARINT = 0,
  SIXTY_FOUR_BIT = 1,
  LENGTH_DELIMITED = 2,
  START_GROUP = 3,
  END_GROUP = 4,
  THIRTY_TWO_BIT = 5,
};

// Used only by describe to name both sides of a wire-type mismatch.
const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::VARINT:
      return "Varint";
    case WireType::SIXTY_FOUR_BIT:
      return "SixtyFourBit";
    case WireType::LENGTH_DELIMITED:
      return "LengthDelimited";
    case WireType::START_GROUP:
      return "StartGroup";
    case WireType::END_GROUP:
      return "EndGroup";
    case WireType::THIRTY_TWO_BIT:
      return "ThirtyTwoBit";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// Each kind except NONE is set by exactly one kind of check, and describe maps each kind to its
// client-facing text.
enum class FaultKind : std::uint8_t {
  NONE,
  INVALID_UTF8,
  WIRE_TYPE_MISMATCH,
  TAG_ZERO,
  INVALID_KEY,
  INVALID_WIRE_TYPE_VALUE,
  INVALID_VARINT,
  BUFFER_UNDERFLOW,
  DELIMITED_LENGTH_EXCEEDED,
  UNEXPECTED_END_GROUP,
  RECURSION_LIMIT,
};

// Only the members for the current kind are meaningful: value for INVALID_KEY and
// INVALID_WIRE_TYPE_VALUE, and actual and expected for WIRE_TYPE_MISMATCH.
struct Fault {
  FaultKind kind = FaultKind::NONE;
  std::uint64_t value = 0;  // the bad key or wire type value
  WireType actual = WireType::VARINT;
  WireType expected = WireType::VARINT;
};

// NONE falls through to "unknown error".
std::string describe(const Fault& f) {
  switch (f.kind) {
    case FaultKind::NONE:
      break;
    case FaultKind::INVALID_UTF8:
      return "invalid string value: data is not UTF-8 encoded";
    case FaultKind::WIRE_TYPE_MISMATCH:
      return fmt::format("invalid wire type: {} (expected {})",
                         wire_type_name(f.actual), wire_type_name(f.expected));
    case FaultKind::TAG_ZERO:
      return "invalid tag value: 0";
    case FaultKind::INVALID_KEY:
      return fmt::format("invalid key value: {}", f.value);
    case FaultKind::INVALID_WIRE_TYPE_VALUE:
      return fmt::format("invalid wire type value: {}", f.value);
    case FaultKind::INVALID_VARINT:
      return "invalid varint";
    case FaultKind::BUFFER_UNDERFLOW:
      return "buffer underflow";
    case FaultKind::DELIMITED_LENGTH_EXCEEDED:
      return "delimited length exceeded";
    case FaultKind::UNEXPECTED_END_GROUP:
      return "unexpected end group tag";
    case FaultKind::RECURSION_LIMIT:
      return "recursion limit reached";
  }
  return "unknown error";
}

// Every type not listed, such as the int, uint, sint, bool and enum types, falls to VARINT.
WireType native_wire_type(FieldDescriptor::Type t) {
  switch (t) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return WireType::THIRTY_TWO_BIT;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return WireType::SIXTY_FOUR_BIT;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::START_GROUP;
    default:
      return WireType::VARINT;
  }
}

// A oneof member is reported under the oneof's name, as the alternative
// that holds it is one field of the message.
const std::string& path_name(const FieldDescriptor* f) {
  // real_containing_oneof is null both for fields outside any oneof and for the synthetic oneof of
  // a proto3 optional field, so those fields report their own name.
  if (const auto* oneof = f->real_containing_oneof()) return oneof->name();
  return f->name();
}

// Walks the wire bytes of one message against its descriptor. With a null
// target it only checks; with a target it also stores every field through
// reflection. Nested lengths are checked against the end of the whole input,
// and a nested message that overruns its own length is caught when it ends
// ("delimited length exceeded"), so every read stays inside the input.
class Walker {
 public:
  // Only pointers into `bytes` are kept, so the viewed buffer must outlive the walker; end_ stays
  // fixed at the end of the whole input.
  explicit Walker(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())),
        end_(p_ + bytes.size()) {}

  // The top level runs until the cursor reaches the very end, and each field starts with the full
  // recursion budget. Empty input succeeds and stores nothing.
  bool merge_message(const Descriptor* d, Message* target) {
    while (p_ < end_) {
      std::uint32_t tag = 0;
      WireType wt{};
      if (!read_key(tag, wt)) return false;
      if (!merge_field(d, target, tag, wt, recursion_limit)) return false;
    }
    return true;
  }

  // path_ holds the innermost field first. For example, a fault in field b of message B, nested in
  // field a of message A, gives "failed to decode Protobuf message: B.b: A.a: " followed by the
  // reason.
  DecodeError error() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path_) {
      text += message->name();
      text += '.';
      text += *field;
      text += ": ";
    }
    text += describe(fault_);
    return DecodeError{std::move(text)};
  }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Returns false so a caller can write `return reject(...)`.
  bool reject(FaultKind kind, std::uint64_t value = 0) {
    fault_.kind = kind;
    fault_.value = value;
    return false;
  }

  bool reject_wire_type(WireType expected, WireType actual) {
    fault_.kind = FaultKind::WIRE_TYPE_MISMATCH;
    fault_.expected = expected;
    fault_.actual = actual;
    return false;
  }

  // At most ten bytes; the tenth may only carry the top bit of a u64.
  bool read_varint(std::uint64_t& out) {
    // Reads no further than the end of the input; a varint cut short by the end is reported as
    // INVALID_VARINT, not as BUFFER_UNDERFLOW.
    const std::size_t n = remaining() < 10 ? remaining() : 10;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = p_[i];
      // Little-endian groups of seven bits: bytes 0x96 0x01 give 0x16 | (1 << 7) = 150 and consume
      // two bytes.
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        // The tenth byte holds bits 63 and up, and only bit 63 fits in a u64, so any byte above 1
        // overflows.
        if (i == 9 && b > 1) return reject(FaultKind::INVALID_VARINT);
        p_ += i + 1;
        out = value;
        return true;
      }
    }
    return reject(FaultKind::INVALID_VARINT);
  }

  // A key is (tag << 3) | wire type. For example, key 0x0a gives tag 1 and type 2
  // (length-delimited).
  bool read_key(std::uint32_t& tag, WireType& wt) {
    std::uint64_t key = 0;
    if (!read_varint(key)) return false;
    // Anything above 32 bits is refused, so the tag is at most 2^29 - 1 and fits the int cast in
    // merge_field.
    if (key > 0xffffffffu) return reject(FaultKind::INVALID_KEY, key);
    const std::uint64_t type = key & 7;
    // The type is checked before the tag, so key 7 reports the wire type value 7, not tag 0.
    if (type > 5) return reject(FaultKind::INVALID_WIRE_TYPE_VALUE, type);
    wt = static_cast<WireType>(type);
    tag = static_cast<std::uint32_t>(key >> 3);
    if (tag == 0) return reject(FaultKind::TAG_ZERO);
    return true;
  }

  // The length is bounded by the end of the whole input, not by any enclosing limit, so p_ + len
  // never passes end_.
  bool read_length(std::uint64_t& len) {
    if (!read_varint(len)) return false;
    if (len > remaining()) return reject(FaultKind::BUFFER_UNDERFLOW);
    return true;
  }

  // A failure while skipping an unknown field adds no path entry; a failure in a known field adds
  // this level after the inner levels have added theirs.
  bool merge_field(const Descriptor* d, Message* target, std::uint32_t tag,
                   WireType wt, int budget) {
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(tag));
    // proto3 has no group fields; one from another syntax is left alone.
    if (f == nullptr || f->type() == FieldDescriptor::TYPE_GROUP)
      return skip_field(wt, tag, budget);
    if (merge_known(f, target, wt, budget)) return true;
    path_.emplace_back(d, &path_name(f));
    return false;
  }

  bool merge_known(const FieldDescriptor* f, Message* target, WireType wt,
                   int budget) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        if (wt != WireType::LENGTH_DELIMITED)
          return reject_wire_type(WireType::LENGTH_DELIMITED, wt);
        // Each nested message spends one unit, so at most recursion_limit messages can be open
        // below a top-level field.
        if (budget == 0) return reject(FaultKind::RECURSION_LIMIT);
        Message* sub = nullptr;
        // With a null target, sub stays null and the nested walk only checks.
        if (target != nullptr) {
          const Reflection* r = target->GetReflection();
          // MutableMessage keeps a oneof's current case and replaces another.
          sub = f->is_repeated() ? r->AddMessage(target, f)
                                 : r->MutableMessage(target, f);
        }
        return merge_delimited(f->message_type(), sub, budget - 1);
      }
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        if (wt != WireType::LENGTH_DELIMITED)
          return reject_wire_type(WireType::LENGTH_DELIMITED, wt);
        std::uint64_t len = 0;
        if (!read_length(len)) return false;
        // The cursor moves past the value before the UTF-8 check; on failure the walk stops
        // anyway.
        const std::string_view s(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        // Only string fields are checked for UTF-8; bytes fields are stored as they are.
        if (f->type() == FieldDescriptor::TYPE_STRING && !is_valid_utf8(s))
          return reject(FaultKind::INVALID_UTF8);
        if (target != nullptr) {
          const Reflection* r = target->GetReflection();
          if (f->is_repeated())
            r->AddString(target, f, std::string(s));
          else
            r->SetString(target, f, std::string(s));
        }
        return true;
      }
      default: {
        const WireType native = native_wire_type(f->type());
        // A repeated scalar is accepted both packed and unpacked. A singular scalar sent
        // length-delimited fails the mismatch check below.
        if (f->is_repeated() && wt == WireType::LENGTH_DELIMITED)
          return merge_packed(f, target, native);
        if (wt != native) return reject_wire_type(native, wt);
        return merge_scalar(f, target, native);
      }
    }
  }

  // read_length bounds limit by end_. Inner fields check their own lengths only against end_, so a
  // field that runs past limit ends the loop with p_ > limit, which is caught below.
  bool merge_delimited(const Descriptor* d, Message* target, int budget) {
    std::uint64_t len = 0;
    if (!read_length(len)) return false;
    const std::uint8_t* limit = p_ + len;
    while (p_ < limit) {
      std::uint32_t tag = 0;
      WireType wt{};
      if (!read_key(tag, wt)) return false;
      if (!merge_field(d, target, tag, wt, budget)) return false;
    }
    if (p_ != limit) return reject(FaultKind::DELIMITED_LENGTH_EXCEEDED);
    return true;
  }

  bool merge_packed(const FieldDescriptor* f, Message* target,
                    WireType native) {
    std::uint64_t len = 0;
    if (!read_length(len)) return false;
    const std::uint8_t* limit = p_ + len;
    // The bulk path is taken only when storing floats. The check-only pass and every other type
    // walk element by element, with the same outcome.
    if (target != nullptr && f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)
      return merge_packed_fixed<float>(f, target, limit);
    // Each element is read with its field's native wire type; an element that crosses limit is
    // caught by the check after the loop.
    while (p_ < limit)
      if (!merge_scalar(f, target, native)) return false;
    if (p_ != limit) return reject(FaultKind::DELIMITED_LENGTH_EXCEEDED);
    return true;
  }

  // Whole elements straight into the list; a trailing partial element then
  // fails exactly as the element-wise walk would.
  template <class T>
  bool merge_packed_fixed(const FieldDescriptor* f, Message* target,
                          const std::uint8_t* limit) {
    // For example, a length of 10 gives n = 2 floats, with 2 bytes left over.
    const auto n = static_cast<std::size_t>(limit - p_) / sizeof(T);
    // Deprecated in favour of the per-element accessor, which costs a
    // virtual call per value; this is protobuf's own list.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto* list = target->GetReflection()->MutableRepeatedField<T>(target, f);
#pragma GCC diagnostic pop
    // Reserving once lets AddAlreadyReserved append without growing the list per element.
    list->Reserve(list->size() + static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i, p_ += sizeof(T)) {
      T v;
      std::memcpy(&v, p_, sizeof v);
      list->AddAlreadyReserved(v);
    }
    if (p_ == limit) return true;
    // This mirrors merge_scalar. If fewer than four bytes remain in the whole input, the element
    // read would underflow; otherwise it would end past limit.
    if (remaining() < sizeof(T)) return reject(FaultKind::BUFFER_UNDERFLOW);
    return reject(FaultKind::DELIMITED_LENGTH_EXCEEDED);
  }

  bool merge_scalar(const FieldDescriptor* f, Message* target,
                    WireType native) {
    std::uint64_t raw = 0;
    if (native == WireType::VARINT) {
      if (!read_varint(raw)) return false;
    } else {
      // Fixed-width bytes are assembled little-endian into raw, so a 32-bit value lies in the low
      // half.
      const std::size_t size = native == WireType::THIRTY_TWO_BIT ? 4 : 8;
      if (remaining() < size) return reject(FaultKind::BUFFER_UNDERFLOW);
      for (std::size_t i = 0; i < size; ++i)
        raw |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
      p_ += size;
    }
    // The check-only pass stops here, after the bytes have been consumed.
    if (target != nullptr) store(f, target, raw);
    return true;
  }

  // 32-bit fields keep the low 32 bits of a longer varint.
  static void store(const FieldDescriptor* f, Message* m, std::uint64_t raw) {
    const Reflection* r = m->GetReflection();
    const bool rep = f->is_repeated();
    const auto u32 = static_cast<std::uint32_t>(raw);
    switch (f->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        const auto v = static_cast<std::int32_t>(u32);
        rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT32: {
        // Zigzag decoding, (u >> 1) ^ -(u & 1): 4 gives 2, and 3 gives 1 ^ 0xffffffff = -2.
        const auto v = static_cast<std::int32_t>((u32 >> 1) ^ (~(u32 & 1) + 1));
        rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        const auto v = static_cast<std::int64_t>(raw);
        rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT64: {
        const auto v = static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
        rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32:
        rep ? r->AddUInt32(m, f, u32) : r->SetUInt32(m, f, u32);
        break;
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        rep ? r->AddUInt64(m, f, raw) : r->SetUInt64(m, f, raw);
        break;
      case FieldDescriptor::TYPE_BOOL:
        // Any non-zero varint reads as true.
        rep ? r->AddBool(m, f, raw != 0) : r->SetBool(m, f, raw != 0);
        break;
      case FieldDescriptor::TYPE_ENUM: {
        const auto v = static_cast<std::int32_t>(u32);
        rep ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        float v;
        // The float's bit pattern is copied from the low 32 bits, not converted as a number.
        std::memcpy(&v, &u32, sizeof v);
        rep ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, &raw, sizeof v);
        rep ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
        break;
      }
      // Message, string, bytes and group fields never reach store; only merge_scalar calls it.
      default:
        break;
    }
  }

  // Unknown fields are skipped by wire type; groups are walked to their
  // matching end tag, each level spending one unit of the recursion budget.
  bool skip_field(WireType wt, std::uint32_t tag, int budget) {
    // The budget is checked for every skipped field, scalars included, so at budget 0 any unknown
    // field fails.
    if (budget == 0) return reject(FaultKind::RECURSION_LIMIT);
    std::uint64_t len = 0;
    switch (wt) {
      case WireType::VARINT:
        if (!read_varint(len)) return false;
        // The value is discarded; resetting len to 0 makes the shared advance below move nothing.
        len = 0;
        break;
      case WireType::THIRTY_TWO_BIT:
        len = 4;
        break;
      case WireType::SIXTY_FOUR_BIT:
        len = 8;
        break;
      case WireType::LENGTH_DELIMITED:
        // The raw length is bounded only by the remaining-bytes check at the end.
        if (!read_varint(len)) return false;
        break;
      case WireType::START_GROUP:
        // An input that ends inside a group fails in read_key as an invalid varint, because
        // read_varint then has no bytes to read.
        for (;;) {
          std::uint32_t inner_tag = 0;
          WireType inner{};
          if (!read_key(inner_tag, inner)) return false;
          if (inner == WireType::END_GROUP) {
            // An end tag must carry the same number as the group's start tag.
            if (inner_tag != tag)
              return reject(FaultKind::UNEXPECTED_END_GROUP);
            break;
          }
          if (!skip_field(inner, inner_tag, budget - 1)) return false;
        }
        break;
      // An end-group key with no open group is rejected wherever it appears.
      case WireType::END_GROUP:
        return reject(FaultKind::UNEXPECTED_END_GROUP);
    }
    if (len > remaining()) return reject(FaultKind::BUFFER_UNDERFLOW);
    p_ += len;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  Fault fault_;
  // (message, field) from the fault outwards.
  std::vector<std::pair<const Descriptor*, const std::string*>> path_;
};

}  // namespace

// The first walker only checks, so `out` is touched only after the whole input has passed. The
// second walker repeats the same walk over the same bytes with the same descriptor, so its result
// is not examined.
Result<void, DecodeError> decode_into(std::string_view bytes, Message& out) {
  const Descriptor* d = out.GetDescriptor();
  if (Walker check(bytes); !check.merge_message(d, nullptr))
    return fail(check.error());
  Walker apply(bytes);
  apply.merge_message(d, &out);
  return {};
}

namespace detail {

// A single storing pass, so on error `out` may already hold some fields; decode drops `msg` in
// that case.
Result<void, DecodeError> decode_fresh(std::string_view bytes, Message& out) {
  Walker w(bytes);
  if (!w.merge_message(out.GetDescriptor(), &out)) return fail(w.error());
  return {};
}

}  // namespace detail
}  // namespace zarbo::proto
