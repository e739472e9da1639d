#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "analysis.pb.h"
#include "remote.pb.h"

namespace zarbo::proto {

/// The forms in which log lines and status messages print identifiers and
/// descriptors. Tokens and ids are quoted without escaping; descriptors use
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
std::string quote(std::string_view s);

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
