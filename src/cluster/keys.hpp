#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "remote.pb.h"

namespace zarbo::cluster {

// Names in the cluster. Tokens and ids may hold any printable character,
// subjects and keys only a few: they appear in hexadecimal, behind a
// letter so an empty one still makes a name.

/// "t" and the token in hexadecimal.
std::string token_part(std::string_view token);
/// "i" and the instance id in hexadecimal.
std::string id_part(std::string_view id);
/// Inverse of the two above; nullopt for anything else.
std::optional<std::string> from_part(std::string_view part);

/// A short stable name of an analyzer: a hash of its descriptor.
std::string analyzer_part(const ::proto::grpc::AudioAnalyzerDescriptor& d);

/// The subject an analyzer's results are published on.
std::string results_subject(std::string_view token,
                            const ::proto::grpc::AudioAnalyzerDescriptor& d);

/// Keys of the shared records: a viewer, an analyzer, a subscription and a
/// server's heartbeat.
std::string viewer_key(std::string_view token, std::string_view id);
std::string analyzer_key(std::string_view token,
                         const ::proto::grpc::AudioAnalyzerDescriptor& d);
std::string subscription_key(std::string_view token, std::string_view id,
                             const ::proto::grpc::AudioAnalyzerDescriptor& d);
std::string node_key(std::string_view node);

/// Prefixes: every record of a session, every viewer of a session, every
/// subscription of a viewer.
std::string session_prefix(std::string_view kind, std::string_view token);
std::string viewer_subscriptions_prefix(std::string_view token,
                                        std::string_view id);

/// The token of a key "<kind>.<token part>...".
std::optional<std::string> token_of_key(std::string_view key);

}  // namespace zarbo::cluster
