#include "hardware/led_serial_controller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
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
using Bytes = PtyBoard::Bytes;
using ErrorKind = SerialControllerError::Kind;
using ConfigureKind = LEDSerialControllerError::Kind;
using namespace testing_helpers;

LEDSerialController open_board(const PtyBoard& board,
                               const std::vector<std::pair<int, int>>& strips,
                               const LEDSerialControllerTiming& timing = fast) {
  auto c = LEDSerialController::create(make_lights(board.path(), strips), {},
                                       timing);
  if (!c) throw std::runtime_error(to_string(c.error()));
  return std::move(*c);
}

// Every byte the host sent, once the board has seen at least `n` of them.
Bytes received(PtyBoard& board, std::size_t n) {
  board.wait_until([n](const PtyBoard& b) { return b.received().size() >= n; },
                   milliseconds(2000));
  return board.received();
}

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/zarbo-serial-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LEDSerialControllerOpen, RefusesEverythingButASerialTerminal) {
  TempDir dir;
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "not a tty";
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string text;
  };
  // A FIFO would block a plain open() until a writer appears.
  const Case cases[] = {
      {dir.path() + "/missing",
       "serial port is not available: No such file or directory"},
      {file, "serial port is not available: not a character device"},
      {dir.path(), "serial port is not available: not a character device"},
      {fifo, "serial port is not available: not a character device"},
      {"/dev/null", "serial port is not available: not a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStdout();
    auto controller =
        LEDSerialController::create(make_lights(c.path), {}, fast);
    auto out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(controller);
    EXPECT_EQ(controller.error().kind, ErrorKind::SERIAL_PORT_UNAVAILABLE);
    EXPECT_EQ(to_string(controller.error()), c.text);
    EXPECT_EQ(out, "opening serial port: \"" + c.path + "\"\n");
  }
}

TEST(LEDSerialControllerOpen, QuotesThePathInItsLine) {
  testing::internal::CaptureStdout();
  auto c = LEDSerialController::create(
      make_lights("/nonexistent/a\"b\\c\nd\x1b"), {}, fast);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "opening serial port: \"/nonexistent/a\\\"b\\\\c\\nd\\u{1b}\"\n");
}

TEST(LEDSerialControllerOpen, SetsRaw115200_8N1AndHoldsThePortExclusively) {
  PtyBoard board;
  testing::internal::CaptureStdout();
  auto first = LEDSerialController::create(make_lights(board.path()),
                                           SerialSettings{}, fast);
  auto second = LEDSerialController::create(make_lights(board.path()),
                                            SerialSettings{}, fast);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first) << to_string(first.error());

  termios t{};
  ASSERT_EQ(::tcgetattr(board.slave_fd(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B115200);
  EXPECT_EQ(::cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | IGNBRK), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::SERIAL_PORT_UNAVAILABLE);
}

TEST(LEDSerialControllerConnect, RetriesUntilAcceptedThenDrainsStrayBytes) {
  PtyBoard board({.connect_replies = {0x00, 0x05, 0x07},
                  .after_accept = {0x04, 0x09, 0x01}});
  testing::internal::CaptureStdout();
  auto c = open_board(board, {{60, 13}});
  auto connected = c.connect();
  auto configured = c.configure();
  auto out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(connected) << to_string(connected.error());
  EXPECT_EQ(board.connect_requests(), 4u);
  // The stray bytes were drained: they neither acknowledge nor echo anything.
  ASSERT_TRUE(configured) << to_string(configured.error());
  EXPECT_EQ(lines_of(out),
            (std::vector<std::string>{
                "opening serial port: \"" + board.path() + "\"",
                "waiting for device ...", "waiting for device ...",
                "waiting for device ...", "waiting for device ...",
                "connected to device", "drained input buffer",
                "device is configured..."}));
}

TEST(LEDSerialControllerConnect, SilentBoardFailsWithoutRetrying) {
  PtyBoard board({.silent = true});
  testing::internal::CaptureStdout();
  auto c = open_board(board, {});
  auto connected = c.connect();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(connected);
  EXPECT_EQ(to_string(connected.error()), "IO error: operation timed out");
  EXPECT_EQ(board.connect_requests(), 1u);
}

TEST(LEDSerialControllerConfigure, SendsEveryFrameLittleEndian) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> strips;  // (num_lights, pin)
    Bytes sent;
  };
  const Case cases[] = {
      {"no strips", {}, {0x02, 0, 0, 0, 0}},
      {"pin 13 with 60 LEDs",
       {{60, 13}},
       {0x02, 1, 0, 0, 0, 0x0D, 0x3C, 0, 0, 0}},
      {"pin -1", {{1, -1}}, {0x02, 1, 0, 0, 0, 0xFF, 1, 0, 0, 0}},
      {"two strips",
       {{60, 13}, {300, -128}},
       {0x02, 2, 0, 0, 0, 0x0D, 0x3C, 0, 0, 0, 0x80, 0x2C, 0x01, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyBoard board;
    testing::internal::CaptureStdout();
    auto controller = open_board(board, c.strips);
    auto configured = controller.configure();
    auto out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(configured) << to_string(configured.error());
    EXPECT_EQ(received(board, c.sent.size()), c.sent);
    EXPECT_EQ(lines_of(out).back(), "device is configured...");
  }
}

TEST(LEDSerialControllerConfigure, StopsAtTheFirstValueTheBoardCannotTake) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> strips;
    std::map<std::size_t, Bytes> echo_overrides;
    ConfigureKind kind;
    std::string text;
    Bytes sent;
  };
  const Case cases[] = {
      {"pin 128",
       {{60, 128}},
       {},
       ConfigureKind::INVALID_PARAMETER,
       "data pin (128) of strip 0 does not fit i8",
       {0x02, 1, 0, 0, 0}},
      {"pin -129 on the second strip",
       {{1, 2}, {1, -129}},
       {},
       ConfigureKind::INVALID_PARAMETER,
       "data pin (-129) of strip 1 does not fit i8",
       {0x02, 2, 0, 0, 0, 0x02, 1, 0, 0, 0}},
      {"strip count echoed as 2 for 3",
       {{1, 1}, {1, 2}, {1, 3}},
       {{0, {2, 0, 0, 0}}},
       ConfigureKind::OUT_OF_SYNC,
       "out of sync: received unexpected value from device setting "
       "num_strips (2 but expected 3)",
       {0x02, 3, 0, 0, 0}},
      {"pin echoed as 0xFF for 13",
       {{60, 13}},
       {{1, {0xFF}}},
       ConfigureKind::OUT_OF_SYNC,
       "out of sync: received unexpected value from device setting pin for "
       "strip 0 (got -1 but expected 13)",
       {0x02, 1, 0, 0, 0, 0x0D}},
      {"LED count echoed as 61 for 60",
       {{60, 13}},
       {{2, {0x3D, 0, 0, 0}}},
       ConfigureKind::OUT_OF_SYNC,
       "out of sync: received unexpected value from device setting "
       "num_lights 61 for strip 0",
       {0x02, 1, 0, 0, 0, 0x0D, 0x3C, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyBoard board({.echo_overrides = c.echo_overrides});
    testing::internal::CaptureStdout();
    auto controller = open_board(board, c.strips);
    auto configured = controller.configure();
    auto out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().kind, c.kind);
    EXPECT_EQ(to_string(configured.error()), c.text);
    EXPECT_EQ(received(board, c.sent.size()), c.sent);
    EXPECT_EQ(out.find("device is configured"), std::string::npos);
  }
}

TEST(LEDSerialControllerUpdateColor, SendsTheColourAndSkipsToItsAck) {
  PtyBoard board({.before_ack = {0x03, 0x07, 0x05, 0xFF}});
  testing::internal::CaptureStdout();
  auto c = open_board(board, {});
  auto updated = c.update_color({255, 128, 0});
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(updated) << to_string(updated.error());
  EXPECT_EQ(received(board, 4), (Bytes{0x03, 0xFF, 0x80, 0x00}));
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                               "opening serial port: \"" + board.path() + "\"",
                               "need ACK, but received: DATA",
                               "need ACK, but received: ERROR"}));
}

TEST(LEDSerialControllerUpdateColor, FailsWhenTheBoardFallsSilentOrGoesAway) {
  PtyBoard board({.silent = true});
  testing::internal::CaptureStdout();
  auto c = open_board(board, {});
  auto silent = c.update_color({1, 2, 3});
  board.unplug();
  auto gone = c.update_color({1, 2, 3});
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(silent);
  EXPECT_EQ(to_string(silent.error()), "IO error: operation timed out");
  ASSERT_FALSE(gone);
  EXPECT_EQ(to_string(gone.error()), "IO error: Input/output error");
}

TEST(LEDSerialControllerCancel, EndsAWaitOnASilentBoardAndEveryLaterOne) {
  PtyBoard board({.silent = true});
  testing::internal::CaptureStdout();
  // The real timeout and pause: only the cancel can end these early.
  auto c = open_board(board, {}, LEDSerialControllerTiming{});
  auto cancel = c.cancel_signal();
  std::thread canceller([&] {
    board.wait_until([](const PtyBoard& b) { return b.connect_requests() > 0; },
                     milliseconds(2000));
    cancel->fire();
  });
  const auto began = std::chrono::steady_clock::now();
  auto connected = c.connect();
  auto configured = c.configure();
  auto colored = c.update_color({1, 2, 3});
  const auto took = std::chrono::steady_clock::now() - began;
  canceller.join();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(connected);
  EXPECT_EQ(to_string(connected.error()), "IO error: operation cancelled");
  EXPECT_FALSE(configured);
  ASSERT_FALSE(colored);
  EXPECT_EQ(to_string(colored.error()), "IO error: operation cancelled");
  // Nothing was written after the cancel: only the one connection request.
  EXPECT_EQ(board.received(), Bytes{0x00});
  EXPECT_LT(took, std::chrono::seconds(5));  // far below one read's timeout
}

// The only run with the real timings: one board that asks for a retry and
// then accepts, and one that never answers, side by side.
TEST(LEDSerialControllerSlow, RealHandshakeTimings) {
  using Clock = std::chrono::steady_clock;
  PtyBoard accepting({.connect_replies = {0x00}});
  PtyBoard silent({.silent = true});
  testing::internal::CaptureStdout();
  auto a = open_board(accepting, {{60, 13}}, {});
  auto s = open_board(silent, {}, {});

  Clock::duration silent_took{};
  Result<void, SerialControllerError> silent_result;
  std::thread t([&] {
    auto start = Clock::now();
    silent_result = s.connect();
    silent_took = Clock::now() - start;
  });
  auto start = Clock::now();
  auto connected = a.connect();
  auto accepted_took = Clock::now() - start;
  t.join();
  auto configured = a.configure();
  auto updated = a.update_color({1, 2, 3});
  auto out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(silent_result);
  EXPECT_EQ(to_string(silent_result.error()), "IO error: operation timed out");
  EXPECT_GE(silent_took, std::chrono::seconds(10));
  EXPECT_LT(silent_took, std::chrono::seconds(30));

  ASSERT_TRUE(connected) << to_string(connected.error());
  // One pause before the retry, one after acceptance, then ten silent
  // seconds to end the drain.
  EXPECT_GE(accepted_took, std::chrono::seconds(12));
  EXPECT_LT(accepted_took, std::chrono::seconds(30));
  EXPECT_EQ(accepting.connect_requests(), 2u);
  EXPECT_TRUE(configured);
  EXPECT_TRUE(updated);

  auto lines = lines_of(out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "waiting for device ..."),
            3);
}

}  // namespace
}  // namespace zarbo::hardware
