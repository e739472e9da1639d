#include "proto/analysis_update.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "proto/encoder.hpp"
#include "remote.pb.h"

namespace zarbo::proto {
namespace {

namespace pg = ::proto::grpc;
namespace pa = ::proto::audio::analysis;

pg::ViewerUpdate numbered(const pa::AudioAnalysisResult& r, std::uint64_t seq) {
  pg::ViewerUpdate u;
  *u.mutable_audio_analysis_result() = r;
  u.mutable_audio_analysis_result()->set_sequence(seq);
  return u;
}

// The shortcut must give exactly the bytes of encoding the whole update:
// viewers and tests compare them, and field order and the -0.0 rule must
// hold inside the result too.
TEST(AnalysisUpdate, SameBytesAsEncodingTheUpdate) {
  pa::AudioAnalysisResult empty;

  pa::AudioAnalysisResult spectral;
  spectral.set_window_size(2048);
  auto* s = spectral.mutable_spectral();
  s->set_num_bands(24);
  s->set_volume(-0.0f);  // left out like 0.0
  for (int i = 0; i < 24; ++i) s->add_values(i == 3 ? -0.0f : 0.01f * i);

  pa::AudioAnalysisResult bpm;
  bpm.set_window_size(441000);
  bpm.mutable_bpm_detection()->set_bpm(120.0f);

  pa::AudioAnalysisResult already_numbered = bpm;
  already_numbered.set_sequence(7);

  // A body over 127 bytes needs a two-byte length.
  pa::AudioAnalysisResult long_body = spectral;
  for (int i = 0; i < 64; ++i) long_body.mutable_spectral()->add_values(1.0f);

  const std::uint64_t sequences[] = {
      0, 1, 127, 128, 300, std::numeric_limits<std::uint64_t>::max()};
  for (const auto* r :
       {&empty, &spectral, &bpm, &already_numbered, &long_body}) {
    for (std::uint64_t seq : sequences) {
      SCOPED_TRACE(r->ShortDebugString() + " seq " + std::to_string(seq));
      EXPECT_EQ(encode_analysis_update(*r, seq), encode(numbered(*r, seq)));
    }
  }
}

TEST(AnalysisUpdate, ReadsBackAsTheNumberedResult) {
  pa::AudioAnalysisResult r;
  r.set_window_size(2048);
  r.mutable_spectral()->set_num_bands(2);
  r.mutable_spectral()->add_values(0.5f);
  r.mutable_spectral()->add_values(0.25f);

  pg::ViewerUpdate back;
  ASSERT_TRUE(back.ParseFromString(encode_analysis_update(r, 42)));
  ASSERT_TRUE(back.has_audio_analysis_result());
  EXPECT_EQ(back.audio_analysis_result().sequence(), 42u);
  EXPECT_EQ(back.audio_analysis_result().window_size(), 2048u);
  EXPECT_EQ(back.audio_analysis_result().spectral().values_size(), 2);
}

}  // namespace
}  // namespace zarbo::proto
