#include "hardware/light_target.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace zarbo::hardware {
namespace {

std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

// A decimal number without sign, within [lo, hi].
std::optional<long> number_in(std::string_view text, long lo, long hi) {
  // Nine digits keep the value under one billion, within a long everywhere; a leading '-', which
  // from_chars accepts for signed types, is refused by the range check since no caller allows
  // negatives.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters, as in "80x", fail the whole number instead of yielding 80.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// Host names and IPv4 literals: letters, digits, '-', '.', '_'.
bool plain_host(std::string_view host) {
  // 253 characters is the longest DNS name in text form.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<ColorOrder> order_of(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  ColorOrder out;
  // seen refuses a letter given twice, as in "rrg", so only the six orders of r, g and b pass;
  // "grb" gives take {1, 0, 2}.
  bool seen[3] = {false, false, false};
  for (std::size_t i = 0; i < 3; ++i) {
    int c = text[i] == 'r' ? 0 : text[i] == 'g' ? 1 : text[i] == 'b' ? 2 : -1;
    if (c < 0 || seen[c]) return std::nullopt;
    seen[c] = true;
    out.take[i] = static_cast<std::uint8_t>(c);
  }
  return out;
}

}  // namespace

Result<LightTarget, std::string> parse_light_target(std::string_view url) {
  LightTarget t;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return fail(fmt::format(
        "light target {} is not a URL like ddp://HOST", quoted(url)));
  const auto scheme = url.substr(0, sep);
  if (scheme == "ddp") {
    t.protocol = LightTarget::Protocol::DDP;
    t.port = LightTarget::ddp_port;
  } else if (scheme == "e131") {
    t.protocol = LightTarget::Protocol::E131;
    t.port = LightTarget::e131_port;
  } else if (scheme == "artnet") {
    t.protocol = LightTarget::Protocol::ARTNET;
    t.port = LightTarget::artnet_port;
  } else {
    return fail(fmt::format(
        "light target scheme {} is unknown; use ddp, e131 or artnet",
        quoted(scheme)));
  }
  auto rest = url.substr(sep + 3);
  std::string_view query;
  // The query is cut off first, so a ':' or '/' inside it is never taken for part of the port or
  // host.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto host = rest;
  // rfind takes the last colon, so "host:80" gives port 80; an earlier colon stays in the host,
  // which plain_host refuses. "host:" leaves an empty port text, which number_in refuses.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    const auto port_text = rest.substr(colon + 1);
    auto port = number_in(port_text, 1, 65535);
    if (!port)
      return fail(fmt::format("light target port {} is not a number from 1 to "
                              "65535",
                              quoted(port_text)));
    t.port = static_cast<std::uint16_t>(*port);
  }
  if (!plain_host(host))
    return fail(fmt::format("light target host {} is not a host name or an "
                            "IPv4 address",
                            quoted(host)));
  // "multicast" is a reserved host word: such a target keeps an empty host and is allowed for e131
  // only.
  if (host == "multicast") {
    if (t.protocol != LightTarget::Protocol::E131)
      return fail(std::string("only e131 targets can be multicast"));
    t.multicast = true;
  } else {
    t.host = std::string(host);
  }

  bool have_universe = false, have_order = false, have_fps = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // An empty pair, as from "a=1&&b=2", has an empty key and ends in the unknown-option error; a
    // trailing '&' just ends the loop.
    query = amp == std::string_view::npos ? std::string_view{}
                                          : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = pair.substr(0, eq);
    // A key without '=' gets an empty value, which every option's parser refuses.
    const auto value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto once = [&](bool& seen) -> Result<void, std::string> {
      if (seen)
        return fail(fmt::format("light target option {} is given twice",
                                quoted(key)));
      seen = true;
      return {};
    };
    // On a ddp target "universe" falls through to the unknown-option error.
    if (key == "universe" && t.protocol != LightTarget::Protocol::DDP) {
      if (auto r = once(have_universe); !r) return fail(r.error());
      const bool e131 = t.protocol == LightTarget::Protocol::E131;
      // E1.31 universes start at 1, Art-Net's at 0.
      const long lo = e131 ? e131_min_universe : 0;
      const long hi = e131 ? e131_max_universe : artnet_max_universe;
      auto u = number_in(value, lo, hi);
      if (!u)
        return fail(fmt::format("light target universe {} is outside {}..{}",
                                quoted(value), lo, hi));
      t.universe = static_cast<std::uint16_t>(*u);
    } else if (key == "order") {
      if (auto r = once(have_order); !r) return fail(r.error());
      auto order = order_of(value);
      if (!order)
        return fail(fmt::format("light target order {} is not one of rgb, "
                                "rbg, grb, gbr, brg, bgr",
                                quoted(value)));
      t.order = *order;
    } else if (key == "fps") {
      if (auto r = once(have_fps); !r) return fail(r.error());
      auto fps = number_in(value, 1, LightTarget::max_fps);
      if (!fps)
        return fail(fmt::format("light target fps {} is outside 1..{}",
                                quoted(value), LightTarget::max_fps));
      t.fps = static_cast<int>(*fps);
    } else {
      return fail(fmt::format("light target option {} is unknown for {}",
                              quoted(key), scheme));
    }
  }
  // Both universe-based protocols need the option; ddp needs none.
  if (t.protocol != LightTarget::Protocol::DDP && !have_universe)
    return fail(fmt::format("light target {} needs universe=N", scheme));
  return t;
}

Result<void, std::string> check_universes(const LightTarget& target,
                                          std::size_t pixels) {
  if (target.protocol == LightTarget::Protocol::DDP) return {};
  // Rounds up at 170 pixels a universe: 170 pixels take one, 171 take two, and 0 take none,
  // leaving last at the first universe.
  const std::size_t count = (pixels + 169) / 170;
  // For 500 pixels from E1.31 universe 63998: count is 3 and last is 64000, beyond 63999, so the
  // target is refused.
  const std::size_t last = target.universe + (count == 0 ? 0 : count - 1);
  const std::size_t max = target.protocol == LightTarget::Protocol::E131
                              ? e131_max_universe
                              : artnet_max_universe;
  if (last > max)
    return fail(fmt::format(
        "{} pixels from universe {} reach universe {}, beyond {}", pixels,
        target.universe, last, max));
  return {};
}

}  // namespace zarbo::hardware
