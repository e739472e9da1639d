#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarbo::cluster {

/// The URLs of a cluster setting ("nats://a:4222,tls://user:pw@b:4222"),
/// trimmed, in order. Fails with a text that shows no credentials when the
/// setting is empty or a URL is not nats:// or tls:// with a host.
Result<std::vector<std::string>, std::string> split_urls(std::string_view setting);

/// `url` with any user name and password replaced by "***", so it can be
/// logged: "nats://***@host:4222".
std::string redacted(std::string_view url);

/// Every URL of `urls` redacted, joined by ",".
std::string redacted(const std::vector<std::string>& urls);

/// True when some URL asks for TLS.
bool wants_tls(const std::vector<std::string>& urls);

}  // namespace zarbo::cluster
