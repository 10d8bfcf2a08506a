// The checks that look at an installation without downloading: one entry,
// the release status (never hashes), the pre-launch check (always hashes the
// integration libraries) and the local test bundle (hashes everything).

#include "updater/local_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/utf8_path.hpp"
#include "served_release.hpp"

namespace {

using namespace updater_test;
using updater::Cache;
using updater::Entry;

// Builds the manifest entry for a file holding exactly these bytes. Size and digest both come from
// content, so passing other bytes than the installed ones gives an entry the file must fail.
Entry entry_for(const std::string& path, std::string_view content, bool preserve = false) {
  return Entry{path, content.size(), sha256_of(content), preserve};
}

// Runs quick_check_entry over one shared folder. A plain answer says whether the file is up to
// date; an error is kept for entries that must not be looked at, such as a bad path or one below a
// link.
TEST(QuickCheckEntry, DecisionTable) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  TempFolder tmp;
  const fs::path dir = tmp / "client";
  const std::string good = "game executable";
  // Both texts have 15 bytes, so the size check cannot tell them apart and the digest has to
  // decide.
  const std::string wrong = "GAME EXECUTABLE";  // same size
  install_file(dir, "System/good.exe", good);
  install_file(dir, "System/wrong.exe", wrong);
  install_file(dir, "System/Option.ini", "player's options");
  fs::create_directories(dir / "System/folder.exe");
  fs::create_directories(tmp / "outside");
  kestrova_test::make_folder_link(tmp / "outside", dir / "Linked");
  // Must be read after the file is written, since the record below has to carry the very size and
  // time that are on disk.
  const auto wrong_stamp = updater::file_stamp(dir / "System/wrong.exe").value();
  // A record that vouches for the wrong bytes as if they were the right ones.
  const Cache stale = {{"System/wrong.exe", {wrong_stamp.size, wrong_stamp.modified_ns, sha256_of(good)}}};

  struct Case {
    const char* name;
    Entry entry;
    Cache cache;
    bool force;
    // Either the expected answer or the expected error text. The table wraps its texts in
    // std::string because a bare literal can select the bool alternative of a variant, depending
    // on the language version.
    std::variant<bool, std::string> expected;
  } cases[] = {
      {"missing", entry_for("System/none.exe", good), {}, false, false},
      {"a folder", entry_for("System/folder.exe", good), {}, false, false},
      {"preserved, any content", entry_for("System/Option.ini", "x", true), {}, false, true},
      {"preserved but missing", entry_for("System/User.ini", "x", true), {}, false, false},
      {"other size", entry_for("System/good.exe", good + "!"), {}, false, false},
      {"same size, other bytes", entry_for("System/wrong.exe", good), {}, false, false},
      {"record vouches, not read", entry_for("System/wrong.exe", good), stale, false, true},
      {"record ignored when forced", entry_for("System/wrong.exe", good), stale, true, false},
      {"correct", entry_for("System/good.exe", good), {}, false, true},
      {"bad manifest path", entry_for("System/../good.exe", good), {}, false,
       std::string("Érvénytelen manifest útvonal: System/../good.exe")},
      {"below a link", entry_for("Linked/a.exe", good), {}, false,
       std::string("Linkelt telepítési útvonal nem használható.")},
  };
  // Not const, because quick_check_entry may add a record to the cache it is given.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the stale record, size, time and digest agree with the entry, so the answer is true
    // though the bytes are wrong. With force the same record is passed over, the file is hashed
    // and the answer turns to false.
    auto result = updater::quick_check_entry(dir, c.entry, c.cache, c.force);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *text);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, std::get<bool>(c.expected));
    }
  }
}

// The rules behind every check, fed what a path check and a read would
// give: which findings ask for the content, and what a read must show.
TEST(DecideEntry, FindingsAndWhatAReadMustShow) {
  const std::string content = "game executable";
  const Entry entry = entry_for("System/L2.exe", content);
  const platform::FileInfo file{true, false, content.size(), 5000};
  const updater::FileStamp stamp{content.size(), 5000};
  const updater::CacheEntry vouching{content.size(), 5000, entry.sha256};
  using updater::FileDigest;
  using updater::Finding;
  const auto gives = [](core::Result<FileDigest> digest) {
    return updater::ReadDigest([digest](const updater::FileStamp&) { return digest; });
  };
  struct Case {
    const char* name;
    std::optional<platform::FileInfo> leaf;
    const updater::CacheEntry* record;
    bool force;
    updater::ReadDigest read;
    std::variant<std::pair<Finding, bool>, std::string> expected;
  } cases[] = {
      {"nothing there", std::nullopt, nullptr, false, nullptr, std::pair{Finding::missing, false}},
      {"a folder", platform::FileInfo{false, true, 0, 5000}, nullptr, false, nullptr, std::pair{Finding::missing, false}},
      {"other size", platform::FileInfo{true, false, 3, 5000}, nullptr, false, nullptr,
       std::pair{Finding::size_mismatch, false}},
      {"trusted record", file, &vouching, false, nullptr, std::pair{Finding::cached, true}},
      {"forced, no reader", file, &vouching, true, nullptr, std::pair{Finding::must_read, false}},
      {"no record, no reader", file, nullptr, false, nullptr, std::pair{Finding::must_read, false}},
      {"read, matches", file, nullptr, false, gives(FileDigest{entry.sha256, stamp}), std::pair{Finding::read, true}},
      {"read, grew meanwhile", file, nullptr, false, gives(FileDigest{entry.sha256, {stamp.size + 1, 5000}}),
       std::pair{Finding::read, false}},
      {"read, touched meanwhile", file, nullptr, false, gives(FileDigest{entry.sha256, {stamp.size, 6000}}),
       std::pair{Finding::read, false}},
      {"read, other bytes", file, nullptr, false, gives(FileDigest{sha256_of("GAME EXECUTABLE"), stamp}),
       std::pair{Finding::read, false}},
      {"read fails", file, nullptr, false, gives(core::fail("cannot read")), std::string("cannot read")},
      {"written before 1970", platform::FileInfo{true, false, content.size(), -1}, nullptr, false, nullptr,
       std::string("The last-write time of /c/System/L2.exe is before 1970.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = updater::decide_entry(entry, c.leaf, "/c/System/L2.exe", c.record, c.force, c.read);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), *text);
      continue;
    }
    ASSERT_TRUE(verdict) << verdict.error();
    const auto [finding, up_to_date] = std::get<std::pair<Finding, bool>>(c.expected);
    EXPECT_EQ(verdict->finding, finding);
    EXPECT_EQ(verdict->up_to_date, up_to_date);
    // Only a read that vouches for the file gives a record, with its stamp.
    if (finding == Finding::read && up_to_date) {
      EXPECT_EQ(verdict->record, (updater::CacheEntry{stamp.size, stamp.modified_ns, entry.sha256}));
    } else {
      EXPECT_FALSE(verdict->record);
    }
  }
  // A preserved file is kept unread, whatever is there and whatever the reader would say.
  Entry preserved = entry;
  preserved.preserve_existing = true;
  auto kept = updater::decide_entry(preserved, platform::FileInfo{true, false, 1, 5000}, "/c/System/L2.exe", nullptr,
                                    true, gives(core::fail("must not be read")));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->finding, Finding::preserving);
  EXPECT_TRUE(kept->up_to_date);
}

// A file that had to be hashed and was right leaves a record behind, which lets a later check skip
// the reading.
TEST(QuickCheckEntry, HashedCorrectFileGetsALowerCaseRecord) {
  TempFolder tmp;
  install_file(tmp.path(), "System/L2.exe", "game executable");
  Entry entry = entry_for("System/L2.exe", "game executable");
  const std::string lower = entry.sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : entry.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Starts empty, so a true answer cannot come from a record.
  Cache cache;
  auto result = updater::quick_check_entry(tmp.path(), entry, cache, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  const auto stamp = updater::file_stamp(tmp / "System/L2.exe").value();
  // The record takes its size and time from the file and its digest in lower case, although the
  // entry spelled it in upper case.
  EXPECT_EQ(cache, (Cache{{"System/L2.exe", {stamp.size, stamp.modified_ns, lower}}}));
}

// One resolver over many entries answers as the path-by-path check does,
// also after folders were closed to make room and opened again, and for
// links, missing folders and a file where a folder should be.
TEST(EntryResolver, AnswersAsThePathCheckOverManyFolders) {
  TempFolder tmp;
  const fs::path dir = tmp / "client";
  std::vector<std::string> paths;
  for (int folder = 0; folder < 70; ++folder) {
    const std::string name = "F" + std::to_string(folder) + "/file.bin";
    // Folder number n gets a file of n bytes, from 0 to 69, so an answer taken from the wrong
    // folder shows as a wrong size.
    install_file(dir, name, std::string(static_cast<std::size_t>(folder), 'x'));
    paths.push_back(name);
  }
  install_file(dir, "System/L2.exe", "game");
  install_file(dir, "Plain", "a file where a folder is expected");
  // The first folders again after 70 others, then the odd cases.
  for (const char* again : {"F0/file.bin", "F1/file.bin", "F69/file.bin", "F0/missing.bin"}) paths.push_back(again);
  // In turn: a plain hit, a path whose folders are missing, a file in the place of a folder, a
  // missing file at the top, and a path the manifest rule refuses.
  for (const char* odd :
       {"System/L2.exe", "Missing/Deep/file.bin", "Plain/file.bin", "top-level-missing.bin", "System/../L2.exe"}) {
    paths.push_back(odd);
  }
  // Links, where the system lets a test make them (Wine 8 does not).
  if (!kestrova_test::running_under_wine()) {
    fs::create_directories(tmp / "outside");
    install_file(tmp / "outside", "file.bin", "outside");
    kestrova_test::make_folder_link(tmp / "outside", dir / "Linked");
    kestrova_test::make_file_link(tmp / "outside" / "file.bin", dir / "System" / "leaf-link.bin");
    // F2/file.bin follows the two links, so a refusal must not spoil the resolver for the next
    // good path.
    paths.insert(paths.end(), {"System/leaf-link.bin", "Linked/file.bin", "F2/file.bin"});
  }

  // One resolver has to serve the whole loop. Made anew for each path, it would keep nothing
  // between calls and the test would compare two fresh walks.
  updater::EntryResolver resolver(dir);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::optional<platform::FileInfo> leaf, expected_leaf;
    fs::path refused, expected_refused;
    auto got = resolver.resolve(path, leaf, &refused);
    // The reference answer starts from the install folder on each call and keeps no state between
    // paths. It also gives the file details and the refused path to compare with.
    auto expected = updater::resolve_entry_path(dir, path, nullptr, &expected_leaf, &expected_refused);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error(), expected.error());
      EXPECT_EQ(refused, expected_refused);
      // got holds an error here, so its value must not be read below.
      continue;
    }
    EXPECT_EQ(*got, *expected);
    // A path can be accepted while nothing is there yet, so whether details exist is compared
    // before the details themselves.
    ASSERT_EQ(leaf.has_value(), expected_leaf.has_value());
    if (leaf) {
      EXPECT_EQ(leaf->regular, expected_leaf->regular);
      EXPECT_EQ(leaf->size, expected_leaf->size);
      EXPECT_EQ(leaf->modified_ns, expected_leaf->modified_ns);
    }
  }
}

// Gives each test a served release and an install folder of its own. A test publishes its files
// first; the helpers below then read the file list and configuration from release_.
class LocalChecks : public ::testing::Test {
 protected:
  // Lies below the temporary folder and does not exist until a test or a helper creates it.
  fs::path dir() const { return tmp_ / "HighFive"; }
  // Copies the release's files into the folder the way a player might.
  void copy_release() {
    for (const auto& f : release_.files()) {
      // Preserved files are left out, and no cache records are written, so the folder has the
      // right bytes but nothing that vouches for them.
      if (!f.preserve) install_file(dir(), f.path, f.content);
    }
  }
  // Runs a full update job, which leaves the files and their cache records in place. A failed
  // ASSERT in here ends this helper alone; the calling test goes on.
  void update() {
    updater::Updater updater;
    auto done = run_job(updater, release_.config(), dir());
    ASSERT_TRUE(done) << done.error();
  }
  // Builds the complete expected answer, so a surplus or missing member fails the comparison as
  // well. The total counts preserved files too.
  core::Json status(bool required, bool installed = true) const {
    std::uint64_t total = 0;
    for (const auto& f : release_.files()) total += f.content.size();
    return core::Json{{"configured", true},
                      {"installed", installed},
                      {"required", required},
                      {"totalBytes", total},
                      {"version", "2026.11-h5"}};
  }

  TempFolder tmp_;
  ServedRelease release_;
};

TEST_F(LocalChecks, ReleaseStatusTrustsOnlyCacheRecordsAndNeverReads) {
  release_.publish({{"System/L2.exe", "game executable"},
                    {"System/Interface.u", "interface package"},
                    {"System/Option.ini", "[Video]\n", true}});
  fs::create_directories(dir());
  auto empty = updater::client_release_status(release_.config(), dir());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, status(true, /*installed=*/false));
  // 15 bytes of L2.exe, 17 of Interface.u and 8 of Option.ini make 40.
  EXPECT_EQ(empty->at("totalBytes"), 15 + 17 + 8) << "the size of the whole release, for the install offer";

  copy_release();
  // Taken after the copy and compared after the status call, so a cache file written by the status
  // would show.
  const auto before = kestrova_test::list_tree(dir());
  auto copied = updater::client_release_status(release_.config(), dir());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, status(true)) << "correct files without records still need one job";
  EXPECT_EQ(kestrova_test::list_tree(dir()), before);

  // Adds what the copy lacked: the preserved Option.ini and the records.
  update();
  EXPECT_EQ(updater::client_release_status(release_.config(), dir()).value(), status(false));

  // A preserved file of any size and bytes counts as up to date; matching
  // stamps hide changed bytes, because the status never reads a file.
  write_text(dir() / "System/Option.ini", "the player's own, longer options");
  // The new text has the same 17 bytes in length. Size is part of the stamp, so a longer or
  // shorter text would be noticed.
  swap_content_keep_stamp(dir() / "System/Interface.u", "INTERFACE PACKAGE");
  const std::string cache_text = read_text(dir() / ".kestrova-file-cache.json");
  EXPECT_EQ(updater::client_release_status(release_.config(), dir()).value(), status(false));
  EXPECT_EQ(read_text(dir() / ".kestrova-file-cache.json"), cache_text);

  // A new last-write time is enough to need an update.
  set_mtime_ns(dir() / "System/L2.exe", mtime_ns(dir() / "System/L2.exe") - 1000);
  EXPECT_EQ(updater::client_release_status(release_.config(), dir()).value(), status(true));
  // So is a missing preserved file.
  set_mtime_ns(dir() / "System/L2.exe", mtime_ns(dir() / "System/L2.exe") + 1000);
  fs::remove(dir() / "System/Option.ini");
  EXPECT_EQ(updater::client_release_status(release_.config(), dir()).value(), status(true));
}

TEST_F(LocalChecks, ReleaseStatusFailures) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  release_.publish({{"System/L2.exe", "game executable"}});
  fs::create_directories(tmp_ / "real");
  kestrova_test::make_folder_link(tmp_ / "real", tmp_ / "linked");
  auto linked = updater::client_release_status(release_.config(), tmp_ / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Linkelt telepítési útvonal nem használható.");

  fs::create_directories(dir());
  // No cache.json was created in real, so this link leads nowhere. The link itself must be
  // refused, whether or not its target exists.
  kestrova_test::make_file_link(tmp_ / "real" / "cache.json", dir() / ".kestrova-file-cache.json");
  auto linked_cache = updater::client_release_status(release_.config(), dir());
  ASSERT_FALSE(linked_cache);
  EXPECT_EQ(linked_cache.error(), "Linkelt telepítési útvonal nem használható.");

  core::Config other = release_.config();
  // The release is signed with another key than this one. The check runs on the real folder, so no
  // link can be the cause of the refusal.
  other.release_public_key = PublisherKey().public_hex();
  auto unsigned_release = updater::client_release_status(other, tmp_ / "real");
  ASSERT_FALSE(unsigned_release);
  EXPECT_EQ(unsigned_release.error(), "A kiadási manifest aláírása érvénytelen.");
}

// Publishes the two integration libraries beside two ordinary files. The Sentrix digest is
// published in upper case, so the test of the returned digest can see it lowered.
class LaunchCheck : public LocalChecks {
 protected:
  void SetUp() override {
    release_.publish({{"System/L2.exe", "game executable"},
                      {"System/Interface.u", "interface package"},
                      {"System/KestrovaSentrix.dll", "sentrix integration", false, /*upper_digest=*/true},
                      {"System/KestrovaLobbyTime.dll", "lobby time adapter"}});
  }
  // The exact refusal text for a file that is not up to date, with its manifest path in it.
  std::string needs_update(const std::string& path) const {
    return "Frissítés szükséges: " + path + ". Zárd be a futó klienseket, majd frissíts.";
  }
};

TEST_F(LaunchCheck, UpToDateInstallationGivesTheLowerCaseSentrixDigestAndWritesNothing) {
  update();
  const auto before = kestrova_test::list_tree(dir());
  const std::string cache_text = read_text(dir() / ".kestrova-file-cache.json");
  auto verified = updater::verify_release_for_launch(release_.config(), dir());
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_TRUE(verified->has_value());
  // The first star opens the result and the second the optional inside it, which is empty when the
  // release has no Sentrix library.
  EXPECT_EQ(**verified, sha256_of("sentrix integration"));
  EXPECT_EQ(kestrova_test::list_tree(dir()), before);
  EXPECT_EQ(read_text(dir() / ".kestrova-file-cache.json"), cache_text);

  // Copied files without records are hashed and pass as well.
  fs::remove(dir() / ".kestrova-file-cache.json");
  EXPECT_TRUE(updater::verify_release_for_launch(release_.config(), dir()));
  // The files were hashed for want of records, yet the check must not save what it found.
  EXPECT_FALSE(fs::exists(dir() / ".kestrova-file-cache.json"));
}

TEST_F(LaunchCheck, IntegrationLibrariesAreHashedEvenWithMatchingRecords) {
  update();
  // An ordinary file with a matching record is trusted without reading ...
  swap_content_keep_stamp(dir() / "System/Interface.u", "INTERFACE PACKAGE");
  EXPECT_TRUE(updater::verify_release_for_launch(release_.config(), dir()));
  // ... the two libraries the client loads are not.
  for (const char* library : {"System/KestrovaLobbyTime.dll", "System/KestrovaSentrix.dll"}) {
    SCOPED_TRACE(library);
    const std::string original = release_.file(library).content;
    std::string tampered = original;
    // Changing one byte in place keeps the length, so the swapped file still agrees with its
    // record and only hashing can tell.
    tampered[0] = '#';
    swap_content_keep_stamp(dir() / library, tampered);
    auto refused = updater::verify_release_for_launch(release_.config(), dir());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), needs_update(library));
    // Restores this library before the next turn. Otherwise its refusal could hide the result for
    // the other one.
    swap_content_keep_stamp(dir() / library, original);
  }
}

TEST_F(LaunchCheck, RefusesOutdatedFilesAndAnIncompleteSentrixPair) {
  update();
  // 26 bytes instead of 17, so the size alone gives this file away.
  write_text(dir() / "System/Interface.u", "an older interface package");
  auto outdated = updater::verify_release_for_launch(release_.config(), dir());
  ASSERT_FALSE(outdated);
  EXPECT_EQ(outdated.error(), needs_update("System/Interface.u"));

  // Interface.u is no longer in the release, so its old bytes stop mattering.
  // KestrovaLobbyTime.dll is still on disk from update(), so the refusal must come from the
  // release's list and not from the folder.
  release_.publish({{"System/L2.exe", "game executable"}, {"System/KestrovaSentrix.dll", "sentrix integration"}});
  auto unpaired = updater::verify_release_for_launch(release_.config(), dir());
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error(), "Az Sentrix csomagból hiányzik az aláírt kliensillesztő.");

  // Without the Sentrix library there is no digest to hand on.
  release_.publish({{"System/L2.exe", "game executable"}, {"System/KestrovaLobbyTime.dll", "lobby time adapter"}});
  auto plain = updater::verify_release_for_launch(release_.config(), dir());
  ASSERT_TRUE(plain) << plain.error();
  // Success with an empty optional: one library without the other is refused when Sentrix is the
  // one present, but not the other way round.
  EXPECT_FALSE(plain->has_value());
}

// The bundle list the build carries, for the given files.
std::string bundle_of(const std::vector<ReleaseFile>& files) {
  // Starts as an array so that an empty list is written as [] and not as null.
  core::Json list = core::Json::array();
  for (const auto& f : files) {
    core::Json item{{"path", f.path}, {"size", f.content.size()}, {"sha256", sha256_of(f.content)}};
    // Written just for preserved files; the other items leave the member out.
    if (f.preserve) item["preserveExisting"] = true;
    list.push_back(item);
  }
  return list.dump();
}

TEST(LocalTestBundle, EveryFileIsHashedAgainstTheList) {
  TempFolder tmp;
  const fs::path dir = tmp / "client";
  const std::vector<ReleaseFile> files = {{"System/L2.exe", "game executable"},
                                       {"System/Interface.u", "interface package"},
                                       {"System/KestrovaSentrix.dll", "sentrix integration"},
                                       {"System/KestrovaLobbyTime.dll", "lobby time adapter"},
                                       {"System/Option.ini", "[Video]\n", true}};
  for (const auto& f : files) {
    // Option.ini is not installed, yet the first check below passes: a missing preserved file is
    // no mismatch for the bundle.
    if (!f.preserve) install_file(dir, f.path, f.content);
  }
  const std::string bundle = bundle_of(files);
  auto verified = updater::verify_local_test_bundle(bundle, dir);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, sha256_of("sentrix integration"));

  // A cache record that vouches for changed bytes does not count here.
  const auto stamp = updater::file_stamp(dir / "System/Interface.u").value();
  // The record is saved while the bytes are still right. The swap then keeps size and time, so a
  // check that believed the cache would accept the changed file.
  ASSERT_TRUE(updater::save_cache(
      dir, {{"System/Interface.u", {stamp.size, stamp.modified_ns, sha256_of("interface package")}}}));
  swap_content_keep_stamp(dir / "System/Interface.u", "INTERFACE PACKAGE");
  auto mismatch = updater::verify_local_test_bundle(bundle, dir);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            "Sentrix local test bundle mismatch: System/Interface.u (client: " + core::utf8_from_path(dir) + ")");

  // Puts the right bytes back, so the missing L2.exe is the one fault left.
  write_text(dir / "System/Interface.u", "interface package");
  fs::remove(dir / "System/L2.exe");
  EXPECT_EQ(updater::verify_local_test_bundle(bundle, dir).error(),
            "Sentrix local test bundle mismatch: System/L2.exe (client: " + core::utf8_from_path(dir) + ")");
}

TEST(LocalTestBundle, ListWithoutTheSentrixLibrary) {
  TempFolder tmp;
  install_file(tmp.path(), "System/L2.exe", "game executable");
  // The listed file matches on disk. The refusal is for the list itself, which has no Sentrix
  // library and so no digest to return.
  auto missing = updater::verify_local_test_bundle(bundle_of({{"System/L2.exe", "game executable"}}), tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing local Sentrix runtime");
}

}  // namespace
