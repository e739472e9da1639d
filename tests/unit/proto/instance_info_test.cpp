/*
 * Checks that make_instance_info starts an instance as DISCONNECTED with no connected_since, and
 * copies the token. set_status stamps connected_since with the current time only when the state
 * becomes CONNECTED. It keeps the first stamp when CONNECTED is set again and clears it for any
 * other state, including unnamed values. to_timestamp must keep nanos non-negative for times
 * before the epoch.
 */
#include "proto/instance_info.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zarbo::proto {
namespace {

namespace pg = ::proto::grpc;
using namespace std::chrono;

// Adds the seconds and nanos and truncates the sum to the clock's resolution, so the result can be
// compared with readings from system_clock::now().
auto as_time(const ::google::protobuf::Timestamp& ts) {
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(ts.seconds()) + nanoseconds(ts.nanos())));
}

TEST(InstanceInfo, ConnectedSinceFollowsTheLastChangeToConnected) {
  pg::SessionToken token;
  token.set_token("t");
  pg::InstanceId id;
  id.set_id("i");
  auto info = make_instance_info(token, id);
  EXPECT_EQ(info.state(), pg::DISCONNECTED);
  EXPECT_FALSE(info.has_connected_since());
  EXPECT_EQ(info.session_token().token(), "t");

  // Clock readings taken around the call bound the stamp from both sides.
  const auto before = system_clock::now();
  set_status(info, pg::CONNECTED);
  const auto after = system_clock::now();
  ASSERT_TRUE(info.has_connected_since());
  const auto since = as_time(info.connected_since());
  EXPECT_LE(before, since);
  EXPECT_LE(since, after);

  // The same state again keeps the first moment.
  const auto first = info.connected_since().SerializeAsString();
  // The 2 ms pause means a new stamp would differ from the first one, so an unchanged stamp shows
  // that nothing was rewritten.
  std::this_thread::sleep_for(2ms);
  set_status(info, pg::CONNECTED);
  EXPECT_EQ(info.connected_since().SerializeAsString(), first);

  set_status(info, pg::DISCONNECTED);
  EXPECT_EQ(info.state(), pg::DISCONNECTED);
  EXPECT_FALSE(info.has_connected_since());

  set_status(info, pg::CONNECTED);
  // A new connection after a disconnect gets a fresh stamp, later than the first by at least the
  // pause above.
  EXPECT_NE(info.connected_since().SerializeAsString(), first);

  // Any other value is stored as is and counts as not connected.
  set_status(info, 7);
  EXPECT_EQ(static_cast<int>(info.state()), 7);
  EXPECT_FALSE(info.has_connected_since());
}

TEST(InstanceInfo, TimestampsBeforeTheEpochKeepNanosPositive) {
  // -1500 ms is -2 s plus 500,000,000 ns: seconds round down so that nanos stays within 0 to
  // 999,999,999.
  const auto ts = to_timestamp(system_clock::time_point(-1500ms));
  EXPECT_EQ(ts.seconds(), -2);
  EXPECT_EQ(ts.nanos(), 500'000'000);
}

}  // namespace
}  // namespace zarbo::proto
