// The client manifest is taken only when it is fresh for the install folder:
// through the real job against real HTTPS servers, an older, an expired, a
// sequence-less or a different manifest of the same sequence after a
// sequenced one is refused and changes nothing on disk, also after a restart;
// a newer one installs; a stale origin is passed over for a current one; and
// an expiry tells a wrong clock from a stale server by the server's clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "served_release.hpp"
#include "updater/release_fetch.hpp"
#include "updater/release_freshness.hpp"
#include "updater/update_job.hpp"
#include "updater/updater_state.hpp"

namespace {

using namespace updater_test;
using ::testing::HasSubstr;
using Freshness = ServedRelease::Freshness;

const std::string kFuture = "2999-01-01T00:00:00Z";

std::vector<ReleaseFile> files_of(const std::string& content) {
  return {{"System/L2.exe", "game " + content}, {"Maps/a.unr", "map " + content}};
}

// Every file below `dir` with its bytes: what "nothing changed on disk" compares.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).generic_string()] = read_text(entry.path());
  }
  return files;
}

class ManifestFreshnessJob : public ::testing::Test {
 protected:
  core::Config config() const {
    core::Config config = release_.config();
    config.release_state_dir = tmp_ / "state";
    return config;
  }
  // A run of a launcher that starts afresh: its own updater state.
  core::Result<updater::UpdateProgress> update(const core::Config& config) {
    updater::Updater state;
    return updater::run_update(state, config, updater::UpdateRequest{install(), 2, 0, false});
  }
  fs::path install() const { return tmp_ / "install"; }

  TempFolder tmp_;
  ServedRelease release_;
};

TEST_F(ManifestFreshnessJob, WhatIsNotFresherIsRefusedAndChangesNothing) {
  release_.publish(files_of("5"), "v5", {.sequence = 5, .expires = kFuture});
  fs::create_directories(install());
  auto first = update(config());
  ASSERT_TRUE(first) << first.error();

  struct Case {
    const char* what;
    Freshness freshness;
    const char* refusal;
  };
  const Case cases[] = {
      {"an older sequence", {.sequence = 4, .expires = kFuture}, "sorszáma 4, a már elfogadotté 5."},
      {"another manifest of the same sequence", {.sequence = 5, .expires = kFuture},
       "más manifest ugyanazzal a sorszámmal (5)."},
      {"no sequence after one", {}, "nincs sorszáma, pedig a már elfogadotté 5."},
      {"an expired one", {.sequence = 6, .expires = "2020-01-01T00:00:00Z"}, "lejárt 2020-01-01T00:00:00Z-kor"},
  };
  const auto installed = snapshot(install());
  const auto state = snapshot(tmp_ / "state");
  ASSERT_EQ(state.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_.publish(files_of(c.what), c.what, c.freshness);
    // Twice: the refusal holds after a restart, too.
    for (int run = 0; run < 2; ++run) {
      auto refused = update(config());
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error(), ::testing::StartsWith(std::string(updater::kStaleManifestPrefix) + ": "));
      EXPECT_THAT(refused.error(), HasSubstr(c.refusal));
    }
    EXPECT_EQ(snapshot(install()), installed);
    EXPECT_EQ(snapshot(tmp_ / "state"), state);
  }

  release_.publish(files_of("6"), "v6", {.sequence = 6, .expires = kFuture});
  auto newer = update(config());
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(read_text(install() / "Maps/a.unr"), "map 6");
  auto kept = updater::AcceptedManifests(tmp_ / "state").load(install());
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->sequence, 6u);
}

// Every Play press checks the release: taking the manifest taken last time
// again writes no record (a new record would be a new file).
TEST_F(ManifestFreshnessJob, TakingTheSameManifestAgainWritesNothing) {
  release_.publish(files_of("5"), "v5", {.sequence = 5, .expires = kFuture});
  fs::create_directories(install());
  ASSERT_TRUE(update(config()));
  std::vector<fs::path> records;
  for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "state")) {
    if (entry.is_regular_file()) records.push_back(entry.path());
  }
  ASSERT_EQ(records.size(), 1u);
  const auto long_ago = fs::last_write_time(records[0]) - std::chrono::hours(24 * 365);
  fs::last_write_time(records[0], long_ago);
  ASSERT_TRUE(update(config()));
  EXPECT_EQ(fs::last_write_time(records[0]), long_ago);
}

// Releases of older tools carry no sequence: taken as before while none
// with a sequence was seen for the folder, and nothing is kept for them.
TEST_F(ManifestFreshnessJob, ManifestsWithoutFreshnessAreTakenUntilOneHasIt) {
  fs::create_directories(install());
  for (const char* version : {"old-1", "old-2"}) {
    SCOPED_TRACE(version);
    release_.publish(files_of(version), version);
    auto done = update(config());
    ASSERT_TRUE(done) << done.error();
  }
  EXPECT_TRUE(snapshot(tmp_ / "state").empty());
}

TEST_F(ManifestFreshnessJob, AStaleOriginIsPassedOverForACurrentOne) {
  ServedRelease mirror;
  // The mirror serves the same releases, signed by the same key, and lags one behind.
  release_.publish(files_of("7"), "v7", {.sequence = 7, .expires = kFuture});
  mirror.publish_signed_by(release_.key(), files_of("7"), "v7", {.sequence = 7, .expires = kFuture});
  core::Config config = this->config();
  config.release_mirrors = {mirror.server().origin()};
  fs::create_directories(install());
  ASSERT_TRUE(update(config));

  release_.publish(files_of("8"), "v8", {.sequence = 8, .expires = kFuture});
  ASSERT_TRUE(update(config));
  // Now the first origin falls behind (a cache in front of it serves the old
  // manifest) while the mirror has the current one.
  mirror.publish_signed_by(release_.key(), files_of("8"), "v8", {.sequence = 8, .expires = kFuture});
  release_.publish(files_of("7"), "v7", {.sequence = 7, .expires = kFuture});
  auto done = update(config);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->version, "v8");
  EXPECT_EQ(read_text(install() / "Maps/a.unr"), "map 8");

  // With every origin behind, the refusal is the first origin's.
  mirror.publish_signed_by(release_.key(), files_of("7"), "v7", {.sequence = 7, .expires = kFuture});
  auto refused = update(config);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("sorszáma 7, a már elfogadotté 8."));
}

TEST_F(ManifestFreshnessJob, AnExpiryTellsAWrongClockFromAStaleServer) {
  release_.publish(files_of("1"), "v1", {.sequence = 1, .expires = "2027-01-10T00:00:00Z"});
  // This computer's clock says March; the server's Date header says January.
  const auto march = core::parse_utc("2027-03-01T00:00:00Z").value();
  auto stale = updater::fetch_client_manifest(config(), install(), march);
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error(), HasSubstr("A kiadási szerver régi kiadást szolgál ki."));

  kestrova_test::Reply dated = kestrova_test::Reply::text(read_text(release_.root() / "updater/h5/manifest.json"));
  dated.headers.emplace_back("Date", "Sun, 03 Jan 2027 04:23:39 GMT");
  release_.server().set_reply(std::string(kManifestPath), dated);
  auto wrong_clock = updater::fetch_client_manifest(config(), install(), march);
  ASSERT_FALSE(wrong_clock);
  EXPECT_THAT(wrong_clock.error(), HasSubstr("A szerver órája szerint 2027-01-03T04:23:39Z: a számítógép órája rosszul jár."));
  EXPECT_TRUE(snapshot(tmp_ / "state").empty());
}

}  // namespace
