#include "proto/text_forms.hpp"

#include <cstdint>
#include <utility>

#include "proto/utf8.hpp"

namespace zarbo::proto {
namespace {

// `bytes` is the UTF-8 form of `cp`.
void append_escaped(std::string& out, std::uint32_t cp,
                    std::string_view bytes) {
  switch (cp) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // fmt carries the Unicode table of printable characters; its escaping
  // format differs from ours, so only the predicate is borrowed.
  if (cp >= 0x20 && cp != 0x7f && fmt::detail::is_printable(cp))
    out += bytes;
  else
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
}

// The first `max_shown_chars` code points of `s`, and whether any were
// left out. Stray bytes count as one character each.
std::pair<std::string_view, bool> cut(std::string_view s) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < s.size(); ++chars) {
    if (chars == max_shown_chars) return {s.substr(0, at), true};
    std::uint32_t cp = 0;
    std::size_t n = next_code_point(s.substr(at), cp);
    at += n == 0 ? 1 : n;
  }
  return {s, false};
}

}  // namespace

std::string shown_text(std::string_view s) {
  auto [kept, cut_off] = cut(s);
  std::string out;
  out.reserve(kept.size() + 3);
  for (unsigned char c : kept) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  if (cut_off) out += "...";
  return out;
}

std::string quote(std::string_view whole) {
  auto [s, cut_off] = cut(whole);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    std::uint32_t cp = 0;
    std::size_t n = next_code_point(s, cp);
    // Decoded messages always hold UTF-8; a string built in code might not.
    // A stray byte shows as U+FFFD rather than breaking the line.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      s.remove_prefix(1);
      continue;
    }
    append_escaped(out, cp, s.substr(0, n));
    s.remove_prefix(n);
  }
  out += '"';
  if (cut_off) out += "...";
  return out;
}

std::string display(const ::proto::grpc::SessionToken& token) {
  return fmt::format("\"{}\"", shown_text(token.token()));
}

std::string display(const ::proto::grpc::InstanceId& id) {
  return fmt::format("\"{}\"", shown_text(id.id()));
}

std::string display(const ::proto::grpc::AudioInputDescriptor& d) {
  return fmt::format("[INPUT,{},{},{}]", shown_text(d.backend()),
                     shown_text(d.host()), shown_text(d.device()));
}

std::string display(const ::proto::grpc::AudioOutputDescriptor& d) {
  return fmt::format("({} -> [OUTPUT,{},{},{}])",
                     debug_input(d.has_input() ? &d.input() : nullptr),
                     shown_text(d.backend()), shown_text(d.host()),
                     shown_text(d.device()));
}

std::string display(const ::proto::grpc::AudioAnalyzerDescriptor& d) {
  return fmt::format("({} -> [ANALYZER,{}])",
                     debug_input(d.has_input() ? &d.input() : nullptr),
                     shown_text(d.name()));
}

std::string debug_input(const ::proto::grpc::AudioInputDescriptor* maybe) {
  if (maybe == nullptr) return "None";
  return fmt::format(
      "Some(AudioInputDescriptor {{ backend: {}, device: {}, host: {} }})",
      quote(maybe->backend()), quote(maybe->device()), quote(maybe->host()));
}

}  // namespace zarbo::proto
