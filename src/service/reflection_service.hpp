#pragma once

#include <string>
#include <vector>

namespace zarbo::net::grpc {
class Router;
}

namespace zarbo::service {

/// Server reflection (versions v1 and v1alpha) for generic gRPC tools: the
/// services of `router`, and the schema files compiled into this program,
/// each with every file it imports. Registers both versions on `router`;
/// call it after every other service is registered.
void register_reflection(net::grpc::Router& router);

/// The services that `router` serves, by full name, each once, sorted.
std::vector<std::string> service_names(const net::grpc::Router& router);

}  // namespace zarbo::service
