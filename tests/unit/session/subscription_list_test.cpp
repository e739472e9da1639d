#include <gtest/gtest.h>

#include "session/session.hpp"

namespace zarbo::session {
namespace {

Subscription made_for(std::string viewer) {
  return {std::move(viewer), {}, std::make_shared<std::atomic<bool>>(false)};
}

// Viewers that subscribe and vanish end their subscriptions through the
// forwarder's stop flag; the list must not keep one entry per vanished
// viewer for the life of the session, nor list or count them.
TEST(SubscriptionList, EndedSubscriptionsAreNeitherKeptNorListedNorEndedAgain) {
  SubscriptionList list;
  for (int i = 0; i < 1000; ++i) {
    auto sub = made_for("1");  // ids are reused as viewers come and go
    auto stop = sub.stop;
    list.add(std::move(sub));
    stop->store(true);  // the viewer vanished
  }
  EXPECT_LE(list.held(), 1u);
  EXPECT_TRUE(list.entries().empty());
  // A controller ending viewer 1's subscription finds none.
  EXPECT_EQ(
      list.end_if([](const Subscription& s) { return s.viewer_id == "1"; }),
      0u);

  list.add(made_for("1"));
  list.add(made_for("2"));
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(
      list.end_if([](const Subscription& s) { return s.viewer_id == "1"; }),
      1u);
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].viewer_id, "2");
}

}  // namespace
}  // namespace zarbo::session
