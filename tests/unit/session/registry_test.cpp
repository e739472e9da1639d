/*
 * Exercises the bookkeeping of Registry, ViewerMap and Session: how a connect picks a viewer id,
 * how a reconnect with a chosen id reuses the viewer, and how a stream task's cleanup spares a
 * viewer that reused its id. It also covers the session and viewer limits, id and token uniqueness
 * under threads, and the spread of token letters. connect_as builds each ViewerConnect from fresh
 * channels on a shared io_context that is never run, so it only supplies executors.
 */
#include "session/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <regex>
#include <set>
#include <thread>

#include "session/token.hpp"

namespace zarbo::session {
namespace {

boost::asio::io_context io;

ViewerConnect connect_as(const std::string& token,
                         std::optional<std::string> chosen = std::nullopt) {
  auto channel = std::make_shared<runtime::ResponseChannel>(
      io.get_executor(), viewer_channel_capacity);
  auto [tx, rx] = runtime::make_channel<UpdateItem>(io.get_executor(), 1);
  return {token, std::move(chosen), std::make_shared<ResponseSender>(channel),
          std::move(tx)};
}

void add_viewers(Registry& r, const std::string& token,
                 std::initializer_list<const char*> ids) {
  // ASSERT_TRUE in a void helper ends only the helper, so the calling test carries on after a
  // failed connect.
  for (auto* id : ids) ASSERT_TRUE(r.connect_viewer(connect_as(token, id)));
}

TEST(Registry, ConnectTakesTheSmallestFreeNumber) {
  struct Case {
    std::initializer_list<const char*> taken;
    const char* expected;
  };
  // Ids are decimal numbers starting at 1. A taken "x" holds no number, so with "x" and "1" taken
  // the new viewer gets "2".
  for (const Case& c :
       {Case{{}, "1"}, Case{{"1", "3"}, "2"}, Case{{"2", "3"}, "1"},
        Case{{"1", "2"}, "3"}, Case{{"x", "1"}, "2"}}) {
    Registry r(Config{});
    add_viewers(r, "abcd", c.taken);
    auto joined = r.connect_viewer(connect_as("abcd"));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->id, c.expected);
    EXPECT_TRUE(joined->inserted);
  }
}

TEST(Registry, ConnectCreatesAnUnknownSessionAndReconnectKeepsTheViewer) {
  Registry r(Config{});
  auto first = r.connect_viewer(connect_as("mine"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "1");
  ASSERT_NE(r.find("mine"), nullptr);
  // Without a chosen id, the same token gets a new viewer rather than a reconnect.
  EXPECT_EQ(r.connect_viewer(connect_as("mine"))->id, "2");

  auto old_stream = first->viewer->stream_tx->get();
  // Choosing an id already in use reattaches that viewer: nothing is inserted, the viewer object
  // stays the same and its stream sender is replaced.
  auto again = r.connect_viewer(connect_as("mine", "1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->viewer, first->viewer);
  EXPECT_NE(first->viewer->stream_tx->get(), old_stream);
  EXPECT_EQ(r.find("mine")->viewers->infos().size(), 2u);
}

// The stream task of a viewer that was removed must not remove a newer
// viewer that took the same id.
TEST(Registry, AStaleStreamTaskLeavesTheViewerThatReusedItsId) {
  Registry r(Config{});
  auto old = r.connect_viewer(connect_as("abcd"));
  ASSERT_TRUE(old);
  auto& viewers = *old->viewers;
  ASSERT_NE(viewers.remove(old->id), nullptr);
  auto reused = r.connect_viewer(connect_as("abcd"));
  ASSERT_TRUE(reused);
  ASSERT_EQ(reused->id, old->id);

  // The old sender no longer belongs to the viewer under that id, so nothing is removed; only the
  // current sender removes it, and only once.
  EXPECT_FALSE(viewers.remove_if_same(old->id, old->viewer->stream_tx));
  EXPECT_EQ(viewers.find(old->id), reused->viewer);
  EXPECT_TRUE(viewers.remove_if_same(old->id, reused->viewer->stream_tx));
  EXPECT_EQ(viewers.find(old->id), nullptr);
  EXPECT_FALSE(viewers.remove_if_same(old->id, reused->viewer->stream_tx));
}

TEST(Registry, ConcurrentConnectsNeverShareAnId) {
  Registry r(Config{});
  std::array<std::vector<std::string>, 4> got;
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();  // a few lines per connect
  for (auto& out : got)
    threads.emplace_back([&r, &out] {
      for (int i = 0; i < 200; ++i) {
        auto joined = r.connect_viewer(connect_as("abcd"));
        if (joined && joined->inserted) out.push_back(joined->id);
      }
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // Four threads of 200 connects must give 800 distinct ids; connects that were not insertions are
  // not counted.
  EXPECT_EQ(all.size(), 800u);
}

TEST(Registry, Limits) {
  Config c;
  c.max_sessions = 1;
  c.max_viewers = 1;
  Registry r(c);
  auto first = r.new_session();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[a-z]{4}")));
  // With max_sessions 1 the second token is refused, and max_viewers 1 then refuses a second
  // viewer in the session.
  auto second = r.new_session();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            Status::unavailable("maximum number of sessions (1) exceeded"));
  add_viewers(r, *first, {"1"});
  EXPECT_EQ(r.connect_viewer(connect_as(*first)).error(),
            Status::unavailable("maximum number of viewers (1) exceeded"));

  Config zero;
  zero.max_sessions = 0;
  Registry none(zero);
  EXPECT_FALSE(none.new_session());
  EXPECT_TRUE(
      none.connect_viewer(connect_as("own")));  // a client's token still works
}

TEST(Registry, ConcurrentNewSessionsNeverShareAToken) {
  Registry r(Config{});
  std::array<std::vector<std::string>, 4> got;
  std::vector<std::thread> threads;
  for (auto& out : got)
    threads.emplace_back([&r, &out] {
      for (int i = 0; i < 500; ++i) out.push_back(r.new_session().value());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // Four threads of 500 new sessions give 2000 tokens, all distinct.
  EXPECT_EQ(all.size(), 2000u);
}

TEST(Token, LettersAreRoughlyUniform) {
  std::array<int, 26> counts{};
  // 6500 four-letter tokens make 26000 letters, 1000 per letter if uniform; indexing by ch - 'a'
  // relies on lowercase letters, as the Limits pattern expects.
  for (int i = 0; i < 26000 / 4; ++i)
    for (char ch : random_token()) ++counts[ch - 'a'];
  for (int n : counts) {
    EXPECT_GT(n, 700);  // expected 1000 each; far outside chance otherwise
    EXPECT_LT(n, 1300);
  }
}

TEST(Session, InfoOfAnEmptySession) {
  Session s("abcd", Config{});
  auto info = s.info();
  EXPECT_EQ(info.session_token().token(), "abcd");
  EXPECT_EQ(info.viewers_size(), 0);
  EXPECT_EQ(info.controllers_size(), 0);
  // The start time comes from the clock rather than being left at zero.
  EXPECT_GT(info.started().seconds(), 1700000000);
}

}  // namespace
}  // namespace zarbo::session
