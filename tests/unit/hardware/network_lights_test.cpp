// A network target's thread against real UDP sockets on loopback.
#include "hardware/network_lights.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zarbo::hardware {
namespace {

using namespace std::chrono_literals;

// Binds a UDP socket on loopback; a wanted port of 0 lets the kernel pick one, and getsockname
// reads back the port actually bound.
struct Receiver {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  explicit Receiver(std::uint16_t wanted = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd); }
  // The last datagram waiting, if any.
  std::vector<std::uint8_t> last() const {
    // recv with MSG_DONTWAIT returns at once when nothing is waiting, so the loop keeps only the
    // newest datagram and returns empty when none arrived.
    std::vector<std::uint8_t> out, buf(2048);
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
      out.assign(buf.begin(), buf.begin() + n);
    return out;
  }
};

NetworkLightsSetup setup_for(std::uint16_t port, std::vector<std::string> hosts) {
  NetworkLightsSetup s;
  s.url = "ddp://test";
  s.target.host = "127.0.0.1";
  s.target.port = port;
  s.hosts = *LightHosts::parse(hosts);
  s.pixels = 4;
  s.retry_pause = 100ms;
  s.settle = 50ms;
  return s;
}

// Publishes lit frames until `done` holds or 5 s pass.
template <class Done>
bool feed_until(FrameMailbox& frames, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    auto& f = frames.back();
    // Each round fills the back frame with one lit colour and publishes it, so the lights thread
    // always has a fresh frame to send.
    std::fill(f.pixels.begin(), f.pixels.end(), Color{9, 8, 7});
    frames.publish();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // Searching again from at + 1 counts every occurrence, overlapping ones included.
  for (auto at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(NetworkLights, ARefusingTargetFailsOnceThenConnectsWhenItAnswers) {
  std::uint16_t port;
  { port = Receiver().port; }  // a port nobody listens on
  FrameMailbox frames(4);
  LightsStatus status;
  bool dark = false;
  testing::internal::CaptureStdout();
  std::thread t([&] {
    dark = drive_network_lights(setup_for(port, {"127.0.0.0/8"}), frames,
                                status);
  });
  using State = LightsStatus::State;
  EXPECT_TRUE(feed_until(frames, [&] {
    return status.state() == State::FAILED;
  }));
  // On loopback, a UDP send to a port with no listener fails with ECONNREFUSED, and that text
  // lands in the status error.
  EXPECT_NE(status.snapshot().error.find("Connection refused"),
            std::string::npos)
      << status.snapshot().error;
  // Several more tries while nothing listens, all quiet.
  const auto quiet_until = std::chrono::steady_clock::now() + 400ms;
  // 400 ms against the 100 ms retry pause gives several failed tries, yet the count below expects
  // the refusal to be logged only once.
  feed_until(frames,
             [&] { return std::chrono::steady_clock::now() > quiet_until; });
  // Listening on the same port makes the next try succeed.
  Receiver rx(port);
  EXPECT_TRUE(feed_until(frames, [&] {
    return status.state() == State::CONNECTED;
  }));
  // One DDP datagram: a 10-byte header plus 4 pixels of 3 bytes each.
  EXPECT_EQ(rx.last().size(), 10u + 12u);
  frames.close();
  t.join();
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "lights ddp://test: cannot send to 127.0.0.1: "
                       "Connection refused"),
            1u)
      << out;
  // Recovery is also logged exactly once.
  EXPECT_EQ(count(out, "lights ddp://test work again"), 1u) << out;
  // The strips went dark on the way out.
  EXPECT_TRUE(dark);
  const auto black = rx.last();
  ASSERT_EQ(black.size(), 22u);
  EXPECT_TRUE(std::all_of(black.begin() + 10, black.end(),
                          [](auto b) { return b == 0; }));
  // The status keeps the last lit frame, 0x090807 packed from {9, 8, 7}, not the black frame sent
  // on the way out.
  EXPECT_EQ(status.snapshot().pixels,
            (std::vector<std::uint32_t>(4, 0x090807)));
}

TEST(NetworkLights, AHostOutsideTheAllowedOnesGetsNothing) {
  Receiver rx;
  FrameMailbox frames(4);
  LightsStatus status;
  std::thread t([&] {
    drive_network_lights(setup_for(rx.port, {"10.0.0.0/8"}), frames, status);
  });
  EXPECT_TRUE(feed_until(frames, [&] {
    return status.state() == LightsStatus::State::FAILED;
  }));
  frames.close();
  t.join();
  EXPECT_EQ(status.snapshot().error,
            "light host is not allowed: 127.0.0.1 is 127.0.0.1");
  EXPECT_TRUE(rx.last().empty());
}

}  // namespace
}  // namespace zarbo::hardware
