// The origins of the release folder: the release origin, then the mirrors,
// each https, each once.

#include "core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(ReleaseOrigins, AreTheOriginThenTheMirrors) {
  core::Config config;
  config.release_origin = "https://main.example/";
  // The last mirror equals the origin once the origin's trailing slash is gone, so duplicates are
  // found after that trimming. A port stays part of the origin.
  config.release_mirrors = {"https://m1.example", "https://m2.example:8443/", "https://main.example"};
  auto origins = core::release_origins(config);
  ASSERT_TRUE(origins) << origins.error();
  EXPECT_EQ(*origins, (std::vector<std::string>{"https://main.example", "https://m1.example", "https://m2.example:8443"}));
  for (const char* mirror : {"http://m1.example", "m1.example", "https://", ""}) {
    SCOPED_TRACE(mirror);
    // The release origin is still valid here: one bad mirror refuses the whole list instead of
    // being skipped.
    config.release_mirrors = {mirror};
    auto refused = core::release_origins(config);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("Nem https kiadási forrás: "));
  }
}

}  // namespace
