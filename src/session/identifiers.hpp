#pragma once

#include <string>

#include "proto/text_forms.hpp"
#include "remote.pb.h"

namespace zarbo::session {

/// Display forms of identifier texts, for log lines and status messages.
inline std::string shown_token(const std::string& token) {
  ::proto::grpc::SessionToken m;
  m.set_token(token);
  return proto::display(m);
}
inline std::string shown_id(const std::string& id) {
  ::proto::grpc::InstanceId m;
  m.set_id(id);
  return proto::display(m);
}

}  // namespace zarbo::session
