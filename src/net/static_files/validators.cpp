/*
 * Derives cache validators from a file's stat data, formats and parses HTTP dates, and evaluates
 * conditional request fields against those validators. evaluate and if_range_holds compare request
 * values with what validators_of produced, and both use parse_http_date for date fields. All times
 * are UTC in whole seconds, through timegm and gmtime_r. Day and month names come from fixed
 * tables, so output never depends on the locale.
 */
#include "net/static_files/validators.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace zarbo::net::static_files {
namespace {

constexpr std::array<const char*, 7> day_names{"Sun", "Mon", "Tue", "Wed",
                                               "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr",
                                                  "May", "Jun", "Jul", "Aug",
                                                  "Sep", "Oct", "Nov", "Dec"};

// Strips only space and tab, the whitespace HTTP allows around field values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The match is exact and case-sensitive: "nov" gives -1 and the date is rejected.
int month_index(const char* name) {
  for (std::size_t i = 0; i < month_names.size(); ++i)
    if (std::strcmp(name, month_names[i]) == 0) return static_cast<int>(i);
  return -1;
}

// A second of 60 passes the range checks, and timegm then normalizes it into the next minute.
std::optional<std::time_t> make_time(int year, const char* month, int day,
                                     int hour, int minute, int second) {
  int mon = month_index(month);
  if (mon < 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || year < 1900)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

// STRONG needs the listed tag to be strong as well. WEAK ignores a "W/" prefix.
enum class Comparison { STRONG, WEAK };

// Walks a field value of the form "*" / 1#entity-tag. A malformed member
// ends the walk as if the list ended there.
bool tag_list_matches(std::string_view list, std::string_view etag,
                      Comparison how) {
  list = trim(list);
  // "*" matches whenever a current file exists, whatever its tag.
  if (list == "*") return true;
  std::string_view opaque = etag;  // ours is always strong: no "W/"
  while (!list.empty()) {
    // Skips the commas and whitespace between members, including empty ones: `"a",,"b"` reads as
    // two tags.
    while (!list.empty() &&
           (list.front() == ',' || list.front() == ' ' || list.front() == '\t'))
      list.remove_prefix(1);
    if (list.empty()) break;
    bool weak = list.substr(0, 2) == "W/";
    if (weak) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    auto close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    // The quotes stay in `tag`, matching the form of `etag`. In `W/"x", "y"` the first tag is
    // `"x"`, marked weak.
    std::string_view tag = list.substr(0, close + 1);
    list.remove_prefix(close + 1);
    // `W/"x"` equals our `"x"` under WEAK (If-None-Match) but not under STRONG (If-Match).
    if (tag == opaque && (how == Comparison::WEAK || !weak)) return true;
  }
  return false;
}

}  // namespace

// Inode, size and nanosecond mtime are hex-joined. Inode 31, size 255 and mtime 1 s + 5 ns give
// "1f-ff-3b9aca05" in quotes. Last-Modified keeps whole seconds only.
Validators validators_of(const struct stat& info) {
  auto mtime_ns =
      static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1'000'000'000ull +
      static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  return {fmt::format("\"{:x}-{:x}-{:x}\"",
                      static_cast<unsigned long long>(info.st_ino),
                      static_cast<unsigned long long>(info.st_size), mtime_ns),
          info.st_mtim.tv_sec};
}

// gmtime_r writes into the local `tm`, with no shared static buffer. tm_wday counts from Sunday =
// 0, matching day_names.
std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Names from our own tables: strftime's %a and %b follow the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     day_names[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday,
                     month_names[static_cast<std::size_t>(tm.tm_mon)],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::string s(trim(text));
  // Longer values cannot be any of the three forms; the cap also bounds the copy.
  if (s.size() > 64) return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  char month[4] = {};
  // Only the first two forms have a comma, after the weekday. The asctime form has none.
  auto comma = s.find(',');
  if (comma != std::string::npos) {
    const char* rest = s.c_str() + comma + 1;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (std::sscanf(rest, " %2d %3s %4d %2d:%2d:%2d GMT%n", &day, month, &year,
                    &hour, &minute, &second, &used) == 6 &&
        used > 0 && rest[used] == '\0')
      return make_time(year, month, day, hour, minute, second);
    // Obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT"
    used = 0;
    // Two-digit years below 70 are taken as 20xx, others as 19xx: "94" gives 1994, "05" gives
    // 2005.
    if (std::sscanf(rest, " %2d-%3s-%2d %2d:%2d:%2d GMT%n", &day, month, &year,
                    &hour, &minute, &second, &used) == 6 &&
        used > 0 && rest[used] == '\0')
      return make_time(year + (year < 70 ? 2000 : 1900), month, day, hour,
                       minute, second);
    return std::nullopt;
  }
  // asctime form: "Sun Nov  6 08:49:37 1994"
  char weekday[4] = {};
  // The trailing %n test rejects text after the year. %2d also reads a space-padded day such as "
  // 6".
  if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", weekday, month,
                  &day, &hour, &minute, &second, &year, &used) == 7 &&
      used > 0 && s[static_cast<std::size_t>(used)] == '\0')
    return make_time(year, month, day, hour, minute, second);
  return std::nullopt;
}

Precondition evaluate(const Conditions& c, const Validators& current) {
  // If-Unmodified-Since counts only when If-Match is absent, and If-Modified-Since only when
  // If-None-Match is absent. FAILED is tested first, so 412 outranks 304.
  if (c.if_match) {
    if (!tag_list_matches(*c.if_match, current.etag, Comparison::STRONG))
      return Precondition::FAILED;
  } else if (c.if_unmodified_since) {
    auto date = parse_http_date(*c.if_unmodified_since);
    // An unparsable date is ignored and the request proceeds. A file modified after the date
    // fails.
    if (date && current.last_modified > *date) return Precondition::FAILED;
  }
  if (c.if_none_match) {
    if (tag_list_matches(*c.if_none_match, current.etag, Comparison::WEAK))
      return Precondition::NOT_MODIFIED;
  } else if (c.if_modified_since) {
    auto date = parse_http_date(*c.if_modified_since);
    // Equal times count as unmodified: a file last modified at exactly the sent date gets 304.
    if (date && current.last_modified <= *date)
      return Precondition::NOT_MODIFIED;
  }
  return Precondition::PROCEED;
}

bool if_range_holds(std::string_view if_range, const Validators& current) {
  if_range = trim(if_range);
  if (if_range.empty()) return false;
  // An entity tag must equal ours byte for byte.
  if (if_range.front() == '"') return if_range == current.etag;
  // A weak tag never satisfies If-Range, so the full file is sent.
  if (if_range.substr(0, 2) == "W/") return false;
  auto date = parse_http_date(if_range);
  // The date must equal Last-Modified exactly, to the second. A later or earlier date sends the
  // whole file.
  return date && *date == current.last_modified;
}

}  // namespace zarbo::net::static_files
