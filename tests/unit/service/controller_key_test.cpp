/*
 * Checks that controller_key_guard lets a call through, returning nullopt, only when the
 * authorization value is exactly "Bearer " followed by the key. Without the header it refuses with
 * UNAUTHENTICATED and "missing controller key". Any other value, including an empty one, another
 * case, a missing prefix, or a shorter, longer or NUL-ended key, gets "wrong controller key".
 */
#include "service/controller_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarbo::service {
namespace {

// Every call carries a session token, so only the authorization header changes from case to case.
std::optional<Status> check(const std::optional<std::string>& authorization) {
  net::grpc::Metadata md;
  md.add("session-token", "s");
  if (authorization) md.add("authorization", *authorization);
  return controller_key_guard("k3y-value")(md);
}

TEST(ControllerKeyGuard, LetsOnlyTheExactBearerKeyThrough) {
  EXPECT_EQ(check("Bearer k3y-value"), std::nullopt);
  const struct {
    std::optional<std::string> authorization;
    const char* message;
  } refused[] = {
      {std::nullopt, "missing controller key"},
      {"", "wrong controller key"},
      {"k3y-value", "wrong controller key"},
      {"bearer k3y-value", "wrong controller key"},
      {"Bearer ", "wrong controller key"},
      {"Bearer k3y-valu", "wrong controller key"},
      {"Bearer k3y-value2", "wrong controller key"},
      {"Bearer K3y-value", "wrong controller key"},
      {std::string("Bearer k3y-value\0", 17), "wrong controller key"},
  };
  for (const auto& c : refused) {
    auto s = check(c.authorization);
    // Prints the refused value, or "(none)" when absent, so a failure names its case.
    ASSERT_TRUE(s.has_value()) << c.authorization.value_or("(none)");
    EXPECT_EQ(s->code, StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(s->message, c.message);
  }
}

}  // namespace
}  // namespace zarbo::service
