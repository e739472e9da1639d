#include "service/analyzer_fanout.hpp"

#include "common/log.hpp"
#include "proto/analysis_update.hpp"
#include "proto/encoder.hpp"
#include "remote.pb.h"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace zarbo::service {

namespace asio = boost::asio;
namespace pb = ::proto::grpc;
using Push = runtime::Outbox::Push;

namespace {

std::string text_of(const runtime::RecvError& e) {
  return e.lagged() ? fmt::format("channel lagged by {}", e.missed)
                    : std::string("channel closed");
}

void failed_send(LogSource& log, const SubscriptionNames& n) {
  log.log_err("[{}] failed to send update to viewer {} in session {}: {}",
              n.controller_id, n.viewer_id, n.token, "channel closed");
}

}  // namespace

std::shared_ptr<AnalyzerFanout> AnalyzerFanout::start(
    asio::any_io_executor ex, audio::graph::AnalysisReceiver results) {
  std::shared_ptr<AnalyzerFanout> self(new AnalyzerFanout());
  runtime::spawn(ex, run(self, std::move(results)), "analyzer fan-out");
  return self;
}

void AnalyzerFanout::add(SubscriptionTarget target, SubscriptionNames names,
                         StopFlag stop) {
  std::lock_guard lk(mu_);
  added_.emplace_back(std::move(target), std::move(names), std::move(stop));
}

asio::awaitable<void> AnalyzerFanout::run(
    std::shared_ptr<AnalyzerFanout> self,
    audio::graph::AnalysisReceiver results) {
  for (;;) {
    auto item = co_await results.recv();
    {
      std::lock_guard lk(self->mu_);
      for (auto& s : self->added_) self->subscriptions_.push_back(std::move(s));
      self->added_.clear();
    }
    std::erase_if(self->subscriptions_, [](const Subscription& s) {
      return s.stop && s.stop->load(std::memory_order_relaxed);
    });
    if (!item) {
      // Every subscription missed the same results.
      for (const auto& s : self->subscriptions_)
        s.log->log_err("[{}] failed to receive update in session {}: {}",
                       s.names.controller_id, s.names.token,
                       text_of(item.error()));
      if (item.error().closed()) co_return;  // nothing will ever come
      continue;
    }
    if (!**item) continue;  // analysis errors are not passed on
    self->deliver(*item);
  }
}

void AnalyzerFanout::deliver(const audio::graph::AnalysisItem& item) {
  for (auto& s : subscriptions_) {
    if (s.waiting.empty()) {
      if (!hand_over(s, item)) s.waiting.push_back(item);
      continue;
    }
    s.waiting.push_back(item);
    if (s.waiting.size() > audio::graph::AudioAnalyzerNode::results_kept) {
      s.waiting.erase(s.waiting.begin());
      ++s.missed;
    }
    hand_over_waiting(s);
  }
  std::erase_if(subscriptions_, [](const Subscription& s) { return s.ended; });
  // One wake per call with new messages; a connection gathers the wakes of
  // its calls into one round of writing.
  for (auto& sender : to_wake_) sender->wake();
  to_wake_.clear();
}

// Hands `item` to the viewer's call; false when the call is full.
bool AnalyzerFanout::hand_over(Subscription& s,
                               const audio::graph::AnalysisItem& item) {
  if (s.target.update_tx.is_closed()) {
    // The viewer is gone: no result will reach it again. The stop flag
    // tells the session's list, which drops the entry at its next add.
    failed_send(*s.log, s.names);
    s.ended = true;
    if (s.stop) s.stop->store(true, std::memory_order_release);
    return true;
  }
  std::shared_ptr<session::ResponseSender> sender;
  if (auto cell = s.target.stream_tx.lock()) sender = cell->get();
  // A viewer behind on its reads (many, on an overloaded server) would
  // have each result numbered and encoded for nothing.
  if (sender && sender->full()) return false;
  Push pushed = Push::CLOSED;
  if (sender) pushed = sender->offer(numbered(item, s.delivered));
  if (pushed == Push::FULL) return false;  // the viewer does not keep up
  if (s.missed) {
    s.log->log_err("[{}] failed to receive update in session {}: {}",
                   s.names.controller_id, s.names.token,
                   fmt::format("channel lagged by {}", s.missed));
    s.missed = 0;
  }
  // A viewer without a live call loses the result but keeps its number,
  // as an update its stream task failed to send.
  ++s.delivered;
  s.target.info->set_status(pushed == Push::CLOSED ? pb::DISCONNECTED
                                                   : pb::CONNECTED);
  if (pushed == Push::TAKEN_WAKE) to_wake_.push_back(std::move(sender));
  return true;
}

void AnalyzerFanout::hand_over_waiting(Subscription& s) {
  std::size_t handed = 0;
  while (!s.ended && handed < s.waiting.size() &&
         hand_over(s, s.waiting[handed]))
    ++handed;
  s.waiting.erase(s.waiting.begin(), s.waiting.begin() + handed);
}

// Results carry sequence 0 from the analyzer, so one encoding serves every
// subscription and only the number in front differs.
std::string AnalyzerFanout::numbered(const audio::graph::AnalysisItem& item,
                                     std::uint64_t sequence) {
  const auto& result = **item;
  if (result.sequence() != 0)
    return proto::encode_analysis_update(result, sequence);
  if (encoded_item_ != item) {
    encoded_.clear();
    proto::encode_append(result, encoded_);
    encoded_item_ = item;
  }
  return proto::encode_analysis_update(encoded_, sequence);
}

std::shared_ptr<AnalyzerFanout> AnalyzerFanouts::of(
    const std::shared_ptr<audio::graph::AudioAnalyzerNode>& analyzer) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [](const Entry& e) { return e.analyzer.expired(); });
  for (const auto& e : entries_)
    if (e.analyzer.lock() == analyzer) return e.fanout;
  auto fanout =
      AnalyzerFanout::start(runtime::executor(), analyzer->subscribe());
  entries_.push_back(Entry{analyzer, fanout});
  return fanout;
}

}  // namespace zarbo::service
