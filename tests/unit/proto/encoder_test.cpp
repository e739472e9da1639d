/*
 * Checks that encode writes protobuf wire bytes for each message kind, including the cases where
 * it differs from plain serialization. A -0.0 in a singular float field is left out like 0.0, a
 * -0.0 inside a repeated list is kept, and NaN is written. An empty sub-message that is present is
 * written, and a default enum is not. encode_append must add its bytes after what the buffer
 * already holds and must leave the source message unchanged. decode of encode must give back an
 * equal message.
 */
#include "proto/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis.pb.h"
#include "proto/decoder.hpp"
#include "remote.pb.h"
#include "support/hex.hpp"

namespace zarbo::proto {
namespace {

namespace pg = ::proto::grpc;
namespace pa = ::proto::audio::analysis;
using test::hex;

pg::ViewerUpdate heartbeat(std::uint64_t sequence) {
  pg::ViewerUpdate u;
  u.mutable_heartbeat()->set_sequence(sequence);
  return u;
}

// Sets num_bands from the list size so the count and the values always agree; window_size stays at
// 2048 in every result this builds.
pa::AudioAnalysisResult spectral(float volume,
                                 std::initializer_list<float> values) {
  pa::AudioAnalysisResult r;
  r.set_window_size(2048);
  auto* s = r.mutable_spectral();
  s->set_num_bands(static_cast<std::uint32_t>(values.size()));
  s->set_volume(volume);
  for (float v : values) s->add_values(v);
  return r;
}

pa::AudioAnalysisResult bpm(float value) {
  pa::AudioAnalysisResult r;
  r.mutable_bpm_detection()->set_bpm(value);
  return r;
}

// The token and id are always "s" and "i", so in the cases below only the state changes the bytes.
pg::InstanceInfo instance(pg::InstanceState state) {
  pg::InstanceInfo info;
  info.mutable_session_token()->set_token("s");
  info.mutable_instance_id()->set_id("i");
  info.set_state(state);
  return info;
}

pg::LightStrip strip(int num_lights, int pin) {
  pg::LightStrip s;
  s.set_num_lights(num_lights);
  s.set_pin(pin);
  return s;
}

// mutable_analyzer() alone marks the analyzer sub-message as present while leaving it without a
// oneof case or any field.
pg::AddAudioAnalyzerRequest analyzer_without_case() {
  pg::AddAudioAnalyzerRequest r;
  r.mutable_analyzer();
  return r;
}

TEST(Encoder, WritesTheDocumentedBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"first heartbeat: present, empty", encode(heartbeat(0)), "0A 00"},
      {"second heartbeat", encode(heartbeat(1)), "0A 02 08 01"},
      {"spectral result", encode(spectral(0.0f, {1.0f, 0.5f})),
       "10 80 10 A2 06 0C 08 02 52 08 00 00 80 3F 00 00 00 3F"},
      {"bpm result", encode(bpm(120.0f)), "AA 06 05 0D 00 00 F0 42"},
      {"CONNECTED is not written", encode(instance(pg::CONNECTED)),
       "0A 03 0A 01 73 12 03 0A 01 69"},
      {"DISCONNECTED", encode(instance(pg::DISCONNECTED)),
       "0A 03 0A 01 73 12 03 0A 01 69 58 01"},
      {"negative pin takes ten bytes", encode(strip(3, -1)),
       "08 03 10 FF FF FF FF FF FF FF FF FF 01"},
      {"-0.0 is not written", encode(spectral(-0.0f, {})), "10 80 10 A2 06 00"},
      {"-0.0 bpm is not written", encode(bpm(-0.0f)), "AA 06 00"},
      {"NaN is written", encode(bpm(nan)), "AA 06 05 0D 00 00 C0 7F"},
      {"-0.0 in a list element is kept", encode(spectral(0.5f, {-0.0f})),
       "10 80 10 A2 06 0D 08 01 15 00 00 00 3F 52 04 00 00 00 80"},
      {"empty sub-message is written", encode(analyzer_without_case()),
       "0A 00"},
      {"fieldless message", encode(pg::Visualization()), ""},
  };
  // SCOPED_TRACE tags any failure with the case's description, so a wrong byte string names the
  // case it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(c.bytes), c.expected);
  }
}

// The -0.0 volume sits two messages deep, inside spectral inside the audio analysis result, so
// dropping it has to reach nested fields.
TEST(Encoder, NegativeZeroDeepInsideIsDroppedWithoutTouchingTheOriginal) {
  pg::ViewerUpdate u;
  *u.mutable_audio_analysis_result() = spectral(-0.0f, {0.25f});
  u.mutable_audio_analysis_result()->set_sequence(3);
  // The buffer starts with three bytes, so the encoded message must follow them and not replace
  // them.
  std::string framed = "hdr";
  encode_append(u, framed);
  EXPECT_EQ(
      hex(framed),
      "68 64 72 A2 06 10 08 03 10 80 10 A2 06 08 08 01 52 04 00 00 80 3E");
  // The sign bit still set shows that the field was skipped only in the output, not cleared in u.
  EXPECT_TRUE(std::signbit(u.audio_analysis_result().spectral().volume()));
  // Without one, the bytes are protobuf's own.
  u.mutable_audio_analysis_result()->mutable_spectral()->set_volume(0.5f);
  // With no -0.0 left anywhere, encode must match SerializeAsString byte for byte.
  EXPECT_EQ(encode(u), u.SerializeAsString());
}

TEST(Encoder, DecodeOfEncodeGivesTheSameMessage) {
  pg::Sessions sessions;
  auto* s = sessions.add_sessions();
  s->mutable_session_token()->set_token("tok");
  s->mutable_started()->set_seconds(1700000000);
  s->mutable_started()->set_nanos(5);
  *s->add_viewers()->mutable_info() = instance(pg::DISCONNECTED);
  *s->add_controllers()->mutable_info() = instance(pg::CONNECTED);
  // An element with no fields must still come back as its own entry, so the viewer count stays
  // two.
  s->add_viewers();
  auto back = decode<pg::Sessions>(encode(sessions));
  ASSERT_TRUE(back);
  // Comparing both the bytes and the debug text catches a difference that either form alone might
  // hide.
  EXPECT_EQ(back->SerializeAsString(), sessions.SerializeAsString());
  EXPECT_EQ(back->DebugString(), sessions.DebugString());
}

}  // namespace
}  // namespace zarbo::proto
