// The freshness rules of the client manifest, and the record of what was
// accepted per install folder: kept across restarts, never mixed between
// folders, and a damaged record does not lock a player out.

#include "updater/release_freshness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_folder.hpp"
#include "support/test_os.hpp"

namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using updater::AcceptedManifest;
using updater::ManifestFreshness;

// 2027-01-03T12:00:00Z, fixed so that the dates in the expected messages can be written out.
const core::UtcSeconds kNow = sys_days(2027y / January / 3) + 12h;
// 64 characters is the length of a SHA-256 digest in hex, and a letter is used so that an
// upper-case spelling of it exists.
const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

TEST(CheckFreshness, AcceptsWhatIsNewerAndRefusesWhatIsOlder) {
  struct Case {
    const char* what;
    // Empty stands for a folder that has accepted no manifest yet.
    std::optional<AcceptedManifest> kept;
    ManifestFreshness incoming;
    std::string digest;
    const char* refusal;  // nullptr: accepted
  };
  const AcceptedManifest kept7{7, kDigest};
  // With a record of sequence 7, 8 passes and 6 is refused, while 7 passes only if the digest is
  // the same, compared without regard to case. Expiry is checked even without a record, and its
  // limit is exclusive: kNow + 1s still passes, kNow itself does not.
  const Case cases[] = {
      {"no record, no sequence: as before", std::nullopt, {}, kDigest, nullptr},
      {"no record, a sequence", std::nullopt, {.sequence = 1}, kDigest, nullptr},
      {"a higher sequence", kept7, {.sequence = 8}, kOtherDigest, nullptr},
      {"the same manifest again", kept7, {.sequence = 7}, kDigest, nullptr},
      {"the same manifest, digest in upper case", kept7, {.sequence = 7}, std::string(64, 'A'), nullptr},
      {"a lower sequence", kept7, {.sequence = 6}, kOtherDigest, "sorszáma 6, a már elfogadotté 7."},
      {"another manifest with the same sequence", kept7, {.sequence = 7}, kOtherDigest,
       "más manifest ugyanazzal a sorszámmal (7)."},
      {"no sequence after one with a sequence", kept7, {}, kOtherDigest, "nincs sorszáma"},
      {"not expired", kept7, {.sequence = 8, .expires = kNow + 1s}, kOtherDigest, nullptr},
      {"expired at the job's start", kept7, {.sequence = 8, .expires = kNow}, kOtherDigest,
       "lejárt 2027-01-03T12:00:00Z-kor"},
      {"expired without any record", std::nullopt, {.sequence = 1, .expires = kNow - 24h}, kDigest, "lejárt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument pairs the job's start time with the server's time, which is unknown here.
    const auto status = updater::check_freshness(c.kept, c.incoming, c.digest, {kNow, std::nullopt});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error(), StartsWith(std::string(updater::kStaleManifestPrefix) + ": "));
      EXPECT_THAT(status.error(), HasSubstr(c.refusal));
    }
  }
}

// An expired manifest: the server's clock tells a wrong clock here from a
// server that serves an old release.
TEST(CheckFreshness, AnExpiryTellsAWrongClockFromAStaleServer) {
  // Expired at 11:00 by a local clock showing 12:00. A server clock of 10:00 lies before the
  // expiry, so the local clock gets the blame; a server clock of 12:00, or none at all, points to
  // an old release instead.
  const ManifestFreshness incoming{.sequence = 2, .expires = kNow - 1h};
  const auto wrong_clock = updater::check_freshness(std::nullopt, incoming, kDigest, {kNow, kNow - 2h});
  ASSERT_FALSE(wrong_clock);
  EXPECT_THAT(wrong_clock.error(), HasSubstr("A szerver órája szerint 2027-01-03T10:00:00Z: a számítógép órája rosszul jár."));
  for (const auto server : {std::optional<core::UtcSeconds>(kNow), std::optional<core::UtcSeconds>()}) {
    const auto stale = updater::check_freshness(std::nullopt, incoming, kDigest, {kNow, server});
    ASSERT_FALSE(stale);
    EXPECT_THAT(stale.error(), HasSubstr("A kiadási szerver régi kiadást szolgál ki."));
  }
}

TEST(AcceptedManifests, AreKeptPerFolderAcrossRestarts) {
  kestrova_test::TempFolder data;
  kestrova_test::TempFolder games;
  const auto first = games.path() / "first";
  const auto second = games.path() / "second";
  {
    updater::AcceptedManifests store(data.path() / "Releases");
    // The result has two layers: a missing record is a successful load holding an empty optional,
    // not an error.
    auto none = store.load(first);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(store.save(first, {7, kDigest}));
    ASSERT_TRUE(store.save(second, {3, kOtherDigest}));
    // The second save for this folder must replace sequence 7 and leave the other folder's record
    // alone.
    ASSERT_TRUE(store.save(first, {8, kOtherDigest}));
  }
  // A new store object reads what the last one wrote, as a restarted launcher would.
  updater::AcceptedManifests store(data.path() / "Releases");
  // The third path is another spelling of the first folder and must find the same record, or a
  // differently written path would lose what was accepted.
  for (const auto& [folder, expected] : {std::pair{first, AcceptedManifest{8, kOtherDigest}},
                                         std::pair{second, AcceptedManifest{3, kOtherDigest}},
                                         std::pair{first / "sub" / "..", AcceptedManifest{8, kOtherDigest}}}) {
    SCOPED_TRACE(folder.string());
    auto kept = store.load(folder);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ(**kept, expected);
  }
  // Nothing but the records is left in the folder: no temporary file.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data.path() / "Releases")) {
    EXPECT_EQ(entry.path().extension(), ".json");
    ++files;
  }
  // Three saves for two folders leave two files, since a later save reuses its folder's file.
  EXPECT_EQ(files, 2u);
}

TEST(AcceptedManifests, ADamagedRecordCountsAsNoneAndIsReplaced) {
  kestrova_test::TempFolder data;
  kestrova_test::TempFolder game;
  updater::AcceptedManifests store(data.path() / "Releases");
  // Asking the store for the path puts the damaged text exactly where load will look.
  auto file = store.file_of(game.path());
  ASSERT_TRUE(file) << file.error();
  // Nothing has been saved yet, so the record's folder may not exist when the text is written.
  std::filesystem::create_directories(file->parent_path());
  // In turn: an empty file, JSON that breaks off, a record naming another folder with a malformed
  // digest, and members of the wrong type or range.
  for (const char* damaged : {"", "{", "{\"installDir\": \"/elsewhere\", \"sequence\": 9, \"manifestSha256\": \"x\"}",
                              "{\"installDir\": 1, \"sequence\": -1}"}) {
    SCOPED_TRACE(damaged);
    kestrova_test::write_text(*file, damaged);
    auto kept = store.load(game.path());
    // Damage must not surface as an error, because the caller could not tell it from a failed load
    // and would have no way on.
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->has_value());
  }
  // The file still holds the last damaged text, so this save has to overwrite it without needing
  // to understand it.
  ASSERT_TRUE(store.save(game.path(), {2, kDigest}));
  auto kept = store.load(game.path());
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(**kept, (AcceptedManifest{2, kDigest}));
}

}  // namespace
