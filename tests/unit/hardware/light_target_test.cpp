#include "hardware/light_target.hpp"

#include <gtest/gtest.h>

namespace zarbo::hardware {
namespace {

using P = LightTarget::Protocol;

TEST(LightTarget, ReadsEachKindWithItsDefaults) {
  auto ddp = parse_light_target("ddp://10.0.0.7");
  ASSERT_TRUE(ddp) << ddp.error();
  EXPECT_EQ(ddp->protocol, P::DDP);
  EXPECT_EQ(ddp->host, "10.0.0.7");
  // With no port and no options, DDP falls back to port 4048, 60 fps and the default colour order.
  EXPECT_EQ(ddp->port, 4048);
  EXPECT_EQ(ddp->fps, 60);
  EXPECT_EQ(ddp->order, ColorOrder{});

  auto e131 = parse_light_target("e131://strip.lan:5570/?universe=3&order=grb&fps=30");
  ASSERT_TRUE(e131) << e131.error();
  EXPECT_EQ(e131->protocol, P::E131);
  EXPECT_EQ(e131->host, "strip.lan");
  EXPECT_EQ(e131->port, 5570);
  EXPECT_EQ(e131->universe, 3);
  EXPECT_EQ(e131->fps, 30);
  // The order gives, for each output position, the input component that goes there: grb puts green
  // (index 1) first, then red (0), then blue (2).
  EXPECT_EQ(e131->order, (ColorOrder{{1, 0, 2}}));

  // The host name "multicast" sets the flag instead of naming a host, and with no port given e131
  // uses 5568.
  auto multicast = parse_light_target("e131://multicast?universe=1");
  ASSERT_TRUE(multicast) << multicast.error();
  EXPECT_TRUE(multicast->multicast);
  EXPECT_EQ(multicast->port, 5568);

  auto artnet = parse_light_target("artnet://192.168.1.9?universe=0&order=brg");
  ASSERT_TRUE(artnet) << artnet.error();
  EXPECT_EQ(artnet->port, 6454);
  // Art-Net accepts universe 0, which the e131 rows below refuse; brg maps to blue (2), red (0),
  // green (1).
  EXPECT_EQ(artnet->universe, 0);
  EXPECT_EQ(artnet->order, (ColorOrder{{2, 0, 1}}));
}

TEST(LightTarget, RefusesWhatItCannotUseAndSaysWhy) {
  // Each row pairs a URL with its exact error. The rows cover a missing scheme, an unknown scheme,
  // and bad hosts including a bracketed IPv6 address. They also cover ports outside 1..65535,
  // options the protocol lacks, multicast outside e131, and universe bounds per protocol. The last
  // rows are a repeated option, orders that are not a permutation of r, g and b, and fps outside
  // 1..60.
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"10.0.0.7", "light target \"10.0.0.7\" is not a URL like ddp://HOST"},
      {"http://10.0.0.7", "light target scheme \"http\" is unknown; use ddp, e131 or artnet"},
      {"ddp://", "light target host \"\" is not a host name or an IPv4 address"},
      {"ddp://a b", "light target host \"a b\" is not a host name or an IPv4 address"},
      {"ddp://[::1]:4048", "light target host \"[::1]\" is not a host name or an IPv4 address"},
      {"ddp://h:0", "light target port \"0\" is not a number from 1 to 65535"},
      {"ddp://h:65536", "light target port \"65536\" is not a number from 1 to 65535"},
      {"ddp://h:x", "light target port \"x\" is not a number from 1 to 65535"},
      {"ddp://h?universe=1", "light target option \"universe\" is unknown for ddp"},
      {"ddp://h?speed=2", "light target option \"speed\" is unknown for ddp"},
      {"ddp://multicast", "only e131 targets can be multicast"},
      {"e131://h", "light target e131 needs universe=N"},
      {"e131://h?universe=0", "light target universe \"0\" is outside 1..63999"},
      {"e131://h?universe=64000", "light target universe \"64000\" is outside 1..63999"},
      {"e131://h?universe=-1", "light target universe \"-1\" is outside 1..63999"},
      {"artnet://h?universe=32768", "light target universe \"32768\" is outside 0..32767"},
      {"artnet://h?universe=1&universe=2", "light target option \"universe\" is given twice"},
      {"ddp://h?order=rgbw", "light target order \"rgbw\" is not one of rgb, rbg, grb, gbr, brg, bgr"},
      {"ddp://h?order=rrg", "light target order \"rrg\" is not one of rgb, rbg, grb, gbr, brg, bgr"},
      {"ddp://h?fps=61", "light target fps \"61\" is outside 1..60"},
      {"ddp://h?fps=0", "light target fps \"0\" is outside 1..60"},
  };
  for (const auto& c : cases) {
    auto t = parse_light_target(c.url);
    ASSERT_FALSE(t) << c.url;
    EXPECT_EQ(t.error(), c.error) << c.url;
  }
}

TEST(LightTarget, UniversesMustFitTheProtocol) {
  auto t = parse_light_target("e131://h?universe=63999");
  ASSERT_TRUE(t);
  // 170 pixels are 510 channels, exactly one universe, so universe 63999 holds them alone; 171
  // pixels spill into universe 64000, past the e131 limit.
  EXPECT_TRUE(check_universes(*t, 170));
  auto over = check_universes(*t, 171);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "171 pixels from universe 63999 reach universe 64000, beyond 63999");
}

}  // namespace
}  // namespace zarbo::hardware
