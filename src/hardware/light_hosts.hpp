#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarbo::hardware {

/// Whom network lights may reach: IPv4 addresses, CIDR ranges
/// ("192.168.0.0/16") and glob patterns matched against a target's host as
/// written ("*.lan"). "*" allows every host.
/// Thread safety: immutable once made; share copies freely.
class LightHosts {
 public:
  /// Fails with the first pattern that is neither an address, a range nor a
  /// glob (empty, or a range with a bad prefix length).
  static Result<LightHosts, std::string> parse(
      const std::vector<std::string>& patterns);

  /// A host named as written in a target: true when a glob matches it.
  bool allows_name(std::string_view host) const;
  /// An IPv4 address in host byte order.
  bool allows_address(std::uint32_t address) const;

 private:
  struct Range {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
  };
  std::vector<Range> ranges_;
  std::vector<std::string> globs_;
};

/// An IPv4 literal in host byte order, without asking a resolver.
std::optional<std::uint32_t> ipv4_literal(std::string_view text);

/// Resolves `host` to its first IPv4 address (host byte order). Blocks for
/// as long as the system's resolver takes.
Result<std::uint32_t, std::string> resolve_ipv4(const std::string& host);

/// "a.b.c.d".
std::string ipv4_text(std::uint32_t address);

}  // namespace zarbo::hardware
