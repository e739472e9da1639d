#include "net/static_files/content_coding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarbo::net::static_files {
namespace {

TEST(AcceptsGzip, ReadsCodingsAndQualities) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"GZip", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"gzip;q=0.001", true},
      {" gzip ; q=1 ", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;Q=0", false},
      // A named coding outranks "*" either way.
      {"gzip;q=0, *", false},
      {"*;q=0, gzip", true},
      {"*;q=0", false},
      // Malformed qualities never switch a coding on.
      {"gzip;q=2", false},
      {"gzip;q=0.5x", false},
      {"gzip;q=", false},
      // Names that merely contain "gzip" are other codings.
      {"gzipx, xgzip", false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(accepts_gzip(value), expected);
  }
}

}  // namespace
}  // namespace zarbo::net::static_files
