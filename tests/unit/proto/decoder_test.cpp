/*
 * Checks the Protobuf decoder against hand-built wire bytes: decode_into merges bytes into an
 * existing message, and decode<T> returns a new T or an error. On failure the error text is a
 * fixed prefix, then the path of Message.field names from innermost to outermost, then the fault.
 * The tests cover each error text, one nesting limit shared by messages and groups, an unchanged
 * target after a failure, skipping unknown fields in every generated message, and the merge rules
 * for scalars, messages, lists, packed floats and oneofs. repeat and delimited build inputs too
 * long to write by hand.
 */
#include "proto/decoder.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analysis.pb.h"
#include "remote.pb.h"
#include "support/hex.hpp"

namespace zarbo::proto {
namespace {

namespace pg = ::proto::grpc;
namespace pa = ::proto::audio::analysis;
using google::protobuf::Message;
using test::unhex;

// Concatenates n copies of s, so an n of zero or below gives an empty string; the tests use it for
// deep runs of matching group start and end tags.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One expected failure: the prototype picks the message type, bytes is the input, and text is the
// whole expected error after the prefix.
struct ErrorCase {
  const char* what;
  // Points at a generated default instance, which the case does not own; each run makes its own
  // message from it with New().
  const Message* prototype;
  std::string bytes;
  std::string text;  // after "failed to decode Protobuf message: "
};

TEST(Decoder, EachFaultGivesItsTextWithThePathInnermostFirst) {
  // Faults met while reading a key, before any field is known, carry no path, while the same fault
  // inside a nested message gets that message's path; a oneof member is named by the oneof, such
  // as ViewerUpdate.update.
  const ErrorCase cases[] = {
      {"non-UTF-8 host inside input_descriptor",
       &pg::AddAudioAnalyzerRequest::default_instance(),
       unhex("52 03 1A 01 FF"),
       "AudioInputDescriptor.host: AddAudioAnalyzerRequest.input_descriptor: "
       "invalid string value: data is not UTF-8 encoded"},
      {"UTF-8 surrogate", &pg::SessionToken::default_instance(),
       unhex("0A 03 ED A0 80"),
       "SessionToken.token: invalid string value: data is not UTF-8 encoded"},
      {"overlong UTF-8", &pg::InstanceId::default_instance(),
       unhex("0A 02 C0 AF"),
       "InstanceId.id: invalid string value: data is not UTF-8 encoded"},
      {"varint for a string", &pg::SessionToken::default_instance(),
       unhex("08 01"),
       "SessionToken.token: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"delimited for an int32", &pg::LightStrip::default_instance(),
       unhex("12 00"),
       "LightStrip.pin: invalid wire type: LengthDelimited (expected Varint)"},
      {"fixed64 for a float",
       &pa::BpmDetectionAudioAnalysisResult::default_instance(),
       unhex("09 00 00 00 00 00 00 00 00"),
       "BpmDetectionAudioAnalysisResult.bpm: invalid wire type: SixtyFourBit "
       "(expected ThirtyTwoBit)"},
      {"end group for a oneof message", &pg::ViewerUpdate::default_instance(),
       unhex("0C"),
       "ViewerUpdate.update: invalid wire type: EndGroup (expected "
       "LengthDelimited)"},
      {"tag 0", &pg::GetSessionsRequest::default_instance(), unhex("00"),
       "invalid tag value: 0"},
      {"tag 0 inside a nested message",
       &pg::SubscribeToAudioAnalyzerRequest::default_instance(),
       unhex("0A 02 02 00"),
       "SubscribeToAudioAnalyzerRequest.instance_id: invalid tag value: 0"},
      {"key above 32 bits", &pg::Empty::default_instance(),
       unhex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {"wire type 6", &pg::Empty::default_instance(), unhex("0E"),
       "invalid wire type value: 6"},
      {"wire type 7", &pg::LightStrip::default_instance(), unhex("0F"),
       "invalid wire type value: 7"},
      {"truncated varint", &pg::Heartbeat::default_instance(), unhex("08 FF"),
       "Heartbeat.sequence: invalid varint"},
      {"truncated key", &pg::Heartbeat::default_instance(), unhex("80"),
       "invalid varint"},
      {"eleven-byte varint", &pg::Heartbeat::default_instance(),
       unhex("08 FF FF FF FF FF FF FF FF FF FF 01"),
       "Heartbeat.sequence: invalid varint"},
      {"varint above 64 bits", &pg::Heartbeat::default_instance(),
       unhex("08 FF FF FF FF FF FF FF FF FF 02"),
       "Heartbeat.sequence: invalid varint"},
      {"oneof member path uses the oneof",
       &pg::ViewerUpdate::default_instance(), unhex("0A 01 08"),
       "Heartbeat.sequence: ViewerUpdate.update: invalid varint"},
      {"string longer than the input",
       &pg::AudioInputDescriptor::default_instance(), unhex("0A 05 61 62"),
       "AudioInputDescriptor.backend: buffer underflow"},
      {"short float", &pa::SpectralAudioAnalysisResult::default_instance(),
       unhex("15 00 00"),
       "SpectralAudioAnalysisResult.volume: buffer underflow"},
      {"nested length past the input",
       &pg::AddAudioOutputStreamRequest::default_instance(),
       unhex("0A 09 0A 00"),
       "AddAudioOutputStreamRequest.input_descriptor: buffer underflow"},
      {"unknown delimited field past the input",
       &pg::GetSessionsRequest::default_instance(), unhex("A2 06 05 00"),
       "buffer underflow"},
      {"unknown fixed64 cut short", &pg::Empty::default_instance(),
       unhex("09 00 00"), "buffer underflow"},
      {"inner string runs past its message",
       &pg::AddAudioOutputStreamRequest::default_instance(),
       unhex("0A 02 0A 05 61 62 63 64 65"),
       "AddAudioOutputStreamRequest.input_descriptor: delimited length "
       "exceeded"},
      {"packed floats not a multiple of 4",
       &pa::SpectralAudioAnalysisResult::default_instance(),
       unhex("52 03 00 00 80 3F"),
       "SpectralAudioAnalysisResult.values: delimited length exceeded"},
      {"packed floats cut short",
       &pa::SpectralAudioAnalysisResult::default_instance(),
       unhex("52 03 00 00 80"),
       "SpectralAudioAnalysisResult.values: buffer underflow"},
      {"lone end group", &pg::GetSessionsRequest::default_instance(),
       unhex("0C"), "unexpected end group tag"},
      {"end group of another field", &pg::Empty::default_instance(),
       unhex("0B 14"), "unexpected end group tag"},
      {"group never closed", &pg::Empty::default_instance(), unhex("0B 08 01"),
       "invalid varint"},
      {"101 nested groups", &pg::Empty::default_instance(),
       repeat("\x0b", 101) + repeat("\x0c", 101), "recursion limit reached"},
      {"field inside the 100th group", &pg::Empty::default_instance(),
       repeat("\x0b", 100) + "\x08\x01" + repeat("\x0c", 100),
       "recursion limit reached"},
      {"unknown group nested in a request's message",
       &pg::ConnectLightsToAudioAnalyzerRequest::default_instance(),
       // field 14 of Lights, which has no field 14
       "\x0a\xc8\x01" + repeat("\x73", 100) + repeat("\x74", 100),
       "ConnectLightsToAudioAnalyzerRequest.lights: recursion limit reached"},
      {"fault deep in a list element",
       &pg::ConnectLightsToAudioAnalyzerRequest::default_instance(),
       unhex("0A 04 52 02 10 80"),
       "LightStrip.pin: Lights.strips: ConnectLightsToAudioAnalyzerRequest."
       "lights: invalid varint"},
      {"element overruns its length",
       &pg::ConnectLightsToAudioAnalyzerRequest::default_instance(),
       unhex("0A 06 52 02 10 80 52 00"),
       "Lights.strips: ConnectLightsToAudioAnalyzerRequest.lights: delimited "
       "length exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New() gives an empty message of the prototype's concrete type, owned by the unique_ptr, so
    // cases never share state.
    std::unique_ptr<Message> msg(c.prototype->New());
    auto r = decode_into(c.bytes, *msg);
    ASSERT_FALSE(r);
    // The whole text is compared, so a change to the prefix, the separator or the order of the
    // path breaks every case.
    EXPECT_EQ(r.error().message,
              "failed to decode Protobuf message: " + c.text);
  }
}

// Key byte `key`, then the varint length of `body`, then `body`.
std::string delimited(char key, const std::string& body) {
  // Worked example: a 200-byte body gives 200 >= 0x80, so the first byte is 0x80 | (200 & 0x7f) =
  // 0xC8, n becomes 1, and 0x01 follows; a body under 128 bytes, including an empty one, gets a
  // single length byte.
  std::string out(1, key);
  // The loop has no condition and ends only at the break, once the remaining value fits in seven
  // bits.
  for (auto n = body.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>(0x80 | (n & 0x7f));
  }
  return out + body;
}

// Every nested message and every group counts as one level against a single limit of a hundred,
// whatever mixes them.
TEST(Decoder, NestedMessagesAndGroupsShareOneLimitOfAHundredLevels) {
  // A hundred groups at the top level are exactly at the limit and still decode.
  EXPECT_TRUE(decode<pg::Empty>(repeat("\x0b", 100) + repeat("\x0c", 100)));
  // Request > lights > strip is two levels, leaving 98 for groups.
  auto request_with_groups = [](int n) {
    const std::string groups = repeat("\x5b", n) + repeat("\x5c", n);
    // Both length prefixes are computed from the body, so n can change without fixing lengths by
    // hand; 98 groups plus the two message levels make 100 and pass, while 99 make 101 and fail.
    return delimited('\x0a', delimited('\x52', groups));
  };
  EXPECT_TRUE(
      decode<pg::ConnectLightsToAudioAnalyzerRequest>(request_with_groups(98)));
  auto r =
      decode<pg::ConnectLightsToAudioAnalyzerRequest>(request_with_groups(99));
  ASSERT_FALSE(r);
  // The path stops at the strip element, where the group levels run out.
  EXPECT_EQ(r.error().message,
            "failed to decode Protobuf message: Lights.strips: "
            "ConnectLightsToAudioAnalyzerRequest.lights: recursion limit "
            "reached");
}

TEST(Decoder, FailedDecodeLeavesTheTargetUnchanged) {
  pg::AudioInputDescriptor d;
  d.set_backend("alsa");
  const auto before = d.SerializeAsString();
  // The serialized form is compared before and after the failing call, so anything written from
  // bytes read before the fault would show as a difference.
  ASSERT_FALSE(decode_into(unhex("0A 01 61 12 01 FF"), d));
  EXPECT_EQ(d.SerializeAsString(), before);
  // And a good one merges over what is there.
  ASSERT_TRUE(decode_into(unhex("1A 01 68"), d));
  EXPECT_EQ(d.backend(), "alsa");
  EXPECT_EQ(d.host(), "h");
}

// Each message type in both generated files must decode empty input to an empty message, and a run
// of unknown fields of every wire type must be skipped and not kept, so ByteSizeLong stays zero.
TEST(Decoder, EveryMessageDecodesEmptyBytesAndSkipsWellFormedUnknownFields) {
  // varint, fixed64, delimited, a group holding a field, fixed32, and a
  // field number far above any in use.
  const std::string unknown = unhex(
      "F8 07 96 01  F9 07 01 02 03 04 05 06 07 08  FA 07 03 61 62 63"
      "  FB 07 08 01 12 00 FC 07  FD 07 01 02 03 04  F8 FF FF FF 0F 00");
  const auto* pool = pg::Empty::descriptor()->file()->pool();
  // The generated factory maps each descriptor to its compiled class, so every message type is
  // tested without being named.
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto* file : {pg::Empty::descriptor()->file(),
                           pa::AudioAnalyzer::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* d = file->message_type(i);
      SCOPED_TRACE(d->full_name());
      // Confirms that each descriptor is the one registered in the pool, so the prototype the
      // factory returns is the generated class.
      ASSERT_EQ(pool->FindMessageTypeByName(d->full_name()), d);
      std::unique_ptr<Message> msg(factory->GetPrototype(d)->New());
      ASSERT_TRUE(decode_into("", *msg));
      EXPECT_EQ(msg->ByteSizeLong(), 0u);
      // All of these numbers are unknown in every message; none is kept.
      ASSERT_TRUE(decode_into(unknown, *msg))
          << decode_into(unknown, *msg).error().message;
      EXPECT_EQ(msg->ByteSizeLong(), 0u);
    }
  }
}

TEST(Decoder, RepeatedFieldsMergeLikeTheWireFormatSays) {
  // Last scalar wins; a singular message merges; lists append; packed and
  // unpacked floats mix.
  auto strip = decode<pg::LightStrip>(unhex("08 01 10 05 08 02"));
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->num_lights(), 2);
  EXPECT_EQ(strip->pin(), 5);

  auto out = decode<pg::AddAudioOutputStreamRequest>(
      unhex("0A 05 0A 01 61 12 00  0A 03 12 01 62  0A 03 0A 01 63"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->input_descriptor().backend(), "c");
  EXPECT_EQ(out->input_descriptor().device(), "b");

  auto lights =
      decode<pg::Lights>(unhex("52 02 08 01  0A 01 61  52 02 08 02  0A 01 62"));
  ASSERT_TRUE(lights);
  EXPECT_EQ(lights->serial_port(), "b");
  ASSERT_EQ(lights->strips_size(), 2);
  EXPECT_EQ(lights->strips(1).num_lights(), 2);

  auto spectral = decode<pa::SpectralAudioAnalysisResult>(
      unhex("52 04 00 00 80 3F  55 00 00 00 3F  52 00"));
  ASSERT_TRUE(spectral);
  ASSERT_EQ(spectral->values_size(), 2);
  EXPECT_EQ(spectral->values(0), 1.0f);
  EXPECT_EQ(spectral->values(1), 0.5f);
}

TEST(Decoder, OneofMergesIntoTheSameCaseAndReplacesAnother) {
  // A repeat of the same oneof case merges into the existing message, so the sequence 7 survives
  // the empty second heartbeat.
  auto same = decode<pg::ViewerUpdate>(unhex("0A 02 08 07  0A 00"));
  ASSERT_TRUE(same);
  ASSERT_TRUE(same->has_heartbeat());
  EXPECT_EQ(same->heartbeat().sequence(), 7u);

  // A different case replaces the first one outright, so no heartbeat remains.
  auto other = decode<pg::ViewerUpdate>(unhex("0A 02 08 07  12 02 0A 00"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_heartbeat());
  ASSERT_TRUE(other->has_assignment());
  EXPECT_TRUE(other->assignment().has_session_token());

  // The last case wins with a fresh message, so spectral arrives with no config even though the
  // other case came first.
  auto back = decode<pa::AudioAnalyzer>(unhex("12 02 0A 00  0A 00"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_spectral());
  EXPECT_FALSE(back->spectral().has_config());
}

TEST(Decoder, ScalarEdgeValues) {
  // A present analyzer with no case set is not a decode error.
  auto req = decode<pg::AddAudioAnalyzerRequest>(unhex("0A 00"));
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->has_analyzer());
  EXPECT_EQ(req->analyzer().analyzer_case(),
            pa::AudioAnalyzer::ANALYZER_NOT_SET);

  // A negative pin arrives as ten bytes; longer ints keep their low 32 bits.
  auto strip = decode<pg::LightStrip>(
      unhex("10 FF FF FF FF FF FF FF FF FF 01  08 85 80 80 80 10"));
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->pin(), -1);
  EXPECT_EQ(strip->num_lights(), 5);

  // The largest uint64 fills ten varint bytes, and the top byte may carry only the single
  // remaining bit.
  auto hb = decode<pg::Heartbeat>(unhex("08 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->sequence(), ~0ull);

  // An unknown enum number is kept as it is.
  auto info = decode<pg::InstanceInfo>(unhex("58 07"));
  ASSERT_TRUE(info);
  EXPECT_EQ(static_cast<int>(info->state()), 7);

  // Redundant continuation bytes in a key or length are still one varint.
  auto token = decode<pg::SessionToken>(unhex("8A 80 80 80 80 00 81 80 00 78"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token(), "x");
}

}  // namespace
}  // namespace zarbo::proto
