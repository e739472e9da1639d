#pragma once

#include <string_view>

namespace zarbo::net::static_files {

/// True when an Accept-Encoding value lets the answer be gzip-coded: "gzip"
/// (or its alias "x-gzip") or "*" listed with a non-zero quality, the named
/// coding taking precedence over "*" (RFC 9110 §12.5.3). Names compare
/// without regard to case.
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace zarbo::net::static_files
