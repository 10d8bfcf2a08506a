// Clean-up of the staging folders: at a window start and after a swap or a
// rollback, only the latest finished staging folder stays.

#include "self_update/staging.hpp"

#include "core/utf8_path.hpp"
#include "self_update/launcher_files.hpp"
#include "self_update_fixture.hpp"

namespace self_update_test {
namespace {

TEST(StagingNames, OnlyDigestPrefixDashNanosecondsIsAStagingFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"0123456789abcdef-1765000000000000000", true},
      {"0123456789ABCDEF-1", true},
      {"0123456789abcdef-", false},
      {"0123456789abcde-12", false},
      {"0123456789abcdeg-12", false},
      {"0123456789abcdef-12x", false},
      {"0123456789abcdef_12", false},
      {"notes", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(self_update::is_staging_folder_name(name), expected);
  }
}

class StagingCleanup : public ::testing::Test {
 protected:
  LauncherFolders folders_;
  fs::path staging_root() const { return folders_.launcher_folder() / "staging"; }

  fs::path make_staging(const std::string& name, bool finished) {
    const fs::path folder = staging_root() / name;
    fs::create_directories(folder);
    write_text(folder / "launcher.exe", "executable of " + name);
    if (finished) write_text(folder / "result.json", R"({"status":"UPDATED"})");
    return folder;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(staging_root()))
      found.push_back(core::utf8_from_path(entry.path().filename()));
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(StagingCleanup, StartKeepsTheLatestFinishedFolderAndWhatIsNotOurs) {
  make_staging("aaaaaaaaaaaaaaaa-900", true);
  // Ordered by the time in the name as a number, not as text.
  const fs::path latest = make_staging("bbbbbbbbbbbbbbbb-1000", true);
  make_staging("cccccccccccccccc-1001", false);  // a download that was never applied
  fs::create_directories(staging_root() / "notes");
  write_text(staging_root() / "x.txt", "kept");
  // A link with a staging name: neither it nor what it names is touched.
  const fs::path elsewhere = folders_.tmp() / "elsewhere";
  fs::create_directories(elsewhere);
  write_text(elsewhere / "precious", "kept");
  fs::create_directory_symlink(elsewhere, staging_root() / "dddddddddddddddd-5000");

  EXPECT_EQ(self_update::latest_finished_staging(folders_.launcher_folder()), latest);
  EXPECT_EQ(self_update::clean_staging_at_start(), 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"bbbbbbbbbbbbbbbb-1000", "dddddddddddddddd-5000", "notes", "x.txt"}));
  EXPECT_EQ(read_text(latest / "launcher.exe"), "executable of bbbbbbbbbbbbbbbb-1000");
  EXPECT_EQ(read_text(elsewhere / "precious"), "kept");
  // Nothing more to do the next time.
  EXPECT_EQ(self_update::clean_staging_at_start(), 0u);
}

// Somebody put a link to a folder of theirs inside an old staging folder: the
// folder goes, the link as a link, and what it names stays whole.
TEST_F(StagingCleanup, LinkInsideAStagingFolderIsRemovedWithoutWhatItNames) {
  const fs::path old = make_staging("aaaaaaaaaaaaaaaa-1", true);
  make_staging("bbbbbbbbbbbbbbbb-2", true);
  const fs::path outside = folders_.tmp() / "outside";
  fs::create_directories(outside / "inner");
  write_text(outside / "inner" / "precious", "kept");
  fs::create_directory_symlink(outside, old / "linked");
  fs::create_symlink(outside / "inner" / "precious", old / "file-link");

  EXPECT_EQ(self_update::clean_staging_at_start(), 1u);
  EXPECT_EQ(names(), std::vector<std::string>{"bbbbbbbbbbbbbbbb-2"});
  EXPECT_EQ(read_text(outside / "inner" / "precious"), "kept");
}

TEST_F(StagingCleanup, NothingIsRemovedWhileAHelperHoldsTheApplyLock) {
  make_staging("aaaaaaaaaaaaaaaa-1", true);
  make_staging("bbbbbbbbbbbbbbbb-2", false);
  auto helper = self_update::acquire_launcher_lock("apply", std::chrono::milliseconds(0));
  ASSERT_TRUE(helper) << helper.error();
  EXPECT_EQ(self_update::clean_staging_at_start(), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"aaaaaaaaaaaaaaaa-1", "bbbbbbbbbbbbbbbb-2"}));
}

TEST_F(StagingCleanup, NoStagingRootOrNoDataFolderIsNoError) {
  EXPECT_EQ(self_update::clean_staging_at_start(), 0u);
  folders_.env().set("XDG_DATA_HOME", nullptr);
  folders_.env().set("HOME", nullptr);
  EXPECT_EQ(self_update::clean_staging_at_start(), 0u);
}

}  // namespace
}  // namespace self_update_test
