#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

#include "support/run_coro.hpp"

namespace zarbo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, SendFailsWithoutReceiverAndReturnsTheValue) {
  BroadcastSender<int> tx(2);
  auto r = tx.send(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 7);
  {
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.send(8).value(), 1u);
  }
  EXPECT_FALSE(tx.send(9));  // the receiver is gone again
}

TEST(Broadcast, ReceiverSeesOnlyLaterItemsAndEachReceiverIsIndependent) {
  auto [tx, a] = make_broadcast<int>(4);
  ASSERT_TRUE(tx.send(1));
  auto b = tx.subscribe();
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(a.try_recv()->value(), 1);
  EXPECT_EQ(a.try_recv()->value(), 2);
  EXPECT_EQ(b.try_recv()->value(), 2);
  EXPECT_FALSE(b.try_recv().has_value());
}

TEST(Broadcast, LagReportsTheMissedCountThenResumesAtTheOldestHeld) {
  auto [tx, rx] = make_broadcast<int>(3);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.send(i));
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag && !*lag);
  EXPECT_TRUE(lag->error().lagged());
  EXPECT_EQ(lag->error().missed, 5u);
  for (int want : {5, 6, 7}) EXPECT_EQ(rx.try_recv()->value(), want);
}

TEST(Broadcast, AnItemIsReleasedOnceEveryReceiverHasTakenIt) {
  // A large capacity must not mean large memory while receivers keep up.
  auto [tx, a] = make_broadcast<std::shared_ptr<int>>(1000);
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> held = item;
  ASSERT_TRUE(tx.send(std::move(item)));
  auto late = tx.subscribe();  // not counted: it never sees the item
  EXPECT_EQ(*a.try_recv()->value(), 1);
  EXPECT_FALSE(held.expired());  // b has yet to take it
  { auto gone = std::move(b); }  // leaving counts as having taken it
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST(Broadcast, ClosedOnlyAfterBufferedItemsAreTaken) {
  auto [tx, rx] = make_broadcast<int>(3);
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv()->value(), 1);
  auto end = rx.try_recv();
  ASSERT_TRUE(end && !*end);
  EXPECT_TRUE(end->error().closed());
}

TEST(Broadcast, AwaitingReceiverWakesForItemsFromAnotherThreadInOrder) {
  constexpr int n = 20000;
  auto [tx, rx] = make_broadcast<int>(n);  // large enough: nothing lags
  auto received =
      test::run_coro([&rx = rx, &tx = tx]() -> asio::awaitable<int> {
        std::thread producer([tx = std::move(tx)]() mutable {
          for (int i = 0; i < n; ++i) (void)tx.send(i);
        });
        int expect = 0;
        for (;;) {
          auto r = co_await rx.recv();
          if (!r) {
            EXPECT_TRUE(r.error().closed());
            break;
          }
          EXPECT_EQ(*r, expect);
          ++expect;
        }
        producer.join();
        co_return expect;
      });
  EXPECT_EQ(received, n);
}

// Many waiters woken from a thread that does not run their io_context are
// rung from inside it, with one post: every one must still get every item.
TEST(Broadcast, ManyAwaitingReceiversWakeForItemsFromAnOutsideThread) {
  constexpr int receivers = 32, items = 5;
  auto [tx, first] = make_broadcast<int>(items);
  asio::io_context io;
  std::vector<int> got(receivers, 0);
  for (int i = 0; i < receivers; ++i) {
    auto rx = i == 0 ? std::move(first) : tx.subscribe();
    asio::co_spawn(
        io,
        [rx = std::move(rx),
         &count = got[i]]() mutable -> asio::awaitable<void> {
          for (int expect = 0;; ++expect) {
            auto r = co_await rx.recv();
            if (!r) co_return;
            EXPECT_EQ(*r, expect);
            ++count;
          }
        },
        asio::detached);
  }
  std::thread runner([&io] { io.run(); });
  for (int i = 0; i < items; ++i) {
    std::this_thread::sleep_for(20ms);  // every receiver is waiting again
    ASSERT_TRUE(tx.send(i));
  }
  { auto done = std::move(tx); }  // closes the broadcast: receivers end
  runner.join();
  EXPECT_EQ(got, std::vector<int>(receivers, items));
}

TEST(Broadcast, SlowReceiverLagsWithoutBlockingTheSender) {
  auto [tx, rx] = make_broadcast<int>(3);
  std::uint64_t seen = 0, missed = 0;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10000; ++i) (void)tx.send(i);
  });
  producer.join();  // never blocked by the receiver that has not read yet
  while (auto r = rx.try_recv()) {
    if (*r)
      ++seen;
    else if (r->error().lagged())
      missed += r->error().missed;
    else
      break;
  }
  EXPECT_EQ(seen + missed, 10000u);
  EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace zarbo::runtime
