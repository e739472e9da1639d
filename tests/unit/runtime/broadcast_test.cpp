#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

TEST(Broadcast, Placeholder) {
  zarbo::runtime::BroadcastSender<int> tx(2);
  EXPECT_FALSE(tx.send(1).has_value());
}
