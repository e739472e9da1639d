#include "hardware/network_lights.hpp"

#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/log.hpp"
#include "hardware/frame_packets.hpp"
#include "hardware/udp_sender.hpp"

namespace zarbo::hardware {
namespace {

using Clock = std::chrono::steady_clock;

// A random (version 4) UUID: E1.31 receivers tell sources apart by it.
E131Cid random_cid() {
  std::random_device rd;
  E131Cid cid;
  for (auto& b : cid) b = static_cast<std::uint8_t>(rd());
  cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0F) | 0x40);
  cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3F) | 0x80);
  return cid;
}

// Resolves and checks the host, then opens the socket.
Result<UdpSender, std::string> open_target(const NetworkLightsSetup& setup) {
  const auto& t = setup.target;
  if (t.multicast) return UdpSender::multicast(t.port);
  auto address = resolve_ipv4(t.host);
  if (!address) return fail(std::move(address.error()));
  if (!setup.hosts.allows_name(t.host) &&
      !setup.hosts.allows_address(*address))
    return fail(fmt::format("light host is not allowed: {} is {}", t.host,
                            ipv4_text(*address)));
  return UdpSender::unicast(*address, t.port);
}

// Where frames will wait for their due time once results carry one; until
// then a frame leaves as soon as it arrives.
void wait_until_due(const Frame&) {}

}  // namespace

bool drive_network_lights(const NetworkLightsSetup& setup, FrameMailbox& frames,
                          LightsStatus& status) {
  using State = LightsStatus::State;
  FramePackets packets(setup.target, setup.pixels, random_cid());
  std::optional<UdpSender> sender;
  bool failing = false;
  bool connected = false;
  auto next_try = Clock::now();
  auto ok_since = Clock::now();

  auto failed = [&](std::string why) {
    sender.reset();
    // One line when the target starts failing; the status keeps the rest.
    if (!failing) log_out("lights {}: {}", setup.url, why);
    failing = true;
    connected = false;
    status.set(State::FAILED, std::move(why));
    next_try = Clock::now() + setup.retry_pause;
  };

  for (;;) {
    const auto take =
        frames.take_until(Clock::now() + std::chrono::milliseconds(250));
    if (take == FrameMailbox::Take::CLOSED) break;
    if (!sender) {
      if (Clock::now() < next_try) continue;
      auto opened = open_target(setup);
      if (!opened) {
        failed(std::move(opened.error()));
        continue;
      }
      sender.emplace(std::move(*opened));
      ok_since = Clock::now();
    }
    if (take != FrameMailbox::Take::FRAME) continue;
    const Frame& frame = frames.front();
    wait_until_due(frame);
    if (auto sent = sender->send(packets.write(frame.pixels)); !sent) {
      failed(fmt::format("cannot send to {}: {}",
                         setup.target.multicast ? "multicast"
                                                : setup.target.host,
                         sent.error()));
      continue;
    }
    status.count_color();
    status.set_preview(frame.pixels);
    if (!connected && Clock::now() - ok_since >= setup.settle) {
      connected = true;
      status.set(State::CONNECTED);
      if (failing) log_out("lights {} work again", setup.url);
      failing = false;
    }
  }
  // Closed: the strips go dark before the socket closes.
  if (!sender) return false;
  Frame& black = frames.front();
  std::fill(black.pixels.begin(), black.pixels.end(), Color{});
  return sender->send(packets.write(black.pixels)).has_value();
}

}  // namespace zarbo::hardware
