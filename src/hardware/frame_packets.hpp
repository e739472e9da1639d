#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hardware/color.hpp"
#include "hardware/datagram.hpp"
#include "hardware/e131_packets.hpp"
#include "hardware/light_target.hpp"

namespace zarbo::hardware {

/// The most pixels one network target drives: 8192 (49 E1.31 universes,
/// 18 DDP packets), so a frame always fits one batch of datagrams.
inline constexpr std::size_t max_target_pixels = 8192;

/// Puts a frame's pixels into `channels` (3 bytes a pixel) in `order`.
void order_channels(std::span<const Color> frame, ColorOrder order,
                    std::span<std::uint8_t> channels) noexcept;

/// Turns frames into a target's datagrams, keeping the protocol's sequence
/// numbers. Buffers are sized once for `pixels`; write() allocates nothing.
/// Thread safety: one thread at a time.
class FramePackets {
 public:
  FramePackets(const LightTarget& target, std::size_t pixels, E131Cid cid);

  /// The datagrams of `frame` (exactly the pixel count given at creation).
  std::span<const Datagram> write(std::span<const Color> frame) noexcept;

 private:
  LightTarget::Protocol protocol_;
  ColorOrder order_;
  std::uint16_t universe_;
  E131Cid cid_;
  std::uint8_t ddp_sequence_ = 0;
  std::vector<std::uint8_t> channels_;
  std::vector<std::uint8_t> sequences_;
  std::vector<Datagram> datagrams_;
};

}  // namespace zarbo::hardware
