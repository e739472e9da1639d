#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/doorbell.hpp"

namespace zarbo::runtime {

/// The tasks waiting on one structure (a channel's senders, a broadcast's
/// or a watch's receivers), each by its bell. The owner registers and takes
/// waiters under its own lock and rings the taken ones once that lock is
/// released, so no bell is ever rung under a lock.
/// Thread safety: every member is called with the owner's lock held, except
/// ring().
class WaiterList {
 public:
  /// A waiting party's place in one list: its bell and whether it is
  /// listed, so a party that is woken or cancelled and waits again is
  /// listed once. A place belongs to one list for its whole life.
  class Place {
   public:
    explicit Place(std::shared_ptr<Doorbell> bell) : bell_(std::move(bell)) {}
    const std::shared_ptr<Doorbell>& bell() const { return bell_; }

   private:
    friend class WaiterList;
    const std::shared_ptr<Doorbell> bell_;
    bool listed_ = false;  // guarded by the lock of the list's owner
  };

  using Places = std::vector<std::shared_ptr<Place>>;

  /// Lists `place` unless it is listed already.
  void add(const std::shared_ptr<Place>& place) {
    if (place->listed_) return;
    place->listed_ = true;
    places_.push_back(place);
  }

  /// Unlists `place` (a waiter that gives up or goes away).
  void remove(const std::shared_ptr<Place>& place) {
    if (!place->listed_) return;
    place->listed_ = false;
    std::erase(places_, place);
  }

  /// Unlists every waiter and hands them over, to be rung once the owner's
  /// lock is released.
  Places take() {
    Places out;
    out.swap(places_);
    places_.swap(spare_);
    for (auto& p : out) p->listed_ = false;
    return out;
  }

  /// Gives the storage of a list that take() returned back for the next
  /// take, so a thousand waiters listing themselves again after every item
  /// do not regrow the list each time.
  void recycle(Places&& rung) {
    rung.clear();
    if (rung.capacity() > spare_.capacity()) spare_.swap(rung);
  }

  /// Rings every bell of `places`; called without the owner's lock.
  static void ring(const Places& places) {
    for (const auto& p : places) p->bell()->ring();
  }

 private:
  Places places_;
  Places spare_;
};

}  // namespace zarbo::runtime
