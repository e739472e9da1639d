#pragma once

#include <string>

#include "net/grpc/router.hpp"

namespace zarbo::service {

/// A guard that lets a call run only when its metadata carries
/// "authorization: Bearer <key>"; otherwise UNAUTHENTICATED. The key is
/// compared in time that does not depend on where it differs, and neither
/// the key nor what was sent is ever written anywhere.
net::grpc::Guard controller_key_guard(std::string key);

}  // namespace zarbo::service
