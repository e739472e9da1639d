#include "runtime/outbox.hpp"

#include <gtest/gtest.h>

namespace zarbo::runtime {
namespace {

using Push = Outbox::Push;

// The producer is asked to wake the transport once per batch: again only
// after the transport found the outbox empty.
TEST(Outbox, AsksForOneWakeUntilTheTransportFindsItEmpty) {
  Outbox box;
  int woken = 0;
  box.set_wake([&] { ++woken; });
  EXPECT_EQ(box.push("a"), Push::TAKEN_WAKE);
  EXPECT_EQ(box.push("b"), Push::TAKEN);
  box.wake();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(box.take(), "a");
  EXPECT_EQ(box.push("c"), Push::TAKEN);  // the transport is still taking
  EXPECT_EQ(box.take(), "b");
  EXPECT_EQ(box.take(), "c");
  EXPECT_EQ(box.take(), std::nullopt);
  EXPECT_EQ(box.push("d"), Push::TAKEN_WAKE);
}

TEST(Outbox, RefusesWhenFullAndAfterClose) {
  Outbox box;
  for (std::size_t i = 0; i < Outbox::capacity; ++i)
    EXPECT_NE(box.push(std::to_string(i)), Push::FULL);
  EXPECT_EQ(box.push("over"), Push::FULL);
  EXPECT_EQ(box.take(), "0");  // the oldest first; the refused one is not kept
  EXPECT_NE(box.push("room"), Push::FULL);
  box.close();
  EXPECT_EQ(box.push("late"), Push::CLOSED);
  EXPECT_EQ(box.take(), std::nullopt);
}

}  // namespace
}  // namespace zarbo::runtime
