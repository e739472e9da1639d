/*
 * Tests the gRPC message framing reader, percent encoding, grpc-timeout parsing, gRPC-Web base64
 * decoding and HTTP/2 preface detection. The incremental readers (MessageReader and Base64Decoder)
 * are fed the same input split at every possible cut, so each outcome must not depend on where a
 * chunk boundary falls. The framed and read_split helpers build frames and drive a MessageReader
 * through feed and then finish.
 */
#include "net/grpc/framing.hpp"

#include <gtest/gtest.h>

#include "net/detect.hpp"
#include "net/grpc_web/base64.hpp"

namespace zarbo::net {
namespace {

using namespace std::chrono;

// The frame is 5 header bytes, the first of which is the flag byte that the compression error
// cases check. Overwriting it lets tests build flag 1 (compressed) or flag 2 (invalid) frames from
// an ordinary one.
std::string framed(std::string_view payload, unsigned char flag = 0) {
  std::string s;
  grpc::append_frame(s, payload);
  s[0] = static_cast<char>(flag);
  return s;
}

// Feeds `body` split at `cut` and returns the reader's outcome.
Result<std::string> read_split(std::string_view body, std::size_t cut,
                               std::size_t max = 16) {
  grpc::MessageReader r(max);
  // feed reports a status only on failure, so the first failure ends the read and finish is never
  // reached.
  if (auto s = r.feed(body.substr(0, cut))) return fail(*s);
  if (auto s = r.feed(body.substr(cut))) return fail(*s);
  return r.finish();
}

TEST(MessageReader, SameOutcomeWhereverTheBodyIsSplit) {
  struct Case {
    std::string body;
    Result<std::string> expected;
  };
  const Status missing = Status::internal("Missing request message.");
  // Only the first complete message counts: a second frame or trailing bytes are ignored.
  // framed("hello") is 10 bytes, so its 7-byte prefix is truncated and reads as a missing message.
  const std::vector<Case> cases = {
      {framed("hello"), std::string("hello")},
      {framed(""), std::string()},
      {framed("first") + framed("second"), std::string("first")},
      {framed("first") + "\x07garbage", std::string("first")},
      {"", fail(missing)},
      {framed("hello").substr(0, 7), fail(missing)},
      {framed("x", 1),
       fail(Status::unimplemented(
           "Message compressed, compression support not enabled."))},
      {framed("x", 2),
       fail(Status::internal("protocol error: received message with invalid "
                             "compression flag: 2 (valid flags are 0 and 1), "
                             "while sending request"))},
      {framed(std::string(17, 'a')),
       fail(Status::resource_exhausted(
           "Received message larger than max (17 vs. 16)"))},
  };
  // The cut runs from 0 through size inclusive, so both an empty first half and an empty second
  // half are tried.
  for (const auto& c : cases)
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut)
      EXPECT_EQ(read_split(c.body, cut), c.expected) << "cut " << cut;
}

// Only the 5 header bytes are fed. Their declared length of 17 already exceeds the maximum of 16,
// so the reader must fail at once instead of waiting for the payload.
TEST(MessageReader, RefusesOversizeBeforeAnyPayloadArrives) {
  grpc::MessageReader r(16);
  auto s = r.feed(framed(std::string(17, 'a')).substr(0, 5));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, StatusCode::RESOURCE_EXHAUSTED);
}

// Printable ASCII, including space and '~', passes through unchanged, while '%' and every other
// byte become %XX. Decoding leaves malformed escapes such as "%zz" and a lone "%4" as literal
// text.
TEST(PercentEncoding, EncodesOutsidePrintableAsciiAndPercentAndRoundTrips) {
  EXPECT_EQ(grpc::percent_encode("a b~"), "a b~");
  EXPECT_EQ(grpc::percent_encode("100%\n\xc3\xa9"), "100%25%0A%C3%A9");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(grpc::percent_decode(grpc::percent_encode(all)), all);
  EXPECT_EQ(grpc::percent_decode("%zz%4"), "%zz%4");
}

// The accepted form is at most eight digits followed by one unit letter (H, M, S, m, u, n).
// "123456789S" has nine digits, and lowercase "s", signs, fractions and leading spaces are all
// rejected.
TEST(Timeout, ParsesTheGrammarAndRejectsTheRest) {
  EXPECT_EQ(grpc::parse_timeout("1H"), hours(1));
  EXPECT_EQ(grpc::parse_timeout("2M"), minutes(2));
  EXPECT_EQ(grpc::parse_timeout("30S"), seconds(30));
  EXPECT_EQ(grpc::parse_timeout("250m"), milliseconds(250));
  EXPECT_EQ(grpc::parse_timeout("7u"), microseconds(7));
  EXPECT_EQ(grpc::parse_timeout("99999999n"), nanoseconds(99999999));
  EXPECT_GT(*grpc::parse_timeout("99999999H"),
            hours(1000));  // clamped, no overflow
  for (auto bad : {"", "S", "10", "1s", "-1S", "123456789S", "1.5S", " 1S"})
    EXPECT_FALSE(grpc::parse_timeout(bad)) << bad;
}

// The 40 bytes are i*37 truncated to char. Each split n encodes two separately padded pieces, so
// the decoder must accept padding in the middle of the text as well as any chunk boundary.
TEST(Base64, DecodesWhereverTheTextIsSplit) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(i * 37));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::string text;
    grpc_web::base64_append(text, bytes.substr(0, n));
    // Several separately padded pieces in one body.
    grpc_web::base64_append(text, bytes.substr(n));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      grpc_web::Base64Decoder d;
      std::string out;
      ASSERT_TRUE(d.feed(text.substr(0, cut), out));
      ASSERT_TRUE(d.feed(text.substr(cut), out));
      ASSERT_TRUE(d.finish(out));
      ASSERT_EQ(out, bytes) << n << " " << cut;
    }
  }
}

// Rejections cover a lone leftover character, padding alone, data after padding, whitespace, a
// character outside the alphabet, and a dangling character after two padded groups.
TEST(Base64, AcceptsMissingFinalPaddingAndRejectsWhatIsNotBase64) {
  auto decode = [](std::string_view t) -> std::optional<std::string> {
    grpc_web::Base64Decoder d;
    std::string out;
    if (!d.feed(t, out) || !d.finish(out)) return std::nullopt;
    return out;
  };
  EXPECT_EQ(decode("YWI"), "ab");
  EXPECT_EQ(decode("YQ=="), "a");
  EXPECT_EQ(decode(""), "");
  for (auto bad : {"Y", "====", "Y===", "YQ=a", "YW I", "YWI*", "YQ==YQ==Y"})
    EXPECT_FALSE(decode(bad)) << bad;
}

// Every strict prefix of the preface stays NEED_MORE, while bytes beyond a full preface still give
// HTTP2. "PRI * HTTP/1.1" first differs at the version digit, which is enough to decide HTTP1.
TEST(Detect, PrefaceDecidesAtTheFirstDifferingByte) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (std::size_t n = 0; n < preface.size(); ++n)
    EXPECT_EQ(detect_protocol(preface.substr(0, n)), Detected::NEED_MORE) << n;
  EXPECT_EQ(detect_protocol(preface), Detected::HTTP2);
  EXPECT_EQ(detect_protocol(preface + "\x00\x00"), Detected::HTTP2);
  EXPECT_EQ(detect_protocol("POST / HTTP/1.1\r\n"), Detected::HTTP1);
  EXPECT_EQ(detect_protocol("PRI * HTTP/1.1"), Detected::HTTP1);
  EXPECT_EQ(detect_protocol("P"), Detected::NEED_MORE);
}

}  // namespace
}  // namespace zarbo::net
