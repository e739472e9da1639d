/*
 * Checks the bounded channel from make_channel. try_send fails when the channel is full, while
 * send waits for room. The receiver gets items in order and sees the end once the last sender is
 * gone. Closing the receiver fails a pending send and every later send. A recv that loses a race
 * against a timer must not consume an item.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_coro.hpp"

namespace zarbo::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, SendWaitsWhileFullAndEndsWhenTheLastSenderGoes) {
  auto got = test::run_coro([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 1, so a single unread item fills the channel.
    auto [tx, rx] = make_channel<int>(ex, 1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));  // full
    // A second producer waits for room, then the senders are dropped.
    asio::co_spawn(
        ex,
        [](ChannelSender<int> t) -> asio::awaitable<void> {
          // Waits until the receiver has taken 1, since the channel is full at this point.
          EXPECT_TRUE(co_await t.send(2));
          EXPECT_TRUE(co_await t.send(3));
        }(std::move(tx)),
        asio::detached);
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    EXPECT_TRUE(rx.ended());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, DroppedReceiverFailsPendingAndLaterSendsAtOnce) {
  auto results = test::run_coro([]() -> asio::awaitable<std::vector<bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 1);
    // The receiver is shared so that the spawned coroutine can close it while this one is
    // suspended in send.
    auto rxp = std::make_shared<ChannelReceiver<int>>(std::move(rx));
    EXPECT_TRUE(tx.try_send(1));
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    asio::co_spawn(
        ex,
        [rxp]() -> asio::awaitable<void> {
          // The close comes 10 ms in, while send(2) below is still waiting for room, so it tests
          // failing a pending send.
          asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
          co_await t.async_wait(asio::use_awaitable);
          rxp->close();
          co_return;
        },
        asio::detached);
    std::vector<bool> r;
    r.push_back((co_await tx.send(2)).has_value());  // pending, then refused
    r.push_back((co_await tx.send(3)).has_value());  // refused at once
    co_return r;
  });
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
}

TEST(Channel, ReceiveRacedAgainstATimerLosesNoItem) {
  auto got = test::run_coro([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 1);
    asio::co_spawn(
        ex,
        [](ChannelSender<int> t) -> asio::awaitable<void> {
          // The producer pauses 1 ms after items 0, 7, 14 and so on, so the 500 µs timer wins some
          // rounds and cancels a waiting recv.
          for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(co_await t.send(i));
            if (i % 7 == 0) {
              asio::steady_timer w(co_await asio::this_coro::executor, 1ms);
              co_await w.async_wait(asio::use_awaitable);
            }
          }
        }(std::move(tx)),
        asio::detached);
    std::vector<int> out;
    for (;;) {
      asio::steady_timer timer(ex, 500us);
      // The || operator returns a variant; index 0 means recv finished first, and index 1 means
      // the timer won and recv was cancelled.
      auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        // An empty value means the producer finished and dropped its sender.
        if (!v) break;
        out.push_back(*v);
      }
    }
    co_return out;
  });
  // All 200 items in order proves that no cancelled recv swallowed an item.
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace zarbo::runtime
