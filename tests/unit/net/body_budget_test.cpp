#include "net/http2/body_budget.hpp"

#include <gtest/gtest.h>

namespace zarbo::net::http2 {
namespace {

TEST(BodyBudget, BoundedByTheConnectionAndByThePool) {
  BodyPool pool(10);
  {
    BodyBudget a(pool, 8);
    BodyBudget b(pool, 8);
    EXPECT_TRUE(a.take(6));
    EXPECT_FALSE(a.take(3));  // over a's own limit
    EXPECT_FALSE(b.take(5));  // within b's limit, over the pool's
    EXPECT_EQ(b.held(), 0u);
    EXPECT_TRUE(b.take(4));
    a.give_back(6);
    EXPECT_TRUE(b.take(4));
    EXPECT_EQ(pool.held.load(), 8u);
  }
  // A connection that ends gives back whatever it still held.
  EXPECT_EQ(pool.held.load(), 0u);
}

}  // namespace
}  // namespace zarbo::net::http2
