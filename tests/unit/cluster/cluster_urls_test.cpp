#include "cluster/cluster_urls.hpp"

#include <gtest/gtest.h>

namespace zarbo::cluster {
namespace {

TEST(ClusterUrls, RedactsCredentialsOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://zed:s3cret@10.0.0.2:4222", "nats://***@10.0.0.2:4222"},
      {"tls://token@nats.example:4443", "tls://***@nats.example:4443"},
      // An @ in the password: everything before the last one goes.
      {"nats://u:p@ss@h:1", "nats://***@h:1"},
      // An @ after the authority is not a credential.
      {"nats://h:1/x@y", "nats://h:1/x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted(c.url), c.shown) << c.url;
  EXPECT_EQ(redacted(std::vector<std::string>{"nats://a:b@h:1", "nats://g:2"}),
            "nats://***@h:1,nats://g:2");
}

TEST(ClusterUrls, SplitsAndChecks) {
  auto urls = split_urls(" nats://a:1 ,tls://u:p@b:2");
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"nats://a:1", "tls://u:p@b:2"}));
  EXPECT_TRUE(wants_tls(*urls));
  EXPECT_FALSE(wants_tls({"nats://a:1"}));

  struct Bad {
    const char* setting;
    const char* error;
  } bad[] = {
      {"", "cluster URL 1 is empty"},
      {"nats://a:1,", "cluster URL 2 is empty"},
      {"http://u:secret@a:1", "cluster URL 1 must start with nats:// or tls://"},
      {"u:secret@a:1", "cluster URL 1 must start with nats:// or tls://"},
      {"nats://u:secret@:1", "cluster URL 1 names no host"},
  };
  for (const auto& b : bad) {
    auto r = split_urls(b.setting);
    ASSERT_FALSE(r) << b.setting;
    EXPECT_EQ(r.error(), b.error);
  }
}

}  // namespace
}  // namespace zarbo::cluster
