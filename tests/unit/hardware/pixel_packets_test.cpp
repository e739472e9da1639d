// Packets checked byte for byte against the public descriptions of DDP,
// E1.31 (ANSI E1.31-2016, data packet) and Art-Net (ArtDmx).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "hardware/artnet_packets.hpp"
#include "hardware/ddp_packets.hpp"
#include "hardware/e131_packets.hpp"
#include "hardware/frame_packets.hpp"

namespace zarbo::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Only the first size bytes of a Datagram's buffer belong to the packet.
Bytes bytes_of(const Datagram& d) { return {d.bytes.begin(), d.bytes.begin() + d.size}; }

// Values i * 7 wrap modulo 256 and differ from their neighbours, so a slice taken from the wrong
// offset shows up as a mismatch.
Bytes ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DdpPackets, SplitsAt480PixelsAndPushesOnTheLastPacket) {
  // 500 pixels are 1500 channels; at most 480 pixels per packet gives 1440 channels (0x05A0) in
  // the first packet, and 60 (0x3C) in the second, starting at offset 0x05A0.
  const Bytes channels = ramp(500 * 3);
  std::vector<Datagram> out(ddp_packet_count(channels.size()));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(write_ddp_frame(channels, 5, out), 2u);
  // flags (version 1, push), sequence, RGB 8-bit, output 1, offset, length
  const Bytes first = {0x40, 0x05, 0x0B, 0x01, 0, 0, 0, 0, 0x05, 0xA0};
  // Only the last packet sets the push bit, 0x41 against 0x40, and both carry the same sequence
  // number 5.
  const Bytes last = {0x41, 0x05, 0x0B, 0x01, 0, 0, 0x05, 0xA0, 0x00, 0x3C};
  EXPECT_EQ(bytes_of(out[0]),
            cat(first, Bytes(channels.begin(), channels.begin() + 1440)));
  EXPECT_EQ(bytes_of(out[1]),
            cat(last, Bytes(channels.begin() + 1440, channels.end())));
}

TEST(DdpPackets, OneShortFrameIsOnePushedPacket) {
  const Bytes channels = {1, 2, 3};
  std::vector<Datagram> out(1);
  // Sequence 15 sits in the second byte and the length 3 in the last two header bytes.
  ASSERT_EQ(write_ddp_frame(channels, 15, out), 1u);
  EXPECT_EQ(bytes_of(out[0]),
            (Bytes{0x41, 0x0F, 0x0B, 0x01, 0, 0, 0, 0, 0, 3, 1, 2, 3}));
}

// The 126 header bytes of an E1.31 data packet with `slots` slots.
Bytes e131_header(std::size_t slots, const E131Cid& cid, std::uint8_t seq,
                  std::uint16_t universe) {
  // The header is 126 bytes, so the whole packet is 126 plus the slot count.
  const std::size_t size = 126 + slots;
  // Each flags-and-length pair has 0x7 in its top four bits and the length in the low twelve. The
  // length counts bytes from the pair's own position to the end of the packet, and the pairs sit
  // at offsets 16, 38 and 115.
  auto fl = [](std::size_t len) {
    return Bytes{static_cast<std::uint8_t>(0x70 | (len >> 8)),
                 static_cast<std::uint8_t>(len & 0xFF)};
  };
  Bytes h = {0x00, 0x10, 0x00, 0x00, 'A', 'S', 'C', '-', 'E', '1',
             '.',  '1',  '7',  0,    0,   0};
  h = cat(h, fl(size - 16));
  h = cat(h, {0, 0, 0, 4});
  h = cat(h, Bytes(cid.begin(), cid.end()));
  h = cat(h, fl(size - 38));
  h = cat(h, {0, 0, 0, 2});
  Bytes name(64, 0);
  // The 64-byte source name holds "zarbo" followed by zeros.
  std::copy_n("zarbo", 5, name.begin());
  h = cat(h, name);
  // The universe is written high byte first.
  h = cat(h, {100, 0, 0, seq, 0, static_cast<std::uint8_t>(universe >> 8),
              static_cast<std::uint8_t>(universe)});
  h = cat(h, fl(size - 115));
  // The value count is slots + 1 because the zero start code that ends this header counts as a
  // slot.
  h = cat(h, {0x02, 0xA1, 0, 0, 0, 1,
              static_cast<std::uint8_t>((slots + 1) >> 8),
              static_cast<std::uint8_t>(slots + 1), 0x00});
  return h;
}

TEST(E131Packets, OneUniverseEach170PixelsWithItsOwnSequence) {
  E131Cid cid;
  std::iota(cid.begin(), cid.end(), 0xA0);
  // 171 pixels are 513 channels: 510 (170 pixels) in universe 7 and the remaining 3 in universe 8.
  const Bytes channels = ramp(171 * 3);
  std::vector<Datagram> out(universe_count(channels.size()));
  // Each universe keeps its own sequence counter. A packet uses its counter's value and leaves the
  // next one behind, so 9 becomes 10 and 255 wraps to 0.
  std::vector<std::uint8_t> seq = {9, 255};
  ASSERT_EQ(write_e131_frame(channels, 7, seq, cid, out), 2u);
  ASSERT_EQ(e131_header(510, cid, 9, 7).size(), e131_header_size);
  EXPECT_EQ(bytes_of(out[0]),
            cat(e131_header(510, cid, 9, 7),
                Bytes(channels.begin(), channels.begin() + 510)));
  EXPECT_EQ(bytes_of(out[1]),
            cat(e131_header(3, cid, 255, 8),
                Bytes(channels.begin() + 510, channels.end())));
  EXPECT_EQ(out[1].universe, 8);
  EXPECT_EQ(seq, (std::vector<std::uint8_t>{10, 0}));  // wraps
  EXPECT_EQ(e131_multicast_group(0x0102), 0xEFFF0102u);  // 239.255.1.2
}

TEST(ArtDmxPackets, EvenLengthsAndPortAddress) {
  const Bytes channels = ramp(171 * 3);
  std::vector<Datagram> out(universe_count(channels.size()));
  std::vector<std::uint8_t> seq = {255, 0};
  ASSERT_EQ(write_artdmx_frame(channels, 0x1FF, seq, out), 2u);
  // Universe 0x1FF is written as SubUni 0xFF then Net 0x01, and the length 0x01FE is 510; byte 12
  // is the sequence.
  const Bytes head0 = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50,
                       0x00, 0x0E, 255, 0, 0xFF, 0x01, 0x01, 0xFE};
  EXPECT_EQ(bytes_of(out[0]),
            cat(head0, Bytes(channels.begin(), channels.begin() + 510)));
  // 3 slots padded to 4; universe 0x200 is SubUni 0x00, Net 0x02.
  const Bytes head1 = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50,
                       0x00, 0x0E, 1, 0, 0x00, 0x02, 0x00, 0x04};
  EXPECT_EQ(bytes_of(out[1]),
            cat(cat(head1, Bytes(channels.begin() + 510, channels.end())), {0}));
  // Art-Net never sends sequence 0: counter 255 sent 255 and moved past 0 to 1, and counter 0
  // skipped to send 1 and moved to 2.
  EXPECT_EQ(seq, (std::vector<std::uint8_t>{1, 2}));  // 0 is skipped
}

TEST(FramePackets, OrdersComponentsAndNumbersDdpFrames1To15) {
  LightTarget t;
  t.order = ColorOrder{{1, 0, 2}};  // grb
  // A default target writes DDP packets, here for 2 pixels.
  FramePackets packets(t, 2, {});
  const std::vector<Color> frame = {{10, 20, 30}, {40, 50, 60}};
  for (int i = 1; i <= 16; ++i) {
    auto d = packets.write(frame);
    ASSERT_EQ(d.size(), 1u);
    // DDP sequence numbers run 1 to 15, then start again at 1, never 0.
    EXPECT_EQ(d[0].bytes[1], i == 16 ? 1 : i);
    // With grb each pixel goes out green, red, blue: (10, 20, 30) becomes 20, 10, 30, six data
    // bytes for two pixels.
    if (i == 1)
      EXPECT_EQ(bytes_of(d[0]), (Bytes{0x41, 1, 0x0B, 1, 0, 0, 0, 0, 0, 6, 20,
                                       10, 30, 50, 40, 60}));
  }
}

}  // namespace
}  // namespace zarbo::hardware
