#include <gtest/gtest.h>

#include <random>
#include <string>

#include "session/session.hpp"

namespace zarbo::session {
namespace {

std::size_t smallest_free_by_probing(const ViewerMap& v) {
  std::size_t n = 1;
  while (v.map.contains(std::to_string(n))) ++n;
  return n;
}

// Connects take the smallest free number, clients name themselves with
// numbers and other texts, and viewers leave: after every step the kept
// answer equals probing 1, 2, 3, ...
TEST(ViewerMap, SmallestFreeNumberFollowsInsertsAndErasures) {
  const std::vector<std::string> named = {"3", "07", "0", "x", "12", "1", "",
                                          "99999999999999999999", "5"};
  std::mt19937 rng(7);
  ViewerMap v;
  for (int step = 0; step < 20000; ++step) {
    const auto roll = rng() % 10;
    if (roll < 5) {
      v.map[std::to_string(v.smallest_free_number_locked())] = nullptr;
    } else if (roll < 6) {
      v.map[named[rng() % named.size()]] = nullptr;
    } else if (!v.map.empty()) {
      auto it = v.map.begin();
      std::advance(it, rng() % v.map.size());
      const std::string id = it->first;
      EXPECT_TRUE(v.erase_locked(id));
      EXPECT_FALSE(v.erase_locked(id));
    }
    ASSERT_EQ(v.smallest_free_number_locked(), smallest_free_by_probing(v))
        << "after step " << step;
  }
}

}  // namespace
}  // namespace zarbo::session
