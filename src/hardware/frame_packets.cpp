/*
 * Turns a frame of Colors into one light target's datagrams. The pixels are first reordered into
 * channel bytes. The target protocol's writer (DDP, E1.31 or Art-Net) then encodes them into
 * buffers sized once in the constructor. E1.31 and Art-Net advance a per-universe sequence buffer,
 * while DDP keeps a single counter.
 */
#include "hardware/frame_packets.hpp"

#include <cassert>

#include "hardware/artnet_packets.hpp"
#include "hardware/ddp_packets.hpp"

namespace zarbo::hardware {

void order_channels(std::span<const Color> frame, ColorOrder order,
                    std::span<std::uint8_t> channels) noexcept {
  assert(channels.size() >= frame.size() * 3);
  std::uint8_t* out = channels.data();
  for (const Color& c : frame) {
    const std::uint8_t rgb[3] = {c.r, c.g, c.b};
    // order.take picks which source component goes to each output byte. For example, take {1,0,2}
    // sends G, R, B.
    out[0] = rgb[order.take[0]];
    out[1] = rgb[order.take[1]];
    out[2] = rgb[order.take[2]];
    out += 3;
  }
}

FramePackets::FramePackets(const LightTarget& target, std::size_t pixels,
                           E131Cid cid)
    : protocol_(target.protocol),
      order_(target.order),
      universe_(target.universe),
      cid_(cid),
      channels_(pixels * 3) {
  // Counts come from 3 bytes a pixel. For example, 8192 pixels make 24576 bytes, which is 49
  // universes or 18 DDP packets.
  const std::size_t count = protocol_ == LightTarget::Protocol::DDP
                                ? ddp_packet_count(channels_.size())
                                : universe_count(channels_.size());
  datagrams_.resize(count);
  sequences_.assign(count, 0);
}

std::span<const Datagram> FramePackets::write(
    std::span<const Color> frame) noexcept {
  order_channels(frame, order_, channels_);
  std::size_t n = 0;
  switch (protocol_) {
    case LightTarget::Protocol::DDP:
      // DDP sequence numbers run 1..15; 0 would mean "not used".
      ddp_sequence_ = ddp_sequence_ % 15 + 1;
      n = write_ddp_frame(channels_, ddp_sequence_, datagrams_);
      break;
    case LightTarget::Protocol::E131:
      n = write_e131_frame(channels_, universe_, sequences_, cid_, datagrams_);
      break;
    case LightTarget::Protocol::ARTNET:
      n = write_artdmx_frame(channels_, universe_, sequences_, datagrams_);
      break;
  }
  return {datagrams_.data(), n};
}

}  // namespace zarbo::hardware
