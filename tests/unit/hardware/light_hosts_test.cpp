/*
 * Checks how LightHosts::parse turns allow-list entries (single IPv4 addresses, CIDR ranges, name
 * patterns and "*") into address and name checks, and how resolve_ipv4 and ipv4_text handle
 * literals. Each test parses a list, then probes allowed and refused values against it.
 */
#include "hardware/light_hosts.hpp"

#include <gtest/gtest.h>

#include "common/config.hpp"

namespace zarbo::hardware {
namespace {

// Dereferences the parse result without checking, so only well-formed dotted literals may be
// passed.
std::uint32_t ip(const char* text) { return *ipv4_literal(text); }

TEST(LightHosts, DefaultsAllowLoopbackPrivateRangesAndE131Multicast) {
  auto hosts = LightHosts::parse(Config{}.light_hosts);
  ASSERT_TRUE(hosts) << hosts.error();
  for (auto a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                 "192.168.4.1", "239.255.0.1"})
    EXPECT_TRUE(hosts->allows_address(ip(a))) << a;
  for (auto a : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "239.254.0.1",
                 "0.0.0.0", "255.255.255.255"})
    EXPECT_FALSE(hosts->allows_address(ip(a))) << a;
  // The defaults hold no name patterns, so even localhost is refused by name.
  EXPECT_FALSE(hosts->allows_name("localhost"));
}

TEST(LightHosts, AddressesRangesAndNamePatterns) {
  auto hosts = LightHosts::parse({"203.0.113.5", "198.51.100.0/24", "*.lan"});
  ASSERT_TRUE(hosts) << hosts.error();
  EXPECT_TRUE(hosts->allows_address(ip("203.0.113.5")));
  EXPECT_FALSE(hosts->allows_address(ip("203.0.113.6")));
  EXPECT_TRUE(hosts->allows_address(ip("198.51.100.200")));
  EXPECT_TRUE(hosts->allows_name("Strip.LAN"));
  // The wildcard must cover the end of the name, so a name that only contains ".lan" in the middle
  // is refused; case is ignored.
  EXPECT_FALSE(hosts->allows_name("strip.lan.example.com"));
  auto any = LightHosts::parse({"*"});
  EXPECT_TRUE(any->allows_address(ip("8.8.8.8")));
  EXPECT_TRUE(LightHosts::parse({"0.0.0.0/0"})->allows_address(ip("1.2.3.4")));
}

TEST(LightHosts, RefusesBrokenRanges) {
  // In order: a prefix above 32, an empty prefix, a three-part address, a name with a prefix, and
  // an empty entry.
  for (auto bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "host/8", ""})
    EXPECT_FALSE(LightHosts::parse({bad})) << bad;
}

TEST(LightHosts, LiteralsResolveWithoutAResolver) {
  auto a = resolve_ipv4("192.168.0.10");
  ASSERT_TRUE(a);
  EXPECT_EQ(ipv4_text(*a), "192.168.0.10");
  // Names under .invalid never resolve, so this shows a lookup failure coming back as an empty
  // result.
  EXPECT_FALSE(resolve_ipv4("no-such-host.invalid"));
}

}  // namespace
}  // namespace zarbo::hardware
