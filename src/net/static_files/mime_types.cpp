/*
 * Looks up a Content-Type by the file name's last extension, folded to lower case in ASCII, in a
 * fixed table that is sorted by extension and searched by bisection. A name with no extension, an
 * empty or over-long one, or one missing from the table gets the fallback type.
 */
#include "net/static_files/mime_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace zarbo::net::static_files {
namespace {

// Keep the entries sorted by extension and each extension unique, and raise the count when adding
// one. The static_assert below rejects an unsorted table at compile time.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> types{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

static_assert(std::is_sorted(types.begin(), types.end()),
              "the table is searched by bisection");

}  // namespace

std::string_view mime_type(std::string_view file_name) {
  constexpr std::string_view fallback = "application/octet-stream";
  // Only the last path segment counts, so the dot in "a.b/c" is not taken for an extension: "c"
  // has no dot and gets the fallback.
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  // "name." has an empty extension and falls back. The 16-byte cap bounds the copy below, and no
  // entry is that long.
  if (dot == std::string_view::npos || dot + 1 == file_name.size() ||
      file_name.size() - dot - 1 > 16)
    return fallback;
  std::string ext(file_name.substr(dot + 1));
  // ASCII only: the C library's tolower follows the process locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // lower_bound gives the first entry not less than the key. For "jsx" that is "map", because
  // "json" < "jsx" < "map".
  auto it = std::lower_bound(types.begin(), types.end(), ext,
                             [](const auto& entry, const std::string& key) {
                               return entry.first < key;
                             });
  // The equality test rejects an insertion point like the "map" that "jsx" lands on. The returned
  // view points into the static table, so it stays valid after the call.
  if (it == types.end() || it->first != ext) return fallback;
  return it->second;
}

}  // namespace zarbo::net::static_files
