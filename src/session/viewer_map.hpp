#pragma once

#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/config.hpp"
#include "common/result.hpp"
#include "remote.pb.h"
#include "session/registry_store.hpp"
#include "session/session_settings.hpp"
#include "session/viewer.hpp"

namespace zarbo::session {

class ViewerMap;

/// What a viewer brings to a connect.
struct ViewerConnect {
  std::string token;
  /// The instance id the client names; a fresh number when empty.
  std::optional<std::string> chosen;
  /// The sending end of the call the viewer connects with.
  std::shared_ptr<ResponseSender> sender;
  /// Kept by a new viewer; its receiving end feeds the viewer's stream task.
  UpdateSender updates;
};

/// What a connect did.
struct ViewerJoin {
  std::string id;
  std::shared_ptr<Viewer> viewer;
  /// True for a new viewer; false when a viewer of that id was there and
  /// only its stream was replaced.
  bool inserted = false;
  /// The map the viewer is in, for its stream task to leave by.
  std::shared_ptr<ViewerMap> viewers;
  /// The session's settings, which the viewer is told of.
  std::shared_ptr<SettingsCell> settings;
};

/// The viewers of a session by instance id. It also keeps what finding the
/// smallest free viewer number needs, so a connect into a session of n
/// viewers does not probe n numbers.
/// Thread safety: any thread; each method holds the map's lock for a short
/// section that never waits.
class ViewerMap {
 public:
  /// The viewer `id`, or null.
  std::shared_ptr<Viewer> find(const std::string& id) const;

  /// One atomic step: chooses the id (the client's, else the smallest free
  /// number, honouring max_viewers), then inserts a new viewer under it or,
  /// when the id is taken, gives that viewer the new stream.
  Result<ViewerJoin> connect(ViewerConnect c, const Config& config);

  /// Takes viewer `id` out; null when absent. The caller drops it outside
  /// the lock.
  std::shared_ptr<Viewer> remove(const std::string& id);

  /// Removes viewer `id` only while it is still the viewer that streams
  /// through `stream`: a viewer that left and came back under the same id
  /// has a new cell and stays. True when it was removed.
  bool remove_if_same(const std::string& id,
                      const std::shared_ptr<StreamCell>& stream);

  /// Every viewer's info as it is now.
  std::vector<::proto::grpc::ViewerInstanceInfo> infos() const;

  /// Shares this map's viewers, those of session `token`, with the other
  /// servers of a cluster; set once, before the first connect.
  void share_with(std::shared_ptr<RegistryStore> store, std::string token);

 private:
  friend struct Session;

  // Removes `id`, keeping the free numbers in step; mu_ held for writing.
  bool erase_locked(const std::string& id);
  // The smallest n >= 1 whose decimal text is not an id; mu_ held for
  // writing.
  std::size_t smallest_free_number_locked();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Viewer>> map_;
  // Invariant: each of 1..filled_ is an id or is in released_.
  std::size_t filled_ = 0;
  std::set<std::size_t> released_;
  // Set in a cluster only.
  std::shared_ptr<RegistryStore> store_;
  std::string token_;
};

}  // namespace zarbo::session
