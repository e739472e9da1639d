/*
 * Randomly mixes unnamed connects, connects with chosen ids and removals on one ViewerMap. Each
 * unnamed connect's id is compared with smallest_free_by_probing over the ids held.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <random>
#include <set>
#include <string>

#include "session/session.hpp"

namespace zarbo::session {
namespace {

// Counts up from 1 until a number's decimal text is not taken.
std::size_t smallest_free_by_probing(const std::set<std::string>& ids) {
  std::size_t n = 1;
  while (ids.contains(std::to_string(n))) ++n;
  return n;
}

// Connects take the smallest free number, clients name themselves with
// numbers and other texts, and viewers leave: after every step a connect
// gets what probing 1, 2, 3, ... finds.
TEST(ViewerMap, SmallestFreeNumberFollowsInsertsAndErasures) {
  // Besides plain numbers, chosen ids include "07", "0", the empty text and a number too large for
  // any integer; only the exact decimal text of n takes n.
  const std::vector<std::string> named = {
      "3", "07", "0", "x", "12", "1", "", "99999999999999999999", "5"};
  boost::asio::io_context io;
  auto connect = [&](ViewerMap& v, std::optional<std::string> chosen) {
    auto channel =
        std::make_shared<runtime::ResponseChannel>(io.get_executor(), 1);
    auto [tx, rx] = runtime::make_channel<UpdateItem>(io.get_executor(), 1);
    return v
        .connect({"abcd", std::move(chosen),
                  std::make_shared<ResponseSender>(channel), tx},
                 Config{})
        .value()
        .id;
  };
  std::mt19937 rng(7);
  testing::internal::CaptureStdout();  // a few lines per connect
  ViewerMap v;
  std::set<std::string> ids;
  for (int step = 0; step < 20000; ++step) {
    // Half the steps connect unnamed, one in ten connects with a chosen id, and the rest remove a
    // random held id.
    const auto roll = rng() % 10;
    if (roll < 5) {
      const auto expected = std::to_string(smallest_free_by_probing(ids));
      ASSERT_EQ(connect(v, std::nullopt), expected) << "at step " << step;
      ids.insert(expected);
    } else if (roll < 6) {
      ids.insert(connect(v, named[rng() % named.size()]));
    } else if (!ids.empty()) {
      auto it = ids.begin();
      std::advance(it, rng() % ids.size());
      const std::string id = *it;
      ids.erase(it);
      EXPECT_NE(v.remove(id), nullptr);
      EXPECT_EQ(v.remove(id), nullptr);
    }
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zarbo::session
