#include "service/analyzer_fanout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vector>

#include "remote.pb.h"

namespace zarbo::service {
namespace {

namespace pb = ::proto::grpc;
using audio::graph::AnalysisItem;
using Outcome = Result<analysis::AnalysisResult, analysis::AudioAnalysisError>;

// A viewer as the fan-out sees it, with a real call channel whose outbox
// the test reads in place of a transport.
struct TestViewer {
  explicit TestViewer(boost::asio::io_context& io)
      : channel(
            std::make_shared<runtime::ResponseChannel>(io.get_executor(), 1)),
        cell(std::make_shared<session::StreamCell>(
            std::make_shared<session::ResponseSender>(channel))),
        updates(
            runtime::make_channel<session::UpdateItem>(io.get_executor(), 1)),
        info(std::make_shared<session::InfoCell>(pb::InstanceInfo())) {}

  SubscriptionTarget target() { return {updates.first, cell, info}; }

  // (sequence, window size) of every result waiting in the outbox.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> take() {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    while (auto m = channel->outbox.take()) {
      pb::ViewerUpdate u;
      EXPECT_TRUE(u.ParseFromString(*m));
      out.emplace_back(u.audio_analysis_result().sequence(),
                       u.audio_analysis_result().window_size());
    }
    return out;
  }

  std::shared_ptr<runtime::ResponseChannel> channel;
  std::shared_ptr<session::StreamCell> cell;
  std::pair<session::UpdateSender, session::UpdateReceiver> updates;
  std::shared_ptr<session::InfoCell> info;
};

struct FanoutTest : ::testing::Test {
  boost::asio::io_context io;
  runtime::BroadcastSender<AnalysisItem> results{
      audio::graph::AudioAnalyzerNode::results_kept};
  std::shared_ptr<AnalyzerFanout> fanout =
      AnalyzerFanout::start(io.get_executor(), results.subscribe());
  std::uint32_t made = 0;

  // One result, told apart by its window size, and the fan-out's turn.
  void produce() {
    analysis::AnalysisResult r;
    r.set_window_size(made++);
    ASSERT_TRUE(results.send(std::make_shared<const Outcome>(std::move(r))));
    io.poll();
  }
  void subscribe(TestViewer& v, std::string id, StopFlag stop = nullptr) {
    fanout->add(v.target(), SubscriptionNames{"\"c\"", std::move(id), "\"t\""},
                std::move(stop));
    io.poll();
  }
};

using Got = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

TEST_F(FanoutTest,
       AViewerThatDoesNotReadStallsOnlyItselfAndResumesWithoutGaps) {
  TestViewer slow(io), quick(io);
  subscribe(slow, "\"s\"");
  subscribe(quick, "\"q\"");
  // What the slow one's call takes, and six more.
  constexpr std::uint32_t cap = runtime::Outbox::capacity, n = cap + 6;
  Got quick_got;
  for (std::uint32_t i = 0; i < n; ++i) {
    produce();
    for (auto g : quick.take()) quick_got.push_back(g);
  }
  Got expected;
  for (std::uint32_t i = 0; i < n; ++i) expected.emplace_back(i, i);
  EXPECT_EQ(quick_got, expected);

  // The slow one holds what its call takes, and the newest results its
  // analyzer keeps for a slow receiver; the rest it reports as missed.
  Got held;
  for (std::uint32_t i = 0; i < cap; ++i) held.emplace_back(i, i);
  EXPECT_EQ(slow.take(), held);
  ::testing::internal::CaptureStderr();
  produce();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[\"c\"] failed to receive update in session \"t\": channel lagged "
            "by 4\n");
  EXPECT_EQ(slow.take(), (Got{{cap, n - 2}, {cap + 1, n - 1}, {cap + 2, n}}));
  EXPECT_EQ(quick.take(), (Got{{n, n}}));
  EXPECT_EQ(slow.info->state(), pb::CONNECTED);
}

TEST_F(FanoutTest, NumbersGoOnWithoutACallAndEndInOneLineOnceTheViewerIsGone) {
  TestViewer v(io);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  subscribe(v, "\"v\"", stop);
  produce();
  EXPECT_EQ(v.take(), (Got{{0, 0}}));

  // The client went away: the result is lost but keeps its number, and the
  // viewer shows as disconnected until a new call takes results again.
  v.channel->outbox.close();
  produce();
  EXPECT_EQ(v.info->state(), pb::DISCONNECTED);
  auto again = std::make_shared<runtime::ResponseChannel>(io.get_executor(), 1);
  v.cell->replace(std::make_shared<session::ResponseSender>(again));
  v.channel = again;
  produce();
  EXPECT_EQ(v.take(), (Got{{2, 2}}));
  EXPECT_EQ(v.info->state(), pb::CONNECTED);

  // Removed: its update channel closes; the subscription says so once and
  // ends instead of working on every later result for nobody.
  { auto closing = std::move(v.updates.second); }
  ::testing::internal::CaptureStderr();
  produce();
  produce();
  produce();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[\"c\"] failed to send update to viewer \"v\" in session \"t\": "
            "channel closed\n");
  EXPECT_EQ(v.take(), Got{});
  // The session's list learns it through the stop flag.
  EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace zarbo::service
