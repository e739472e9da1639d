#include "service/controller_key.hpp"

#include <cstddef>
#include <string_view>

namespace zarbo::service {
namespace {

// Reads every byte of `expected` whatever `given` holds, so the time taken
// tells nothing about how much of a guess was right.
bool same_key(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g =
        i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

}  // namespace

net::grpc::Guard controller_key_guard(std::string key) {
  return [key = std::move(key)](
             const net::grpc::Metadata& md) -> std::optional<Status> {
    constexpr std::string_view scheme = "Bearer ";
    auto value = md.get("authorization");
    if (!value)
      return Status{StatusCode::UNAUTHENTICATED, "missing controller key"};
    if (!value->starts_with(scheme) ||
        !same_key(value->substr(scheme.size()), key))
      return Status{StatusCode::UNAUTHENTICATED, "wrong controller key"};
    return std::nullopt;
  };
}

}  // namespace zarbo::service
