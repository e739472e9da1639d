#pragma once

#include <set>
#include <string>

namespace zarbo::session {

/// What the registry shares with other servers of a cluster: which viewers
/// are connected elsewhere, so ids stay unique and limits hold across all
/// of them, and which viewers this server holds. Absent on a single box.
/// Thread safety: any thread; every call returns without waiting and takes
/// no lock of the session model.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  /// Ids of `token`'s viewers connected to other servers.
  virtual std::set<std::string> viewers_elsewhere(
      const std::string& token) const = 0;

  /// Tokens of the sessions other servers hold.
  virtual std::set<std::string> sessions_elsewhere() const = 0;

  /// A viewer connected to this server, or left it.
  virtual void viewer_joined(const std::string& token,
                             const std::string& id) = 0;
  virtual void viewer_left(const std::string& token, const std::string& id) = 0;
};

}  // namespace zarbo::session
