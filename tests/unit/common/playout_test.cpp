#include "common/playout.hpp"

#include <gtest/gtest.h>

namespace zarbo {
namespace {

using std::chrono::microseconds;

TEST(PlayoutWait, DueIsCapturePlusDelayLessLatencyNeverLongerThanTheDelay) {
  struct Case {
    const char* what;
    std::int64_t capture_us;
    std::int32_t delay_ms;
    std::int64_t latency_us;
    std::int64_t now_us;
    std::int64_t wait_us;
  };
  const std::int64_t t = 1'700'000'000'000'000;
  const Case cases[] = {
      {"just captured", t, 100, 0, t, 100'000},
      {"latency comes off", t, 100, 30'000, t, 70'000},
      {"part of the delay gone", t, 100, 30'000, t + 50'000, 20'000},
      {"due passed", t, 100, 0, t + 150'000, 0},
      {"delay shorter than the latency", t, 20, 50'000, t, 0},
      {"no delay", t, 0, 0, t, 0},
      {"capture time unknown", 0, 100, 0, t, 0},
      {"capture time from the future", t + 10'000'000, 100, 0, t, 100'000},
      {"the longest delay", t, 5000, 0, t, 5'000'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(playout_wait(c.capture_us, c.delay_ms, microseconds(c.latency_us),
                           c.now_us),
              microseconds(c.wait_us))
        << c.what;
}

}  // namespace
}  // namespace zarbo
