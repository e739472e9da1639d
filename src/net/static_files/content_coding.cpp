/*
 * accepts_gzip walks the Accept-Encoding list element by element. It splits each element into a
 * coding name and ";"-separated parameters, and only a "q" parameter changes whether the coding is
 * accepted. Verdicts for gzip (or x-gzip) and for "*" are kept apart, and an explicit gzip verdict
 * wins over "*".
 */
#include "net/static_files/content_coding.hpp"

#include <optional>

namespace zarbo::net::static_files {
namespace {

// Only spaces and tabs are trimmed, which are the whitespace characters HTTP allows around list
// elements.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The case folding covers ASCII letters only.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A quality value is "0" or "1" optionally followed by up to three decimals;
// only whether it is zero matters here. Anything malformed counts as zero
// so that a garbled preference never turns a coding on.
bool quality_is_zero(std::string_view q) {
  // "0", "0.0" and "0.000" are zero, while "0.5", "1" and "1.000" are not. "0.0001" (longer than
  // five characters), "2" and "0,5" all count as zero.
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return true;
  if (q.size() == 1) return q[0] == '0';
  if (q[1] != '.' || q.size() > 5) return true;
  bool zero = q[0] == '0';
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return true;
    if (c != '0') zero = false;
  }
  return zero;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> gzip, any;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    auto item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos
                          ? std::string_view{}
                          : accept_encoding.substr(comma + 1);
    auto semicolon = item.find(';');
    auto coding = trim(item.substr(0, semicolon));
    // A coding with no q parameter has quality 1. When q appears several times, the last one
    // decides.
    bool accepted = true;
    while (semicolon != std::string_view::npos) {
      item.remove_prefix(semicolon + 1);
      semicolon = item.find(';');
      auto parameter = trim(item.substr(0, semicolon));
      auto equals = parameter.find('=');
      if (equals != std::string_view::npos &&
          equals_ignoring_case(trim(parameter.substr(0, equals)), "q"))
        accepted = !quality_is_zero(trim(parameter.substr(equals + 1)));
    }
    // A coding listed more than once is accepted if any of its listings accepts it, so "gzip;q=0,
    // gzip" yields true.
    if (equals_ignoring_case(coding, "gzip") ||
        equals_ignoring_case(coding, "x-gzip"))
      gzip = gzip.value_or(false) || accepted;
    else if (coding == "*")
      any = any.value_or(false) || accepted;
  }
  // An explicit gzip verdict decides even when it is false, so "gzip;q=0, *" is false. An empty
  // field, or one naming neither, is false.
  if (gzip) return *gzip;
  return any.value_or(false);
}

}  // namespace zarbo::net::static_files
