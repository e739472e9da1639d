#include "proto/encoder.hpp"

#include <google/protobuf/descriptor.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace zarbo::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool is_negative_zero(double v) { return v == 0.0 && std::signbit(v); }

// protobuf writes a float default by its bits, so -0.0 would go on the wire.
// For each message type: the implicit-presence float and double fields, and
// the message fields whose type may hold one somewhere below.
struct Plan {
  std::vector<const FieldDescriptor*> zero_fields;
  std::vector<const FieldDescriptor*> message_fields;
  bool empty() const { return zero_fields.empty() && message_fields.empty(); }
};

class Plans {
 public:
  const Plan& get(const Descriptor* d) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = plans_.find(d); it != plans_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    return build(d);
  }

 private:
  // Holds the unique lock. A type under construction counts as relevant,
  // which keeps recursive types correct at the cost of a check.
  const Plan& build(const Descriptor* d) {
    if (auto it = plans_.find(d); it != plans_.end()) return *it->second;
    auto& plan = plans_[d];
    plan = std::make_unique<Plan>();
    Plan& p = *plan;
    // The sentinel makes p non-empty while its fields are examined.
    p.message_fields.push_back(nullptr);
    std::vector<const FieldDescriptor*> zeros, messages;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_FLOAT:
        case FieldDescriptor::CPPTYPE_DOUBLE:
          if (!f->is_repeated() && !f->has_presence()) zeros.push_back(f);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (!build(f->message_type()).empty()) messages.push_back(f);
          break;
        default: break;
      }
    }
    p.zero_fields = std::move(zeros);
    p.message_fields = std::move(messages);
    return p;
  }

  std::shared_mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<Plan>> plans_;
};

Plans& plans() {
  static auto* p = new Plans;  // never destroyed: used from any thread
  return *p;
}

double float_or_double(const Message& m, const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT
             ? m.GetReflection()->GetFloat(m, f)
             : m.GetReflection()->GetDouble(m, f);
}

bool has_negative_zero(const Message& m) {
  const Plan& plan = plans().get(m.GetDescriptor());
  if (plan.empty()) return false;
  for (const FieldDescriptor* f : plan.zero_fields)
    if (is_negative_zero(float_or_double(m, f))) return true;
  const auto* r = m.GetReflection();
  for (const FieldDescriptor* f : plan.message_fields) {
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i)
        if (has_negative_zero(r->GetRepeatedMessage(m, f, i))) return true;
    } else if (r->HasField(m, f) && has_negative_zero(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

void clear_negative_zeros(Message& m) {
  const Plan& plan = plans().get(m.GetDescriptor());
  const auto* r = m.GetReflection();
  for (const FieldDescriptor* f : plan.zero_fields) {
    if (!is_negative_zero(float_or_double(m, f))) continue;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)
      r->SetFloat(&m, f, 0.0f);
    else
      r->SetDouble(&m, f, 0.0);
  }
  for (const FieldDescriptor* f : plan.message_fields) {
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i)
        clear_negative_zeros(*r->MutableRepeatedMessage(&m, f, i));
    } else if (r->HasField(m, f)) {
      clear_negative_zeros(*r->MutableMessage(&m, f));
    }
  }
}

}  // namespace

void encode_append(const Message& msg, std::string& out) {
  if (!has_negative_zero(msg)) {
    msg.AppendToString(&out);
    return;
  }
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  clear_negative_zeros(*copy);
  copy->AppendToString(&out);
}

std::string encode(const Message& msg) {
  std::string out;
  encode_append(msg, out);
  return out;
}

}  // namespace zarbo::proto
