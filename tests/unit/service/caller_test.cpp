/*
 * Checks that extract_session_instance returns the first value for a key exactly as sent, keeping
 * a trailing space and a tab and allowing an empty value. A non-ASCII value gives an
 * invalid_argument status, and an absent key gives its own invalid_argument message naming the
 * key.
 */
#include "service/caller.hpp"

#include <gtest/gtest.h>

namespace zarbo::service {
namespace {

TEST(Metadata, ExtractionTakesTheFirstValueAsSentAndChecksIt) {
  net::grpc::Metadata md;
  md.add("session-token", "abc ");
  md.add("session-token", "second");
  md.add("instance-id", "caf\xc3\xa9");
  md.add("empty", "");
  md.add("tab", "a\tb");
  // Of the two values for session-token, the first is returned, with its trailing space kept.
  EXPECT_EQ(extract_session_instance(md, "session-token").value(), "abc ");
  EXPECT_EQ(extract_session_instance(md, "empty").value(), "");
  EXPECT_EQ(extract_session_instance(md, "tab").value(), "a\tb");
  EXPECT_EQ(
      extract_session_instance(md, "instance-id").error(),
      Status::invalid_argument("failed to decode \"instance-id\" metadata"));
  EXPECT_EQ(extract_session_instance(md, "missing").error(),
            Status::invalid_argument("missing \"missing\" metadata"));
}

}  // namespace
}  // namespace zarbo::service
