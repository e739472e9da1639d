#pragma once

#include <string_view>

namespace zarbo::net::static_files {

/// Content-Type for a file name, chosen by its extension (case-insensitive).
/// Text types carry "charset=utf-8"; unknown extensions are
/// "application/octet-stream" so that browsers do not guess.
std::string_view mime_type(std::string_view file_name);

}  // namespace zarbo::net::static_files
