/*
 * Checks ColorQueue, the bounded hand-off of colours to the lights thread, and run_lights.
 * run_lights opens the serial board, runs the connect and configure handshake, then sends each
 * queued colour until the queue is closed. A PtyBoard plays the device on a pseudo-terminal and
 * records the colours it receives. Standard output is captured so the lines run_lights prints can
 * be compared exactly.
 */
#include "hardware/lights.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "board_test_helpers.hpp"
#include "support/pty_board.hpp"

// Board behaviours name only the knobs a test turns.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarbo::hardware {
namespace {

using std::chrono::milliseconds;
using test::PtyBoard;
using Rgb = PtyBoard::Rgb;
using namespace testing_helpers;

TEST(ColorQueue, HoldsFiveBlackColoursAndRefusesWhenFull) {
  ColorQueue q;
  // A new queue already holds five black colours and can hold no more than five, so it starts full
  // and the first push is refused.
  EXPECT_FALSE(q.try_push({9, 9, 9}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.try_pop(), Color{});
  EXPECT_FALSE(q.try_pop());

  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(q.try_push({i, 0, 0}));
  EXPECT_FALSE(q.try_push({6, 0, 0}));
  // Colours come out in the order they were pushed.
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(q.pop(), (Color{i, 0, 0}));
}

TEST(ColorQueue, PopSleepsUntilAColourArrivesAndEndsAfterClose) {
  ColorQueue q;
  // Drains the five starting blacks so that only pushed colours reach the consumer.
  while (q.try_pop()) {
  }
  constexpr int total = 20000;
  std::vector<int> seen;
  // Each colour packs its index into 24 bits (r low, g middle, b high), so the decoded sequence
  // below proves nothing was lost, duplicated or reordered over 20000 items.
  std::thread consumer([&] {
    while (auto c = q.pop()) seen.push_back(c->r | c->g << 8 | c->b << 16);
  });
  for (int i = 0; i < total; ++i) {
    Color c{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
            static_cast<std::uint8_t>(i >> 16)};
    while (!q.try_push(c)) std::this_thread::yield();
    // Now and then let the consumer run dry, so it has to sleep and wake.
    if (i % 1000 == 0) std::this_thread::sleep_for(milliseconds(2));
  }
  // Close comes only after every push succeeded, and the full count below shows that colours still
  // queued at close are delivered before pop returns empty.
  q.close();
  consumer.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i], i);
}

TEST(RunLights, SendsTheBlackColoursThenTheQueuedOnesAndGoesOnAfterFailures) {
  PtyBoard board;
  auto queue = std::make_shared<ColorQueue>();
  testing::internal::CaptureStdout();
  std::thread lights(run_lights, make_lights(board.path()), queue, fast);

  // The five starting blacks are sent before anything pushed, so the board sees five colours
  // before the first real one.
  ASSERT_TRUE(board.wait_for_colors(5, milliseconds(5000)));
  EXPECT_TRUE(queue->try_push({255, 128, 0}));
  ASSERT_TRUE(board.wait_for_colors(6, milliseconds(5000)));
  EXPECT_TRUE(queue->try_push({1, 2, 3}));
  ASSERT_TRUE(board.wait_for_colors(7, milliseconds(5000)));
  EXPECT_EQ(board.colors(), (std::vector<Rgb>{{0, 0, 0},
                                              {0, 0, 0},
                                              {0, 0, 0},
                                              {0, 0, 0},
                                              {0, 0, 0},
                                              {255, 128, 0},
                                              {1, 2, 3}}));

  // Every colour after the unplug fails at once; the thread says so once
  // and pauses before each next try instead of spinning.
  board.unplug();
  // Ten pushes 100 ms apart after the unplug; the output must still be the five setup lines plus
  // exactly one failure line, so repeated failures are printed once.
  for (int i = 0; i < 10; ++i) {
    (void)queue->try_push({4, 5, 6});
    std::this_thread::sleep_for(milliseconds(100));
  }
  queue->close();
  lights.join();
  auto lines = lines_of(testing::internal::GetCapturedStdout());
  const std::vector<std::string> setup = {
      "opening serial port: \"" + board.path() + "\"", "waiting for device ...",
      "connected to device", "drained input buffer", "device is configured..."};
  ASSERT_EQ(lines.size(), setup.size() + 1);
  EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 5), setup);
  // rfind at position 0 is a prefix test, because the rest of the error text comes from the
  // system.
  EXPECT_EQ(lines.back().rfind("failed to update color: IO error: ", 0), 0u)
      << lines.back();
}

TEST(RunLights, SendsColoursEvenWhenConnectAndConfigureFail) {
  // The board ignores the handshake and echoes a wrong strip count.
  PtyBoard board(
      {.ignore_connect = true, .echo_overrides = {{0, {7, 0, 0, 0}}}});
  auto queue = std::make_shared<ColorQueue>();
  testing::internal::CaptureStdout();
  std::thread lights(run_lights, make_lights(board.path()), queue, fast);
  // The five blacks still reach the board after both connect and configure failed, so those
  // failures are printed but do not stop sending.
  ASSERT_TRUE(board.wait_for_colors(5, milliseconds(5000)));
  queue->close();
  lights.join();
  auto lines = lines_of(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "opening serial port: \"" + board.path() + "\"",
                       "waiting for device ...",
                       "connect failed: IO error: operation timed out",
                       "configure failed: out of sync: received unexpected "
                       "value from device setting num_strips (7 but "
                       "expected 0)"}));
}

TEST(RunLights, EndsWithAnErrorLineWhenThePortCannotBeOpened) {
  auto queue = std::make_shared<ColorQueue>();
  testing::internal::CaptureStdout();
  // Runs on this thread: when the port cannot be opened, run_lights prints the error and returns
  // without ever reading the queue, which is left open.
  run_lights(make_lights("/nonexistent/tty"), queue, fast);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "opening serial port: \"/nonexistent/tty\"\n"
            "error: serial port is not available: No such file or directory\n");
}

}  // namespace
}  // namespace zarbo::hardware
