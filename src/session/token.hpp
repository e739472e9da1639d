#pragma once

#include <string>

namespace zarbo::session {

/// A fresh session token: 4 letters, each drawn uniformly from "a".."z"
/// with the operating system's entropy source.
std::string random_token();

}  // namespace zarbo::session
