#include "proto/text_forms.hpp"

#include <cstdint>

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

}  // namespace

std::string quote(std::string_view s) {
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
  return out;
}

std::string display(const ::proto::grpc::SessionToken& token) {
  return fmt::format("\"{}\"", token.token());
}

std::string display(const ::proto::grpc::InstanceId& id) {
  return fmt::format("\"{}\"", id.id());
}

std::string display(const ::proto::grpc::AudioInputDescriptor& d) {
  return fmt::format("[INPUT,{},{},{}]", d.backend(), d.host(), d.device());
}

std::string display(const ::proto::grpc::AudioOutputDescriptor& d) {
  return fmt::format("({} -> [OUTPUT,{},{},{}])",
                     debug_input(d.has_input() ? &d.input() : nullptr),
                     d.backend(), d.host(), d.device());
}

std::string display(const ::proto::grpc::AudioAnalyzerDescriptor& d) {
  return fmt::format("({} -> [ANALYZER,{}])",
                     debug_input(d.has_input() ? &d.input() : nullptr),
                     d.name());
}

std::string debug_input(const ::proto::grpc::AudioInputDescriptor* maybe) {
  if (maybe == nullptr) return "None";
  return fmt::format(
      "Some(AudioInputDescriptor {{ backend: {}, device: {}, host: {} }})",
      quote(maybe->backend()), quote(maybe->device()), quote(maybe->host()));
}

}  // namespace zarbo::proto
