/*
 * Sorts light host patterns into IPv4 ranges and globs and checks hosts against them, next to
 * helpers that parse, print and resolve IPv4 addresses in host byte order. allows_address tries
 * the ranges first and then the globs against the dotted text, so a glob such as "192.168.*" also
 * admits addresses.
 */
#include "hardware/light_hosts.hpp"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include <fmt/format.h>

namespace zarbo::hardware {

std::optional<std::uint32_t> ipv4_literal(std::string_view text) {
  // The longest dotted quad is 15 characters; the zeroed 16-byte buffer gives inet_pton the
  // terminating NUL that a string_view lacks.
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16] = {};
  text.copy(buf, text.size());
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

Result<LightHosts, std::string> LightHosts::parse(
    const std::vector<std::string>& patterns) {
  LightHosts out;
  for (const auto& p : patterns) {
    if (p.empty()) return fail(std::string("a light host pattern is empty"));
    const auto slash = p.find('/');
    // For a pattern without a slash, substr(0, npos) takes all of it; a name like "lan" yields no
    // address and becomes a glob.
    const auto address = ipv4_literal(std::string_view(p).substr(0, slash));
    if (slash != std::string::npos) {
      const auto bits_text = std::string_view(p).substr(slash + 1);
      int bits = -1;
      auto [end, ec] = std::from_chars(
          bits_text.data(), bits_text.data() + bits_text.size(), bits);
      if (!address || ec != std::errc{} ||
          end != bits_text.data() + bits_text.size() || bits < 0 || bits > 32)
        return fail(fmt::format(
            "light host range \"{}\" is not an address/prefix like "
            "192.168.0.0/16",
            p));
      const std::uint32_t mask =
          bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      out.ranges_.push_back({*address & mask, mask});
    } else if (address) {
      out.ranges_.push_back({*address, ~std::uint32_t{0}});
    } else {
      out.globs_.push_back(p);
    }
  }
  return out;
}

bool LightHosts::allows_name(std::string_view host) const {
  const std::string h(host);
  for (const auto& g : globs_)
    if (::fnmatch(g.c_str(), h.c_str(), FNM_CASEFOLD) == 0) return true;
  return false;
}

bool LightHosts::allows_address(std::uint32_t address) const {
  for (const auto& r : ranges_)
    if ((address & r.mask) == r.network) return true;
  // An address that no range holds still passes when a glob matches its "a.b.c.d" text.
  return allows_name(ipv4_text(address));
}

Result<std::uint32_t, std::string> resolve_ipv4(const std::string& host) {
  if (auto literal = ipv4_literal(host)) return *literal;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found)
    return fail(fmt::format("cannot resolve {}: {}", host,
                            rc != 0 ? ::gai_strerror(rc) : "no address"));
  // Only the first result is taken; the AF_INET hint makes ai_addr a sockaddr_in. The address is
  // copied out before the list is freed.
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const std::uint32_t out = ntohl(in->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return out;
}

}  // namespace zarbo::hardware
