/*
 * Hash and equality functors that let session tokens, instance ids and audio descriptors key
 * unordered containers. Each hash folds per-field string hashes together with mix in a fixed field
 * order. The nested optional `input` adds 0 when absent and a value seeded with 1 when present,
 * matching KeyEq's has_input comparison.
 */
#include "proto/keys.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace zarbo::proto {
namespace {

using ::proto::grpc::AudioAnalyzerDescriptor;
using ::proto::grpc::AudioInputDescriptor;
using ::proto::grpc::AudioOutputDescriptor;
using ::proto::grpc::InstanceId;
using ::proto::grpc::SessionToken;

// mix is not symmetric in its arguments, so fields must always be combined in the same order for
// equal keys to hash alike.
std::size_t mix(std::size_t seed, std::size_t h) {
  // boost::hash_combine's mixing step, widened to 64 bits.
  return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 12) + (seed >> 4));
}

std::size_t hash_str(const std::string& s) {
  return std::hash<std::string_view>{}(s);
}

std::size_t hash_input(const AudioInputDescriptor& k) {
  std::size_t h = hash_str(k.backend());
  h = mix(h, hash_str(k.device()));
  return mix(h, hash_str(k.host()));
}

// Absent and present-but-empty inputs are different keys.
std::size_t hash_optional_input(bool present, const AudioInputDescriptor& k) {
  // Seeding with 1 makes presence count in the hash even when every field of the present input is
  // empty.
  return present ? mix(1, hash_input(k)) : 0;
}

// Shared by the input, output and analyzer equalities so that all three compare a nested input the
// same way.
bool same_input(const AudioInputDescriptor& a, const AudioInputDescriptor& b) {
  return a.backend() == b.backend() && a.device() == b.device() &&
         a.host() == b.host();
}

}  // namespace

std::size_t KeyHash::operator()(const SessionToken& k) const noexcept {
  return hash_str(k.token());
}

std::size_t KeyHash::operator()(const InstanceId& k) const noexcept {
  return hash_str(k.id());
}

std::size_t KeyHash::operator()(const AudioInputDescriptor& k) const noexcept {
  return hash_input(k);
}

std::size_t KeyHash::operator()(const AudioOutputDescriptor& k) const noexcept {
  std::size_t h = hash_str(k.backend());
  h = mix(h, hash_str(k.device()));
  h = mix(h, hash_str(k.host()));
  // The output's own fields come first, then its optional input.
  return mix(h, hash_optional_input(k.has_input(), k.input()));
}

std::size_t KeyHash::operator()(
    const AudioAnalyzerDescriptor& k) const noexcept {
  // An analyzer key is its name plus its optional input.
  return mix(hash_str(k.name()), hash_optional_input(k.has_input(), k.input()));
}

bool KeyEq::operator()(const SessionToken& a,
                       const SessionToken& b) const noexcept {
  return a.token() == b.token();
}

bool KeyEq::operator()(const InstanceId& a,
                       const InstanceId& b) const noexcept {
  return a.id() == b.id();
}

bool KeyEq::operator()(const AudioInputDescriptor& a,
                       const AudioInputDescriptor& b) const noexcept {
  return same_input(a, b);
}

bool KeyEq::operator()(const AudioOutputDescriptor& a,
                       const AudioOutputDescriptor& b) const noexcept {
  // has_input is compared first, so the nested inputs are compared only when both are present.
  return a.backend() == b.backend() && a.device() == b.device() &&
         a.host() == b.host() && a.has_input() == b.has_input() &&
         (!a.has_input() || same_input(a.input(), b.input()));
}

bool KeyEq::operator()(const AudioAnalyzerDescriptor& a,
                       const AudioAnalyzerDescriptor& b) const noexcept {
  return a.name() == b.name() && a.has_input() == b.has_input() &&
         (!a.has_input() || same_input(a.input(), b.input()));
}

}  // namespace zarbo::proto
