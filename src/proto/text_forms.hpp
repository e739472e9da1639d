#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "analysis.pb.h"
#include "remote.pb.h"

namespace zarbo::proto {

/// The forms in which log lines and status messages print identifiers and
/// descriptors. Tokens and ids are quoted, their texts as shown_text()
/// gives them; descriptors (their texts likewise) use
/// the bracketed forms "[INPUT,backend,host,device]",
/// "(<input> -> [OUTPUT,backend,host,device])" and
/// "(<input> -> [ANALYZER,name])", where <input> is debug_input().
std::string display(const ::proto::grpc::SessionToken& token);
std::string display(const ::proto::grpc::InstanceId& id);
std::string display(const ::proto::grpc::AudioInputDescriptor& d);
std::string display(const ::proto::grpc::AudioOutputDescriptor& d);
std::string display(const ::proto::grpc::AudioAnalyzerDescriptor& d);

/// An optional input descriptor: "None" for nullptr, otherwise
/// `Some(AudioInputDescriptor { backend: "..", device: "..", host: ".." })`
/// with each value quoted by quote().
std::string debug_input(const ::proto::grpc::AudioInputDescriptor* maybe);

/// `s` between double quotes with '"' and '\' escaped by a backslash, tab,
/// CR and LF as \t \r \n, and any other non-printable character as \u{hex}.
/// Cut like shown_text().
std::string quote(std::string_view s);

/// Characters of a client's text shown in a line; the rest is cut and
/// "..." follows, so no client can flood the console through one field.
inline constexpr std::size_t max_shown_chars = 200;

/// A client's text as a line shows it unquoted: control characters other
/// than tab as \u{hex} (so it cannot start a line of its own), cut after
/// max_shown_chars characters. Ordinary text comes out unchanged.
std::string shown_text(std::string_view s);

namespace detail {
template <class T>
struct DisplayFormatter : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(display(v), ctx);
  }
};
}  // namespace detail

}  // namespace zarbo::proto

// "{}" in a format string prints the display form.
template <>
struct fmt::formatter<::proto::grpc::SessionToken>
    : zarbo::proto::detail::DisplayFormatter<::proto::grpc::SessionToken> {};
template <>
struct fmt::formatter<::proto::grpc::InstanceId>
    : zarbo::proto::detail::DisplayFormatter<::proto::grpc::InstanceId> {};
template <>
struct fmt::formatter<::proto::grpc::AudioInputDescriptor>
    : zarbo::proto::detail::DisplayFormatter<
          ::proto::grpc::AudioInputDescriptor> {};
template <>
struct fmt::formatter<::proto::grpc::AudioOutputDescriptor>
    : zarbo::proto::detail::DisplayFormatter<
          ::proto::grpc::AudioOutputDescriptor> {};
template <>
struct fmt::formatter<::proto::grpc::AudioAnalyzerDescriptor>
    : zarbo::proto::detail::DisplayFormatter<
          ::proto::grpc::AudioAnalyzerDescriptor> {};
