#include "session/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <regex>
#include <set>
#include <thread>

#include "session/metadata.hpp"
#include "session/token.hpp"

namespace zarbo::session {
namespace {

std::shared_ptr<Viewer> dummy_viewer() {
  static boost::asio::io_context io;
  auto [tx, rx] = runtime::make_channel<UpdateItem>(io.get_executor(), 1);
  return std::make_shared<Viewer>(Viewer{nullptr, tx, {}, nullptr});
}

void add_viewers(Registry& r, const std::string& token,
                 std::initializer_list<const char*> ids) {
  r.with_write_lock([&](Registry::Map& m) {
    auto s = r.get_or_insert_locked(m, token);
    std::unique_lock lk(s->viewers->mu);
    for (auto* id : ids) s->viewers->map[id] = dummy_viewer();
  });
}

TEST(Registry, NewViewerInstanceTakesTheSmallestFreeNumber) {
  struct Case {
    std::initializer_list<const char*> taken;
    const char* expected;
  };
  for (const Case& c : {Case{{}, "1"}, Case{{"1", "3"}, "2"},
                        Case{{"2", "3"}, "1"}, Case{{"1", "2"}, "3"},
                        Case{{"x", "1"}, "2"}}) {
    Registry r(Config{});
    add_viewers(r, "abcd", c.taken);
    EXPECT_EQ(r.new_viewer_instance("abcd").value(), c.expected);
  }
}

TEST(Registry, NewViewerInstanceCreatesAnUnknownSessionWithoutReserving) {
  Registry r(Config{});
  EXPECT_EQ(r.new_viewer_instance("mine").value(), "1");
  ASSERT_NE(r.find("mine"), nullptr);
  EXPECT_EQ(r.new_viewer_instance("mine").value(), "1");
}

TEST(Registry, Limits) {
  Config c;
  c.max_sessions = 1;
  c.max_viewers = 1;
  Registry r(c);
  auto first = r.new_session();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[a-z]{4}")));
  auto second = r.new_session();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            Status::unavailable("maximum number of sessions (1) exceeded"));
  add_viewers(r, *first, {"1"});
  EXPECT_EQ(r.new_viewer_instance(*first).error(),
            Status::unavailable("maximum number of viewers (1) exceeded"));

  Config zero;
  zero.max_sessions = 0;
  Registry none(zero);
  EXPECT_FALSE(none.new_session());
  EXPECT_TRUE(none.new_viewer_instance("own"));  // a client's token still works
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
  EXPECT_EQ(all.size(), 2000u);
}

TEST(Token, LettersAreRoughlyUniform) {
  std::array<int, 26> counts{};
  for (int i = 0; i < 26000 / 4; ++i)
    for (char ch : random_token()) ++counts[ch - 'a'];
  for (int n : counts) {
    EXPECT_GT(n, 700);  // expected 1000 each; far outside chance otherwise
    EXPECT_LT(n, 1300);
  }
}

TEST(Metadata, ExtractionTakesTheFirstValueAsSentAndChecksIt) {
  net::grpc::Metadata md;
  md.add("session-token", "abc ");
  md.add("session-token", "second");
  md.add("instance-id", "caf\xc3\xa9");
  md.add("empty", "");
  md.add("tab", "a\tb");
  EXPECT_EQ(extract_session_instance(md, "session-token").value(), "abc ");
  EXPECT_EQ(extract_session_instance(md, "empty").value(), "");
  EXPECT_EQ(extract_session_instance(md, "tab").value(), "a\tb");
  EXPECT_EQ(extract_session_instance(md, "instance-id").error(),
            Status::invalid_argument("failed to decode \"instance-id\" metadata"));
  EXPECT_EQ(extract_session_instance(md, "missing").error(),
            Status::invalid_argument("missing \"missing\" metadata"));
}

TEST(Session, InfoOfAnEmptySession) {
  Session s("abcd", Config{});
  auto info = s.info();
  EXPECT_EQ(info.session_token().token(), "abcd");
  EXPECT_EQ(info.viewers_size(), 0);
  EXPECT_EQ(info.controllers_size(), 0);
  EXPECT_GT(info.started().seconds(), 1700000000);
}

}  // namespace
}  // namespace zarbo::session
