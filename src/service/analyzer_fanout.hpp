#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/graph/analyzer_node.hpp"
#include "common/log_source.hpp"
#include "service/forwarders.hpp"
#include "session/viewer.hpp"

namespace zarbo::service {

/// The parts of a viewer a subscription delivers to. The stream cell is
/// held weakly: a removed viewer's call must end, not be kept open by its
/// subscriptions.
struct SubscriptionTarget {
  session::UpdateSender update_tx;  // closed once the viewer is gone
  std::weak_ptr<session::StreamCell> stream_tx;
  std::shared_ptr<session::InfoCell> info;
};

/// The one step between an analyzer's results and every viewer subscribed
/// to it: it takes each result once, encodes it once, numbers it per
/// subscription (0, 1, 2, ... without gaps) and pushes it into each
/// viewer's current call without waiting; every connection is then woken
/// once for all of its viewers. Results come from a broadcast receiver,
/// which is all the step knows of where they are made.
///
/// A subscription whose viewer does not take its results (the call's
/// outbox is full) keeps the newest results its analyzer keeps for a slow
/// receiver and hands them over once the viewer reads again, after the
/// same "lagged" line a blocked forwarder writes; it delays no one else.
/// A subscription whose viewer is gone (its stream task has ended) says so
/// in one line and ends.
/// Thread safety: add() from any thread; the step itself runs as one task.
class AnalyzerFanout : public std::enable_shared_from_this<AnalyzerFanout> {
 public:
  /// Starts the step on `ex`; it ends when the broadcast closes.
  static std::shared_ptr<AnalyzerFanout> start(
      boost::asio::any_io_executor ex, audio::graph::AnalysisReceiver results);

  /// A new subscription; it receives the results made from now on, until
  /// `stop` (when given) is set.
  void add(SubscriptionTarget target, SubscriptionNames names,
           StopFlag stop = nullptr);

 private:
  struct Subscription {
    Subscription(SubscriptionTarget t, SubscriptionNames n, StopFlag s)
        : target(std::move(t)),
          names(std::move(n)),
          stop(std::move(s)),
          log(std::make_unique<LogSource>()) {}
    SubscriptionTarget target;
    SubscriptionNames names;
    StopFlag stop;
    // A departed viewer fails every result: its lines are collapsed.
    std::unique_ptr<LogSource> log;
    std::uint64_t delivered = 0;
    // Not handed over yet, oldest first; empty (and unallocated) while the
    // viewer keeps up.
    std::vector<audio::graph::AnalysisItem> waiting;
    std::uint64_t missed = 0;  // dropped from `waiting` since the last line
    bool ended = false;        // the viewer is gone; said so once
  };

  AnalyzerFanout() = default;
  static boost::asio::awaitable<void> run(
      std::shared_ptr<AnalyzerFanout> self,
      audio::graph::AnalysisReceiver results);
  void deliver(const audio::graph::AnalysisItem& item);
  bool hand_over(Subscription& s, const audio::graph::AnalysisItem& item);
  void hand_over_waiting(Subscription& s);
  std::string numbered(const audio::graph::AnalysisItem& item,
                       std::uint64_t sequence);

  std::mutex mu_;
  std::vector<Subscription> added_;  // under mu_, taken at the next result

  // The task's own.
  std::vector<Subscription> subscriptions_;
  audio::graph::AnalysisItem encoded_item_;  // what encoded_ holds
  std::string encoded_;
  std::vector<std::shared_ptr<session::ResponseSender>> to_wake_;
};

/// The fan-out step of each analyzer, made on its first subscription.
/// Thread safety: any thread.
class AnalyzerFanouts {
 public:
  std::shared_ptr<AnalyzerFanout> of(
      const std::shared_ptr<audio::graph::AudioAnalyzerNode>& analyzer);

 private:
  struct Entry {
    std::weak_ptr<audio::graph::AudioAnalyzerNode> analyzer;
    std::shared_ptr<AnalyzerFanout> fanout;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zarbo::service
