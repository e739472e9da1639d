#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zarbo::net::static_files {

/// What identifies one version of a file to a cache.
struct Validators {
  std::string etag;  // strong entity tag, quotes included
  std::time_t last_modified = 0;
};

/// Validators of a file as it is now: the tag changes whenever the inode,
/// the size or the modification time (to the nanosecond) changes.
Validators validators_of(const struct stat& info);

/// IMF-fixdate form of a time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::time_t t);

/// Parses an HTTP date in any of the three forms of RFC 9110 §5.6.7.
std::optional<std::time_t> parse_http_date(std::string_view text);

/// The conditional request header fields of a GET or HEAD, absent or not.
struct Conditions {
  std::optional<std::string_view> if_match;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> if_unmodified_since;
};

enum class Precondition { PROCEED, NOT_MODIFIED, FAILED };

/// Evaluates the preconditions of a GET or HEAD in the order of
/// RFC 9110 §13.2.2: FAILED answers 412, NOT_MODIFIED answers 304.
Precondition evaluate(const Conditions& conditions, const Validators& current);

/// True when an If-Range value names the current version, so that the Range
/// field applies (RFC 9110 §13.1.5; entity tags compare strongly).
bool if_range_holds(std::string_view if_range, const Validators& current);

}  // namespace zarbo::net::static_files
