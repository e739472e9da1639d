/*
 * Checks `AnalysisWindow`, a fixed number of frames that starts as silence and returns snapshots
 * of the newest frames in time order, and `debug_form` text for floats and receive errors. Appends
 * must match the window's channel count. A refused block changes neither the samples nor the
 * capture time.
 */
#include "audio/graph/analysis_window.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/graph/input_block.hpp"

namespace zarbo::audio::graph {
namespace {

TEST(AnalysisWindow, StartsSilentAndKeepsTheNewestFramesAcrossTheWrap) {
  AnalysisWindow w(4, 1);
  EXPECT_EQ(w.snapshot().samples, (std::vector<float>{0, 0, 0, 0}));
  struct Step {
    std::vector<float> block;
    std::vector<float> window;
  };
  // Each step appends a block and gives the expected window. Three frames into four leave one
  // leading zero, and an empty block changes nothing. Six frames keep only the last four, and one
  // more frame shifts the window across the wrap.
  for (const auto& s :
       {Step{{1, 2, 3}, {0, 1, 2, 3}}, Step{{4, 5}, {2, 3, 4, 5}},
        Step{{}, {2, 3, 4, 5}}, Step{{6, 7, 8, 9, 10, 11}, {8, 9, 10, 11}},
        Step{{12}, {9, 10, 11, 12}}}) {
    ASSERT_TRUE(w.append(SampleBlock(s.block, 1)));
    EXPECT_EQ(w.snapshot().samples, s.window);
  }
}

TEST(AnalysisWindow, KeepsFramesWholeAndRefusesOtherChannelCounts) {
  AnalysisWindow w(2, 2);
  // Three stereo frames into a two-frame window keep the last two whole frames: (2,-2) and (3,-3).
  ASSERT_TRUE(w.append(SampleBlock({1, -1, 2, -2, 3, -3}, 2)));
  auto snap = w.snapshot();
  EXPECT_EQ(snap.frames, 2u);
  EXPECT_EQ(snap.channels, 2u);
  EXPECT_EQ(snap.samples, (std::vector<float>{2, -2, 3, -3}));

  // A one-channel block is refused with "incompatible shapes" and the window keeps its samples.
  auto r = w.append(SampleBlock({9, 9, 9}, 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("incompatible shapes"), std::string::npos);
  EXPECT_EQ(w.snapshot().samples, snap.samples);
}

TEST(AnalysisWindow, CarriesTheCaptureTimeOfItsNewestFrame) {
  AnalysisWindow w(4, 1);
  EXPECT_EQ(w.snapshot().capture_time_us, 0);  // nothing heard yet
  SampleBlock a({1, 2}, 1), b({3}, 1), wrong({9, 9}, 2);
  a.capture_time_us = 1000;
  b.capture_time_us = 1023;
  wrong.capture_time_us = 5000;
  ASSERT_TRUE(w.append(a));
  EXPECT_EQ(w.snapshot().capture_time_us, 1000);
  ASSERT_TRUE(w.append(b));
  ASSERT_FALSE(w.append(wrong));
  // The refused block's 5000 is ignored; the time stays that of the last accepted block.
  EXPECT_EQ(w.snapshot().capture_time_us, 1023);
}

TEST(DebugForms, SamplesAndReceiveErrorsPrintLikeTheirValues) {
  struct Case {
    float v;
    const char* text;
  };
  // Whole floats keep ".0", tiny ones use exponent form, and NaN prints as "NaN".
  for (auto c :
       {Case{0.0f, "0.0"}, Case{-0.25f, "-0.25"}, Case{100.0f, "100.0"},
        Case{1e-7f, "1e-7"}, Case{0.1f, "0.1"}, Case{std::nanf(""), "NaN"}})
    EXPECT_EQ(debug_form(c.v), c.text);
  // A lag error names how many items were skipped.
  EXPECT_EQ(debug_form(runtime::RecvError{runtime::RecvError::Kind::LAGGED, 5}),
            "Lagged(5)");
  EXPECT_EQ(debug_form(runtime::RecvError{runtime::RecvError::Kind::CLOSED}),
            "Closed");
}

}  // namespace
}  // namespace zarbo::audio::graph
