/*
 * Checks that KeyEq and KeyHash treat descriptors, session tokens and instance ids as keys by
 * their contents. Messages built apart with equal fields must compare equal and hash the same. Any
 * differing field must make a different key, and so must an absent input compared with a present
 * but empty one. Inputs that differ only in where one string ends and the next begins must also
 * differ. The same functors then serve as the hash and equality of unordered containers.
 */
#include "proto/keys.hpp"

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

namespace zarbo::proto {
namespace {

namespace pg = ::proto::grpc;

pg::AudioInputDescriptor input(std::string backend, std::string device,
                               std::string host) {
  pg::AudioInputDescriptor d;
  d.set_backend(std::move(backend));
  d.set_device(std::move(device));
  d.set_host(std::move(host));
  return d;
}

// A null in leaves the input unset, which the tests rely on being a different key from a set but
// empty input.
pg::AudioAnalyzerDescriptor analyzer(std::string name,
                                     const pg::AudioInputDescriptor* in) {
  pg::AudioAnalyzerDescriptor d;
  d.set_name(std::move(name));
  if (in != nullptr) *d.mutable_input() = *in;
  return d;
}

// Backend and device are always "b" and "d", so only the host and the input can tell two outputs
// apart.
pg::AudioOutputDescriptor output(std::string host,
                                 const pg::AudioInputDescriptor* in) {
  pg::AudioOutputDescriptor d;
  d.set_backend("b");
  d.set_device("d");
  d.set_host(std::move(host));
  if (in != nullptr) *d.mutable_input() = *in;
  return d;
}

// Checks hash and equality together: equal keys with different hashes would become separate
// entries in an unordered container.
template <class K>
void expect_same_key(const K& a, const K& b) {
  EXPECT_TRUE(KeyEq{}(a, b));
  EXPECT_EQ(KeyHash{}(a), KeyHash{}(b));
}

TEST(Keys, IndependentlyBuiltEqualValuesAreOneKey) {
  const auto in = input("b", "d", "h");
  const auto same_in = input("b", "d", "h");
  expect_same_key(in, same_in);
  expect_same_key(analyzer("Spectral", &in), analyzer("Spectral", &same_in));
  expect_same_key(output("h", &in), output("h", &same_in));
  expect_same_key(analyzer("Spectral", nullptr), analyzer("Spectral", nullptr));
  pg::SessionToken t1, t2;
  t1.set_token("abc");
  t2.set_token("abc");
  expect_same_key(t1, t2);
  pg::InstanceId i1, i2;
  i1.set_id("x");
  i2.set_id("x");
  expect_same_key(i1, i2);
}

TEST(Keys, AnyDifferenceMakesADifferentKey) {
  const auto in = input("b", "d", "h");
  const auto other_host = input("b", "d", "H");
  const pg::AudioInputDescriptor empty;
  // Strings that only differ in where one field ends and the next begins.
  EXPECT_FALSE(KeyEq{}(input("ab", "", "h"), input("a", "b", "h")));
  EXPECT_FALSE(KeyEq{}(in, other_host));
  EXPECT_FALSE(KeyEq{}(output("h", &in), output("H", &in)));
  EXPECT_FALSE(KeyEq{}(output("h", &in), output("h", &other_host)));
  // Null leaves input absent, while &empty sets it to a message with no fields; these must stay
  // two keys.
  EXPECT_FALSE(KeyEq{}(output("h", nullptr), output("h", &empty)));
  EXPECT_FALSE(KeyEq{}(analyzer("a", &in), analyzer("a", &other_host)));
  EXPECT_FALSE(KeyEq{}(analyzer("a", nullptr), analyzer("a", &empty)));
  EXPECT_FALSE(KeyEq{}(analyzer("a", &in), analyzer("b", &in)));

  // As map keys: every one of these stays its own entry.
  std::unordered_set<pg::AudioAnalyzerDescriptor, KeyHash, KeyEq> set;
  // Four inputs, one of them absent, times two names gives eight analyzers, and all eight must
  // stay distinct.
  for (const auto* i : {&in, &other_host, &empty,
                        static_cast<const pg::AudioInputDescriptor*>(nullptr)})
    for (const char* name : {"a", "b"}) set.insert(analyzer(name, i));
  EXPECT_EQ(set.size(), 8u);
  EXPECT_EQ(set.count(analyzer("a", &empty)), 1u);
  EXPECT_NE(KeyHash{}(analyzer("a", nullptr)),
            KeyHash{}(analyzer("a", &empty)));

  // The second lookup builds an equal input, so += 1 lands on the entry set to 1, giving 2;
  // other_host adds the only other entry.
  std::unordered_map<pg::AudioInputDescriptor, int, KeyHash, KeyEq> inputs;
  inputs[in] = 1;
  inputs[input("b", "d", "h")] += 1;
  inputs[other_host] = 5;
  EXPECT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs.at(in), 2);
}

}  // namespace
}  // namespace zarbo::proto
