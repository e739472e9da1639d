#include "proto/encoder.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zarbo::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool is_negative_zero(double v) { return v == 0.0 && std::signbit(v); }

// protobuf writes a float default by its bits, so -0.0 would go on the wire.
// For each message type: the implicit-presence float and double fields, and
// the message fields whose type may hold one somewhere below.
struct Plan {
  std::vector<const FieldDescriptor*> zero_fields;
  std::vector<std::pair<const FieldDescriptor*, const Plan*>> message_fields;
  bool empty() const { return zero_fields.empty() && message_fields.empty(); }
};

class Plans {
 public:
  Plans() : current_(snapshots_.emplace_back(std::make_unique<Map>()).get()) {}

  // Lookups read an immutable snapshot of the map without locking; a new
  // type copies the map under the mutex and publishes the copy. Older
  // snapshots stay alive for readers that may still hold them (there are
  // only as many as message types ever encoded).
  const Plan& get(const Descriptor* d) {
    const Map* map = current_.load(std::memory_order_acquire);
    if (auto it = map->find(d); it != map->end()) return *it->second;
    std::lock_guard lock(mutex_);
    map = current_.load(std::memory_order_relaxed);
    if (auto it = map->find(d); it != map->end()) return *it->second;
    auto& next = snapshots_.emplace_back(std::make_unique<Map>(*map));
    const Plan& plan = build(*next, d);
    current_.store(next.get(), std::memory_order_release);
    return plan;
  }

 private:
  using Map = std::unordered_map<const Descriptor*, Plan*>;

  // Runs under the mutex. A type still being built counts as relevant,
  // which keeps recursive types correct at the cost of a check.
  Plan& build(Map& map, const Descriptor* d) {
    if (auto it = map.find(d); it != map.end()) return *it->second;
    Plan& p = *plans_.emplace_back(std::make_unique<Plan>());
    map[d] = &p;
    building_.push_back(d);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_FLOAT:
        case FieldDescriptor::CPPTYPE_DOUBLE:
          if (!f->is_repeated() && !f->has_presence())
            p.zero_fields.push_back(f);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          const Descriptor* sub = f->message_type();
          const bool in_progress = std::find(building_.begin(), building_.end(),
                                             sub) != building_.end();
          Plan& child = build(map, sub);
          if (in_progress || !child.empty())
            p.message_fields.emplace_back(f, &child);
          break;
        }
        default:
          break;
      }
    }
    building_.pop_back();
    return p;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Plan>> plans_;
  std::vector<std::unique_ptr<Map>> snapshots_;
  std::atomic<const Map*> current_;
  std::vector<const Descriptor*> building_;
};

Plans& plans() {
  static auto* p = new Plans;  // never destroyed: used from any thread
  return *p;
}

double float_or_double(const Message& m, const Reflection* r,
                       const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? r->GetFloat(m, f)
                                                         : r->GetDouble(m, f);
}

bool has_negative_zero(const Message& m, const Plan& plan) {
  const Reflection* r = m.GetReflection();
  for (const FieldDescriptor* f : plan.zero_fields)
    if (is_negative_zero(float_or_double(m, r, f))) return true;
  for (const auto& [f, sub] : plan.message_fields) {
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i)
        if (has_negative_zero(r->GetRepeatedMessage(m, f, i), *sub))
          return true;
    } else if (r->HasField(m, f) &&
               has_negative_zero(r->GetMessage(m, f), *sub)) {
      return true;
    }
  }
  return false;
}

void clear_negative_zeros(Message& m, const Plan& plan) {
  const Reflection* r = m.GetReflection();
  for (const FieldDescriptor* f : plan.zero_fields) {
    if (!is_negative_zero(float_or_double(m, r, f))) continue;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)
      r->SetFloat(&m, f, 0.0f);
    else
      r->SetDouble(&m, f, 0.0);
  }
  for (const auto& [f, sub] : plan.message_fields) {
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i)
        clear_negative_zeros(*r->MutableRepeatedMessage(&m, f, i), *sub);
    } else if (r->HasField(m, f)) {
      clear_negative_zeros(*r->MutableMessage(&m, f), *sub);
    }
  }
}

}  // namespace

void encode_append(const Message& msg, std::string& out) {
  const Plan& plan = plans().get(msg.GetDescriptor());
  if (plan.empty() || !has_negative_zero(msg, plan)) {
    msg.AppendToString(&out);
    return;
  }
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  clear_negative_zeros(*copy, plan);
  copy->AppendToString(&out);
}

std::string encode(const Message& msg) {
  std::string out;
  encode_append(msg, out);
  return out;
}

}  // namespace zarbo::proto
