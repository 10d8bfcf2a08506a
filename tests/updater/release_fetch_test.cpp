// Fetching the client manifest from a real HTTPS server: the size limit at
// the exact byte, HTTP failures, the redirect rule and the request headers.

#include <string>

#include <gtest/gtest.h>

#include "served_release.hpp"
#include "updater/release_fetch.hpp"

namespace {

using namespace updater_test;
using kestrova_test::Reply;

// The path is the same one payload_for names as gameExecutable, so the manifest lists the game
// file it refers to.
const std::vector<ReleaseFile> kFiles = {{"System/L2.exe", "game executable"}};

// A fetch for an install folder whose accepted manifests are not kept.
core::Result<updater::Manifest> fetch(const core::Config& config) {
  return updater::fetch_client_manifest(config, fs::path("install"));
}

class ManifestFetch : public ::testing::Test {
 protected:
  // The version "v-fetch" differs from the "v-big" of the padded envelope, so the version alone
  // tells which manifest was read.
  void SetUp() override { release_.publish(kFiles, "v-fetch"); }

  // The manifest response padded with an ignored member to exactly `size` bytes.
  std::string envelope_of_size(std::size_t size) {
    const std::string payload = ServedRelease::payload_for(kFiles, "v-big");
    // A pad of 0 would leave the member out, so the size is measured with one pad byte, which is
    // then taken off. If that envelope had 400 bytes, bare would be 399 and a size of 1000 would
    // need a pad of 601.
    const std::size_t bare = release_.key().envelope(payload, 1).size() - 1;
    // An equal size would give a pad of 0 and drop the member, and a smaller one would wrap around
    // in the unsigned subtraction below.
    EXPECT_LT(bare, size);
    std::string body = release_.key().envelope(payload, size - bare);
    EXPECT_EQ(body.size(), size);
    return body;
  }

  ServedRelease release_;
};

TEST_F(ManifestFetch, EightMebibytesIsTheLargestAcceptedBody) {
  release_.publish_body(envelope_of_size(8388608));
  auto at_limit = fetch(release_.config());
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->version, "v-big");

  // One byte above 8 * 1024 * 1024, with the same payload and a valid signature, so only the
  // length can cause the refusal.
  release_.publish_body(envelope_of_size(8388609));
  auto over = fetch(release_.config());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Túl nagy manifest.");
}

TEST_F(ManifestFetch, HttpFailureGivesTheClientText) {
  fs::remove(release_.root() / "updater" / "h5" / "manifest.json");
  auto missing = fetch(release_.config());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "HTTP status client error (404 Not Found) for url (" + release_.server().url(kManifestPath) + ")");
}

TEST_F(ManifestFetch, RedirectsOnlyToHttpsOnTheReleaseHost) {
  const std::string port = std::to_string(release_.server().port());
  // The copy carries the same signature, so a followed redirect ends in a manifest that verifies,
  // while the original path answers with the redirect.
  fs::copy_file(release_.root() / "updater" / "h5" / "manifest.json", release_.root() / "moved.json");
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  } cases[] = {
      {"relative, same host", "/moved.json", true},
      {"absolute, same host", "https://127.0.0.1:" + port + "/moved.json", true},
      {"another host name for the same server", "https://localhost:" + port + "/moved.json", false},
      {"plain http", "http://127.0.0.1:" + port + "/moved.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_.server().set_reply(kManifestPath, Reply::redirect(302, c.location));
    auto fetched = fetch(release_.config());
    if (c.followed) {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched->version, "v-fetch");
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), "Unexpected update redirect");
    }
  }
  // Only the two followed redirects reached the new location.
  EXPECT_EQ(release_.server().request_count("/moved.json"), 2);
}

TEST_F(ManifestFetch, AsksWithTheLauncherAgentAndWithoutCaching) {
  ASSERT_TRUE(fetch(release_.config()));
  auto seen = release_.server().last_request(kManifestPath);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("User-Agent"), "Kestrova-Launcher/0.2");
  EXPECT_EQ(seen->header("Cache-Control"), "no-cache");
}

TEST_F(ManifestFetch, WrongPublisherKeyIsRefusedAfterTheDownload) {
  core::Config config = release_.config();
  // A freshly generated key is well formed but did not sign this manifest, so the signature check
  // is what fails.
  config.release_public_key = PublisherKey().public_hex();
  auto fetched = fetch(config);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "A kiadási manifest aláírása érvénytelen.");
}

}  // namespace
