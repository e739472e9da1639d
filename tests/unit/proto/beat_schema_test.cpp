// The beat tracker's messages on the wire: the analyzer choice and the
// result, including the result that carries no tempo.
#include <gtest/gtest.h>

#include "analysis.pb.h"
#include "proto/decoder.hpp"
#include "proto/encoder.hpp"
#include "remote.pb.h"
#include "support/hex.hpp"

namespace zarbo::proto {
namespace {

namespace pg = ::proto::grpc;
namespace pa = ::proto::audio::analysis;
using test::hex;

// Every beat field is set even when it is zero, so the no-tempo case checks that zero fields are
// left out while the beat case itself is still written, with an empty body.
pa::AudioAnalysisResult beat(float bpm, float confidence, bool on_beat,
                             float phase) {
  pa::AudioAnalysisResult r;
  r.set_window_size(8192);
  auto* b = r.mutable_beat();
  b->set_bpm(bpm);
  b->set_confidence(confidence);
  b->set_beat(on_beat);
  b->set_phase(phase);
  return r;
}

// Each case checks the exact encoded bytes, then decodes them and compares the serialized forms,
// which covers every field at once, so the encoder, the decoder and the generated library must
// agree.
TEST(BeatSchema, ResultBytesAndRoundTrip) {
  struct Case {
    const char* what;
    pa::AudioAnalysisResult result;
    const char* expected;
  } cases[] = {
      {"on a beat: field 102, then bpm, confidence, beat, phase",
       beat(128.0f, 0.5f, true, 0.25f),
       "10 80 40 B2 06 11 0D 00 00 00 43 15 00 00 00 3F 18 01 25 00 00 80 3E"},
      // No tempo is still a result: the case is written, empty.
      {"no tempo", beat(0.0f, 0.0f, false, 0.0f), "10 80 40 B2 06 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = encode(c.result);
    EXPECT_EQ(hex(bytes), c.expected);
    auto back = decode<pa::AudioAnalysisResult>(bytes);
    ASSERT_TRUE(back);
    // The case check comes first because an empty beat body must still decode as the beat case,
    // not as no result.
    ASSERT_EQ(back->result_case(), pa::AudioAnalysisResult::kBeat);
    EXPECT_EQ(back->SerializeAsString(), c.result.SerializeAsString());
  }
}

TEST(BeatSchema, AnalyzerChoiceIsCaseThree) {
  pg::AddAudioAnalyzerRequest request;
  // Calling only the mutable accessor sets the oneof case with an empty message, and the expected
  // bytes show that such a case is still written.
  request.mutable_analyzer()->mutable_beat_tracking();
  const std::string bytes = encode(request);
  EXPECT_EQ(hex(bytes), "0A 02 1A 00");
  auto back = decode<pg::AddAudioAnalyzerRequest>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->analyzer().analyzer_case(), pa::AudioAnalyzer::kBeatTracking);
}

}  // namespace
}  // namespace zarbo::proto
