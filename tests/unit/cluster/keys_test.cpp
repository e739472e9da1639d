#include "cluster/keys.hpp"

#include <gtest/gtest.h>

#include "cluster/cluster_store.hpp"

namespace zarbo::cluster {
namespace {

::proto::grpc::AudioAnalyzerDescriptor analyzer(std::string name,
                                                std::string device) {
  ::proto::grpc::AudioAnalyzerDescriptor d;
  d.set_name(std::move(name));
  d.mutable_input()->set_backend("alsa");
  d.mutable_input()->set_host("ALSA");
  d.mutable_input()->set_device(std::move(device));
  return d;
}

// Names must stay within what NATS allows in subjects and keys, and give
// back any token a client may choose.
TEST(ClusterKeys, AnyTokenMakesAValidNameAndComesBack) {
  for (std::string token : {"", "abcd", "a b.c*d>e\t~", "\x7f\x01"}) {
    const auto key = viewer_key(token, "7");
    for (char c : key)
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '.') << key;
    EXPECT_EQ(token_of_key(key), token);
    EXPECT_EQ(from_part(id_part(token)), token);
  }
  EXPECT_EQ(from_part("t6"), std::nullopt);
  EXPECT_EQ(from_part("tzz"), std::nullopt);
  EXPECT_EQ(from_part("x61"), std::nullopt);
}

TEST(ClusterKeys, AnalyzersAreToldApartByEveryField) {
  const auto a = analyzer("spectral", "default");
  EXPECT_EQ(analyzer_part(a), analyzer_part(analyzer("spectral", "default")));
  EXPECT_NE(analyzer_part(a), analyzer_part(analyzer("bpm", "default")));
  EXPECT_NE(analyzer_part(a), analyzer_part(analyzer("spectral", "hw:1")));
  // Field boundaries count: "ab"+"c" is not "a"+"bc".
  EXPECT_NE(analyzer_part(analyzer("ab", "c")), analyzer_part(analyzer("a", "bc")));
  EXPECT_EQ(results_subject("fest", a),
            "zarbo.results.t66657374." + analyzer_part(a));
  EXPECT_TRUE(subscription_key("fest", "2", a)
                  .starts_with(viewer_subscriptions_prefix("fest", "2")));
}

TEST(ClusterKeys, RecordsKeepTheirBytes) {
  const Record r{"edge-1", std::string("a\nb\0c", 5)};
  EXPECT_EQ(decode_record(encode_record(r)), r);
  EXPECT_EQ(decode_record("no line"), std::nullopt);
}

}  // namespace
}  // namespace zarbo::cluster
