/*
 * Tests the gRPC-Web trailer frame encoding and the answer given to a CORS preflight request.
 * Trailers are checked byte for byte as they are appended after existing output. Preflight is
 * checked for a refusal, a full answer and a minimal answer.
 */
#include "net/grpc_web/web.hpp"

#include <gtest/gtest.h>

#include "net/grpc_web/cors.hpp"

namespace zarbo::net::grpc_web {
namespace {

using namespace std::string_literals;

// The length field counts the header-block text: "grpc-status:0\r\n" is 15 bytes (0x0f), and the
// two-line block is 16 + 20 = 36 bytes (0x24).
TEST(TrailerFrame, CarriesTheTrailersAsAHeaderBlockBehindFlag0x80) {
  struct Case {
    HeaderList trailers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"grpc-status", "0"}},
       "\x80\0\0\0\x0f"s
       "grpc-status:0\r\n"},
      {{{"grpc-status", "13"}, {"grpc-message", "a%25b"}},
       "\x80\0\0\0\x24"s
       "grpc-status:13\r\ngrpc-message:a%25b\r\n"},
  };
  for (const auto& c : cases) {
    // Starting from non-empty output checks that the frame is appended rather than replacing what
    // was already there.
    std::string out = "kept";
    append_trailer_frame(out, c.trailers);
    EXPECT_EQ(out, "kept" + c.expected);
  }
}

TEST(Preflight, AnswersOnlyARequestThatNamesAMethod) {
  // Without a requested method the answer is 400 with no headers at all, even though an origin and
  // headers were supplied.
  auto refused = answer_preflight("https://a.example", std::nullopt, "x-key");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.headers.empty());

  auto full = answer_preflight("https://a.example", "POST", "x-key");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.headers,
            (HeaderList{
                {"access-control-allow-origin", "https://a.example"},
                {"access-control-allow-credentials", "true"},
                {"access-control-allow-methods", "POST,OPTIONS"},
                {"access-control-allow-headers", "x-key"},
                {"access-control-max-age", "86400"},
                {"vary",
                 "origin, access-control-request-method, "
                 "access-control-request-headers"},
            }));

  // Neither an origin nor asked-for headers: only what is always sent.
  auto bare = answer_preflight(std::nullopt, "POST", std::nullopt);
  EXPECT_EQ(bare.status, 200);
  // Only the four headers sent regardless of origin and requested headers remain, so the origin
  // and allow-headers entries are omitted.
  EXPECT_EQ(bare.headers.size(), 4u);
}

}  // namespace
}  // namespace zarbo::net::grpc_web
