/*
 * Checks the watch from make_watch. A send marks a change for every receiver, copies included, and
 * changed() waits for one and marks it as seen. A copy made later starts from the version its
 * source has already seen. A send from another thread wakes a waiting coroutine. Dropping the
 * sender fails the wait, and a send with no receivers left fails.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <thread>

#include "support/run_coro.hpp"

namespace zarbo::runtime {
namespace {

TEST(Watch, ChangeWakesEveryReceiverAndCopiesStartFromTheSeenVersion) {
  auto [tx, rx] = make_watch(false);
  // The copy is made before the send, so it shares the unseen version and must report the change
  // too.
  WatchReceiver<bool> copy = rx;
  ASSERT_TRUE(tx.send(true));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_TRUE(rx.borrow());
  // A change is already pending, so changed() completes at once and marks rx as having seen it.
  auto r = test::run_coro([&rx = rx]() -> asio::awaitable<bool> {
    co_return (co_await rx.changed()).has_value();
  });
  EXPECT_TRUE(r);
  WatchReceiver<bool> late = rx;  // copied after rx saw the change
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, WaiterIsWokenByASendFromAnotherThread) {
  auto [tx, rx] = make_watch(0);
  auto ok = test::run_coro([&rx = rx, &tx = tx]() -> asio::awaitable<bool> {
    // The send comes from a thread that does not run the coroutine's executor, so the wake-up has
    // to cross threads.
    std::thread t([&tx] { (void)tx.send(5); });
    auto r = co_await rx.changed();
    t.join();
    co_return r.has_value() && rx.borrow() == 5;
  });
  EXPECT_TRUE(ok);
}

TEST(Watch, DroppedSenderFailsTheWaitAndSendWithoutReceiversFails) {
  auto [tx, rx] = make_watch(false);
  auto gone = test::run_coro(
      [&rx = rx, tx = std::move(tx)]() mutable -> asio::awaitable<bool> {
        // The sender is destroyed on another thread while the coroutine may be waiting, and the
        // wait must then end with an error.
        std::thread t(
            [s = std::move(tx)]() mutable { auto dropped = std::move(s); });
        auto r = co_await rx.changed();
        t.join();
        co_return !r.has_value();
      });
  EXPECT_TRUE(gone);

  auto [tx2, rx2] = make_watch(false);
  { auto dropped = std::move(rx2); }
  // Send fails once every receiver has been destroyed.
  EXPECT_FALSE(tx2.send(true).has_value());
}

}  // namespace
}  // namespace zarbo::runtime
