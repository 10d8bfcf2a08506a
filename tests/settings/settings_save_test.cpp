// The crash-safe save (tmp, bak, rename), each failing step's text with the
// old file left complete, the copy-apply-save-swap of a settings change, and
// the store's lock that a failing holder damages for good.

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "settings/settings_store.hpp"
#include "settings_helpers.hpp"

namespace {

using namespace settings_test;
using kestrova_test::exists_no_follow;
using kestrova_test::ImmutableFile;
using settings::Settings;
using settings::SettingsStore;

Settings sample(std::uint8_t concurrency) {
  Settings s;
  s.install_dirs["h5"] = "/games/Kestrova-HighFive";
  s.concurrency = concurrency;
  return s;
}

TEST(SettingsSave, FirstSaveCreatesTheFolderAndLeavesNoTmpOrBak) {
  TempFolder tmp;
  const fs::path file = tmp / "deep/er/com.kestrova.launcher/settings.json";
  auto saved = settings::save_settings(file, sample(3));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(file), file_form(sample(3)));
  EXPECT_FALSE(exists_no_follow(file.parent_path() / "settings.tmp"));
  EXPECT_FALSE(exists_no_follow(file.parent_path() / "settings.bak"));

  auto loaded = settings::load_settings_file(file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, sample(3));
}

TEST(SettingsSave, LaterSaveKeepsThePreviousTextInBak) {
  TempFolder tmp;
  const fs::path file = tmp / "settings.json";
  // A previous file written by hand (with an extra member) is kept byte for
  // byte in the backup; the member itself is dropped from the new file.
  const std::string previous = R"({"project":"h5","zoom":2,"installDirs":{},
    "options":["en",true,false],"concurrency":4,"rateLimit":0})";
  write_text(file, previous);
  auto loaded = settings::load_settings_file(file);
  ASSERT_TRUE(loaded) << loaded.error();
  // A tmp file left by an interrupted save is simply overwritten.
  write_text(tmp / "settings.tmp", std::string(4096, 'x'));

  ASSERT_TRUE(settings::save_settings(file, sample(5)));
  EXPECT_EQ(read_text(tmp / "settings.bak"), previous);
  EXPECT_EQ(read_text(file), file_form(sample(5)));
  EXPECT_EQ(read_text(file).find("zoom"), std::string::npos);

  ASSERT_TRUE(settings::save_settings(file, sample(6)));
  EXPECT_EQ(read_text(tmp / "settings.bak"), file_form(sample(5)));
  EXPECT_EQ(read_text(file), file_form(sample(6)));
  EXPECT_EQ(kestrova_test::list_tree(tmp.path()), (std::vector<std::string>{"settings.bak", "settings.json"}));
}

TEST(SettingsSave, CompanionFilesFollowTheFileName) {
  TempFolder tmp;
  const fs::path file = tmp / "sentrix-test-settings.json";
  ASSERT_TRUE(settings::save_settings(file, sample(2)));
  ASSERT_TRUE(settings::save_settings(file, sample(3)));
  EXPECT_EQ(read_text(tmp / "sentrix-test-settings.bak"), file_form(sample(2)));
  EXPECT_EQ(kestrova_test::list_tree(tmp.path()),
            (std::vector<std::string>{"sentrix-test-settings.bak", "sentrix-test-settings.json"}));
}

// Each step that can fail has its own text, and whatever fails, the settings
// file still holds the old settings completely.
TEST(SettingsSave, EachFailingStepHasItsTextAndKeepsTheOldFile) {
  struct Case {
    const char* what;
    // Builds the situation below `folder` and gives the settings file to save.
    std::function<fs::path(const fs::path& folder)> prepare;
    Settings settings;
    const char* text;
    bool tmp_left;  // the tmp file stays after this failure
  };
  Settings not_utf8 = sample(7);
  not_utf8.install_dirs["h5"] = "/games/\xFF\xFE";
  const std::vector<Case> cases = {
      {"folder is below a regular file",
       [](const fs::path& folder) {
         write_text(folder / "blocker", "x");
         return folder / "blocker" / "com.kestrova.launcher" / "settings.json";
       },
       sample(7), "Nem hozható létre a konfigurációs könyvtár.", false},
      {"a folder name that is not UTF-8",
       [](const fs::path& folder) {
         write_text(folder / "settings.json", file_form(sample(1)));
         return folder / "settings.json";
       },
       not_utf8, "Konfiguráció kódolási hiba.", false},
      {"tmp file cannot be written",
       [](const fs::path& folder) {
         write_text(folder / "settings.json", file_form(sample(1)));
         fs::create_directory(folder / "settings.tmp");
         return folder / "settings.json";
       },
       sample(7), "Konfiguráció írási hiba.", false},
      {"bak file cannot be replaced",
       [](const fs::path& folder) {
         write_text(folder / "settings.json", file_form(sample(1)));
         fs::create_directory(folder / "settings.bak");
         return folder / "settings.json";
       },
       sample(7), "Konfiguráció mentési hiba.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    const fs::path file = c.prepare(tmp.path());
    const bool had_file = fs::is_regular_file(file);
    const std::string before = had_file ? read_text(file) : "";

    auto saved = settings::save_settings(file, c.settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.text);
    if (had_file) {
      EXPECT_EQ(read_text(file), before);
    }
    const fs::path tmp_file = fs::path(file).replace_extension(".tmp");
    if (c.tmp_left) {
      EXPECT_EQ(read_text(tmp_file), file_form(c.settings));
    } else if (!fs::is_directory(tmp_file)) {
      EXPECT_FALSE(exists_no_follow(tmp_file));
    }
  }
}

TEST(SettingsSave, FileWithoutFolderIsRefused) {
  auto saved = settings::save_settings("settings.json", Settings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Hiányzó konfigurációs könyvtár.");
}

TEST(SettingsSave, ReadOnlySettingsFileFailsAtTheRenameAndStaysUnchanged) {
  TempFolder tmp;
  const fs::path file = tmp / "settings.json";
  ASSERT_TRUE(settings::save_settings(file, sample(1)));
  const std::string before = read_text(file);
  ImmutableFile read_only(file);
  if (!read_only.error().empty()) GTEST_SKIP() << "immutable flag not available here: " << read_only.error();

  auto saved = settings::save_settings(file, sample(9));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Konfiguráció cserélési hiba.");
  EXPECT_EQ(read_text(file), before);
}

// Without any write bit the file is read-only, whoever runs the launcher (the
// system would let its owner, or root, rename over it all the same).
TEST(SettingsSave, SettingsFileWithoutWriteBitsIsNotReplaced) {
  TempFolder tmp;
  const fs::path file = tmp / "settings.json";
  ASSERT_TRUE(settings::save_settings(file, sample(1)));
  const std::string before = read_text(file);
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  auto saved = settings::save_settings(file, sample(9));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Konfiguráció cserélési hiba.");
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // One write bit is enough to replace it.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(settings::save_settings(file, sample(9)));
  EXPECT_EQ(read_text(file), file_form(sample(9)));
}

// A store whose file lives in a fresh temporary folder.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmp_ / "com.kestrova.launcher" / "settings.json";
    ASSERT_TRUE(settings::save_settings(file_, Settings{}));
    store_ = std::make_unique<SettingsStore>(file_, Settings{});
  }

  core::Result<core::Json> change(std::string_view command, std::string_view arguments) {
    auto guard = store_->lock();
    EXPECT_TRUE(guard) << guard.error();
    if (!guard) return core::fail("no lock");
    return settings::change_settings(*guard, command, args(arguments));
  }
  Settings live() {
    auto guard = store_->lock();
    EXPECT_TRUE(guard);
    return guard ? guard->settings() : Settings{};
  }

  TempFolder tmp_;
  fs::path file_;
  std::unique_ptr<SettingsStore> store_;
};

TEST_F(SettingsStoreTest, AcceptedChangeIsSavedAndMadeLive) {
  auto reply = change("set_game_options", R"({"patches": {"windowed": false, "lowDetail": true}})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"language":"en","lowDetail":true,"windowed":false})");
  Settings expected;
  expected.options.windowed = false;
  expected.options.low_detail = true;
  EXPECT_EQ(file_form(live()), file_form(expected));
  EXPECT_EQ(read_text(file_), file_form(expected));
  EXPECT_EQ(read_text(fs::path(file_).replace_extension(".bak")), file_form(Settings{}));
}

TEST_F(SettingsStoreTest, RefusedChangeTouchesNeitherLiveSettingsNorFile) {
  const std::string before = read_text(file_);
  // "language" sorts first and is accepted on the copy before "windowed" is refused.
  auto reply = change("set_game_options", R"({"patches": {"windowed": "no", "language": "hu"}})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Érvénytelen ablakmód.");
  EXPECT_EQ(live(), Settings{});
  EXPECT_EQ(read_text(file_), before);
  EXPECT_FALSE(kestrova_test::exists_no_follow(fs::path(file_).replace_extension(".bak")));
}

TEST_F(SettingsStoreTest, FailedSaveTouchesNeitherLiveSettingsNorFile) {
  const std::string before = read_text(file_);
  ImmutableFile read_only(file_);
  if (!read_only.error().empty()) GTEST_SKIP() << "immutable flag not available here: " << read_only.error();

  auto reply = change("set_concurrency", R"({"value": 12})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Konfiguráció cserélési hiba.");
  EXPECT_EQ(live(), Settings{});
  EXPECT_EQ(read_text(file_), before);
}

TEST_F(SettingsStoreTest, ExceptionWhileHoldingTheLockDamagesItForGood) {
  ASSERT_FALSE(store_->damaged());
  { auto released_normally = store_->lock(); }
  ASSERT_FALSE(store_->damaged());

  EXPECT_THROW(
      {
        auto guard = store_->lock();
        ASSERT_TRUE(guard);
        guard->settings().concurrency = 9;  // a half-done change
        throw std::runtime_error("failure while holding the lock");
      },
      std::runtime_error);

  EXPECT_TRUE(store_->damaged());
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto again = store_->lock();
    EXPECT_FALSE(again);
  }
  EXPECT_TRUE(store_->damaged());
}

// A holder that takes and releases the lock while some other exception is
// already unwinding (in a destructor) has not failed itself.
TEST_F(SettingsStoreTest, LockTakenDuringAnUnrelatedUnwindStaysHealthy) {
  struct ReadsSettingsOnDestruction {
    SettingsStore* store;
    ~ReadsSettingsOnDestruction() {
      auto guard = store->lock();
      if (guard) (void)guard->settings().project;
    }
  };
  try {
    ReadsSettingsOnDestruction reader{store_.get()};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(store_->damaged());
  EXPECT_TRUE(store_->lock());
}

}  // namespace
