/*
 * Turns the comma-separated cluster setting into a checked list of NATS URLs and gives log-safe
 * forms of them. split_urls takes one comma-separated piece at a time, and redacted masks user
 * info; both find the host part through authority_start. Error texts name a URL only by its
 * position, so no credentials reach a log.
 */
#include "cluster/cluster_urls.hpp"

#include <fmt/format.h>

namespace zarbo::cluster {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Where the authority of `url` starts (after "scheme://"), or npos.
std::size_t authority_start(std::string_view url) {
  auto p = url.find("://");
  return p == std::string_view::npos ? p : p + 3;
}

}  // namespace

Result<std::vector<std::string>, std::string> split_urls(
    std::string_view setting) {
  std::vector<std::string> out;
  std::size_t index = 0;
  for (;;) {
    auto comma = setting.find(',');
    auto url = trimmed(setting.substr(0, comma));
    ++index;
    if (url.empty())
      return fail(fmt::format("cluster URL {} is empty", index));
    const auto start = authority_start(url);
    const auto scheme =
        start == std::string_view::npos ? std::string_view() : url.substr(0, start - 3);
    if (scheme != "nats" && scheme != "tls")
      return fail(fmt::format(
          "cluster URL {} must start with nats:// or tls://", index));
    auto authority = url.substr(start);
    authority = authority.substr(0, authority.find('/'));
    // The last '@' is used, so an '@' inside a password stays out of the host; "u:p@b:4222" leaves
    // "b:4222".
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':')
      return fail(fmt::format("cluster URL {} names no host", index));
    out.emplace_back(url);
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return out;
}

std::string redacted(std::string_view url) {
  const auto start = authority_start(url);
  if (start == std::string_view::npos) return std::string(url);
  const auto end = url.find('/', start);
  const auto authority = url.substr(start, end == std::string_view::npos
                                               ? std::string_view::npos
                                               : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start), url.substr(start + at));
}

std::string redacted(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& u : urls) {
    if (!out.empty()) out += ',';
    out += redacted(u);
  }
  return out;
}

bool wants_tls(const std::vector<std::string>& urls) {
  for (const auto& u : urls)
    if (u.starts_with("tls://")) return true;
  return false;
}

}  // namespace zarbo::cluster
