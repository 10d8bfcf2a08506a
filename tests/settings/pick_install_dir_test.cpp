// pick_install_dir with a scripted folder dialog: which folder a choice
// stands for, that it is created and stored like set_install_dir, and the
// dialog's failures and a profile switch while it is open.

#include "settings/pick_install_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/utf8_path.hpp"
#include "settings/settings_store.hpp"
#include "settings_helpers.hpp"
#include "support/small_file_system.hpp"

namespace {

using namespace settings_test;
using kestrova_test::exists_no_follow;
using settings::Settings;
using settings::SettingsStore;

using Choice = core::Result<std::optional<fs::path>>;

// The one fake of the suite: a folder dialog that answers as scripted and
// remembers how it was opened.
class ScriptedDialog : public settings::FolderDialog {
 public:
  // The answer is a function and not a fixed value, so a case can throw from inside the dialog or
  // use the store while the dialog is open.
  explicit ScriptedDialog(std::function<Choice()> answer) : answer_(std::move(answer)) {}
  Choice choose_folder(const std::string& title, const std::optional<fs::path>& start) override {
    // The call is recorded before the answer runs, so a dialog that throws is still counted.
    ++calls;
    last_title = title;
    last_start = start;
    return answer_();
  }
  int calls = 0;
  std::string last_title;
  std::optional<fs::path> last_start;

 private:
  std::function<Choice()> answer_;
};

// The folder is captured by value, so the dialog can answer after the argument is gone.
ScriptedDialog picks(fs::path folder) {
  return ScriptedDialog([folder] { return Choice(std::optional<fs::path>(folder)); });
}

// A test calls start_with first: store_ is null until then, and live() and expect_nothing_stored()
// both read through it.
class SettingsPickInstallDir : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmp_ / "config" / "com.kestrova.launcher" / "settings.json";
    games_ = tmp_ / "games";
    fs::create_directories(games_);
    // The file makes games_ non-empty, so choosing games_ itself leads to the client folder inside
    // it. It also serves as a path at which no folder can be created.
    write_text(games_ / "notes.txt", "not a client");
  }
  // Writes the file and then hands the same settings to a new store, so disk and memory start
  // equal and any later difference comes from the flow. Calling it again replaces the store, as
  // the case loop below does.
  void start_with(Settings s) {
    ASSERT_TRUE(settings::save_settings(file_, s));
    store_ = std::make_unique<SettingsStore>(file_, std::move(s));
  }
  // Copies the settings under the store's lock and lets the lock go on return, so call it only
  // when the test holds no guard of its own.
  Settings live() {
    auto guard = store_->lock();
    EXPECT_TRUE(guard);
    return guard ? guard->settings() : Settings{};
  }
  Settings on_disk() {
    auto loaded = settings::load_settings_file(file_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : Settings{};
  }
  // Checks both places a choice could end up: the store's settings and the raw text of the file.
  // Comparing the complete file form also shows a change to an unrelated field.
  void expect_nothing_stored(const Settings& before) {
    EXPECT_EQ(file_form(live()), file_form(before));
    EXPECT_EQ(read_text(file_), file_form(before));
  }

  // Declared first and therefore destroyed last, after the store that works on a file inside it.
  TempFolder tmp_;
  fs::path file_;
  fs::path games_;
  std::unique_ptr<SettingsStore> store_;
};

// Each case prepares a folder, derives the path that should be stored from it, runs the flow, and
// compares the reply, the live settings and the file with that path.
TEST_F(SettingsPickInstallDir, ChosenFolderOrItsClientSubfolderIsCreatedAndStored) {
  // An empty folder is accepted whatever its name, so the cases about names need content in the
  // folder to prove that the name decided.
  auto make_nonempty = [](const fs::path& p) {
    fs::create_directories(p);
    write_text(p / "other.txt", "x");
  };
  // prepare builds the folder and gives the path the dialog returns; stored maps that path to the
  // expected target, either the choice itself or a subfolder of it.
  struct Case {
    const char* what;
    const char* profile;
    std::function<fs::path(const fs::path& games)> prepare;  // gives the chosen folder
    std::function<fs::path(const fs::path& chosen)> stored;
  } cases[] = {
      {"non-empty folder without a client gets the client folder inside", "h5", [](const fs::path& g) { return g; },
       [](const fs::path& c) { return c / "Kestrova-HighFive"; }},
      {"short name in lower case is the client folder already", "h5",
       [&](const fs::path& g) {
         make_nonempty(g / "highfive");
         return g / "highfive";
       },
       [](const fs::path& c) { return c; }},
      {"default name in upper case is the client folder already", "h5",
       [&](const fs::path& g) {
         // The default name is Kestrova-HighFive, so this matches only if letter case is ignored;
         // otherwise a second client folder would be expected inside.
         make_nonempty(g / "KESTROVA-HIGHFIVE");
         return g / "KESTROVA-HIGHFIVE";
       },
       [](const fs::path& c) { return c; }},
      {"client-named folder with a trailing slash", "h5",
       [&](const fs::path& g) {
         make_nonempty(g / "HighFive");
         // With a trailing slash the path's last component is empty: filename() of "/g/HighFive/"
         // is "", while parent_path() gives "/g/HighFive". The flow must still see the client
         // name, and the expected path drops the slash.
         return fs::path(core::utf8_from_path(g / "HighFive") + "/");
       },
       [](const fs::path& c) { return c.parent_path(); }},
      {"empty folder is used as it is", "h5",
       [](const fs::path& g) {
         fs::create_directory(g / "empty");
         return g / "empty";
       },
       [](const fs::path& c) { return c; }},
      {"folder holding System/L2.exe is used as it is", "h5",
       [&](const fs::path& g) {
         fs::create_directories(g / "old-client" / "System");
         write_text(g / "old-client" / "System" / "L2.exe", "exe");
         return g / "old-client";
       },
       [](const fs::path& c) { return c; }},
      {"a folder named L2.exe is no client", "h5",
       [&](const fs::path& g) {
         // create_directories makes L2.exe itself a directory, so the path exists but is no
         // executable file, and the choice counts as an ordinary non-empty folder.
         fs::create_directories(g / "odd" / "System" / "L2.exe");
         return g / "odd";
       },
       [](const fs::path& c) { return c / "Kestrova-HighFive"; }},
      {"a folder that does not exist yet is not empty", "h5", [](const fs::path& g) { return g / "later"; },
       [](const fs::path& c) { return c / "Kestrova-HighFive"; }},
      {"interlude gets its own folder name", "interlude", [](const fs::path& g) { return g; },
       [](const fs::path& c) { return c / "Kestrova-Interlude"; }},
      {"interlude's short name", "interlude",
       [&](const fs::path& g) {
         make_nonempty(g / "interlude");
         return g / "interlude";
       },
       [](const fs::path& c) { return c; }},
      {"the other profile's name does not count", "interlude",
       [&](const fs::path& g) {
         make_nonempty(g / "HighFive");
         return g / "HighFive";
       },
       [](const fs::path& c) { return c / "Kestrova-Interlude"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps client folders created by an earlier case out of the next
    // one.
    TempFolder case_tmp;
    const fs::path case_games = case_tmp / "games";
    make_nonempty(case_games);
    Settings start;
    start.project = c.profile;
    start_with(start);

    const fs::path chosen = c.prepare(case_games);
    const fs::path expected = c.stored(chosen);
    auto dialog = picks(chosen);
    auto reply = settings::pick_install_dir_flow(*store_, dialog);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(fs::is_directory(expected)) << expected;
    // The reply and the settings hold the resolved path, so the expected text is resolved too; the
    // temporary folder may itself be reached through a link.
    const std::string stored = core::utf8_from_path(real_path(expected));
    EXPECT_EQ(*reply, core::Json(stored));
    // The only allowed change is the entry of the selected profile; everything else must equal the
    // start.
    Settings after = start;
    after.install_dirs[c.profile] = stored;
    EXPECT_EQ(file_form(live()), file_form(after));
    EXPECT_EQ(file_form(on_disk()), file_form(after));
  }
}

TEST_F(SettingsPickInstallDir, DialogOpensWithItsTitleInTheCurrentFolder) {
  start_with(Settings{});
  auto first = picks(games_);
  ASSERT_TRUE(settings::pick_install_dir_flow(*store_, first));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.last_title, "Válaszd ki a kliens telepítési helyét");
  // The default settings have no folder for the profile, so the dialog gets no starting place.
  EXPECT_EQ(first.last_start, std::nullopt);

  // The first run stored the client folder inside games_, and that folder is where the second
  // dialog must open.
  auto second = picks(games_);
  ASSERT_TRUE(settings::pick_install_dir_flow(*store_, second));
  EXPECT_EQ(second.last_start, std::optional<fs::path>(real_path(games_ / "Kestrova-HighFive")));
}

// A cancelled dialog is a success with a null reply; a dialog that reports an error or throws
// gives one common refusal text, whatever was thrown.
TEST_F(SettingsPickInstallDir, CancelErrorAndThrowChangeNothing) {
  Settings start;
  start.install_dirs["h5"] = "/games/kept";
  start_with(start);
  struct Case {
    const char* what;
    std::function<Choice()> answer;
    std::optional<const char*> error;  // nullopt: the reply is null
  } cases[] = {
      {"cancelled", [] { return Choice(std::optional<fs::path>()); }, std::nullopt},
      {"dialog cannot be shown", [] { return Choice(core::fail("no display")); },
       "A mappaválasztó nem nyitható meg."},
      {"dialog task ends abnormally", []() -> Choice { throw std::runtime_error("dialog crashed"); },
       "A mappaválasztó nem nyitható meg."},
      {"dialog task ends with a non-standard exception", []() -> Choice { throw 42; },
       "A mappaválasztó nem nyitható meg."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDialog dialog(c.answer);
    auto reply = settings::pick_install_dir_flow(*store_, dialog);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(reply->is_null());
    }
    expect_nothing_stored(start);
    // An exception thrown by the dialog must not pass through a held guard, which would leave the
    // store damaged for later commands, as the damaged lock test below shows.
    EXPECT_FALSE(store_->damaged());
  }
}

TEST_F(SettingsPickInstallDir, ProfileSwitchedWhileTheDialogIsOpenStoresNothing) {
  start_with(Settings{});
  ScriptedDialog dialog([&] {
    // Another command changes the profile while the user is choosing; the
    // dialog holds no lock, so this must not block.
    auto guard = store_->lock();
    EXPECT_TRUE(guard);
    if (guard) {
      EXPECT_TRUE(settings::change_settings(*guard, "set_project", core::Json{{"id", "interlude"}}));
    }
    // The guard lives until the lambda returns, so the flow can lock the store again once it has
    // the answer.
    return Choice(std::optional<fs::path>(games_));
  });
  auto reply = settings::pick_install_dir_flow(*store_, dialog);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "A kiválasztott kliensprofil megváltozott.");
  // The switch itself stays, but no folder is stored for either the old or the new profile.
  Settings after_switch;
  after_switch.project = "interlude";
  expect_nothing_stored(after_switch);
}

TEST_F(SettingsPickInstallDir, TargetThatCannotBeCreatedGivesTheSystemText) {
  start_with(Settings{});
  // The choice is a regular file, so no folder can be created at or below it.
  auto dialog = picks(games_ / "notes.txt");
  auto reply = settings::pick_install_dir_flow(*store_, dialog);
  ASSERT_FALSE(reply);
  const std::string prefix = "A célmappa nem hozható létre: ";
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  ASSERT_EQ(reply.error().rfind(prefix, 0), 0u) << reply.error();
  EXPECT_GT(reply.error().size(), prefix.size()) << "the system's text follows the prefix";
  expect_nothing_stored(Settings{});
}

TEST_F(SettingsPickInstallDir, FolderThatCannotBeWrittenIsRefusedAndNothingStored) {
  Settings before;
  // An earlier folder is set so that a refusal which cleared or replaced it would show.
  before.install_dirs["h5"] = core::utf8_from_path(games_);
  start_with(before);
  const fs::path locked = tmp_ / "read-only";
  fs::create_directories(locked);
  // The mount belongs to this object, which has to live until the flow has run.
  kestrova_test::SmallFileSystem mounted(locked, 1 << 20, /*read_only=*/true);
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a read-only file system: " << mounted.error();

  auto dialog = picks(locked);  // empty, so the choice itself is the target
  auto reply = settings::pick_install_dir_flow(*store_, dialog);
  ASSERT_FALSE(reply);
  // Error 30 is EROFS on Linux.
  EXPECT_EQ(reply.error(), "A telepítési mappa nem írható: Read-only file system (os error 30)");
  expect_nothing_stored(before);
}

TEST_F(SettingsPickInstallDir, ChoiceThroughALinkStoresTheLinkTarget) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  start_with(Settings{});
  kestrova_test::make_folder_link(games_, tmp_ / "games-link");
  auto dialog = picks(tmp_ / "games-link");
  auto reply = settings::pick_install_dir_flow(*store_, dialog);
  ASSERT_TRUE(reply) << reply.error();
  // The client folder is made inside the link's target, and the stored path no longer mentions
  // games-link.
  EXPECT_EQ(*reply, core::Json(core::utf8_from_path(real_path(games_ / "Kestrova-HighFive"))));
}

TEST_F(SettingsPickInstallDir, DamagedLockRefusesBeforeTheDialogOpens) {
  start_with(Settings{});
  try {
    // The exception destroys the guard while the stack unwinds, and that marks the store as
    // damaged; a guard released normally does not.
    auto guard = store_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto dialog = picks(games_);
  auto reply = settings::pick_install_dir_flow(*store_, dialog);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Konfiguráció zárolási hiba");
  // The lock is checked before the user is asked, so nobody picks a folder that could not be
  // stored.
  EXPECT_EQ(dialog.calls, 0);
}

}  // namespace

// With store_choice false the folder is still created and the reply is still the resolved path;
// only the settings in memory and on disk stay as they were.
TEST_F(SettingsPickInstallDir, WithoutStoringTheChoiceIsAnsweredAsItWouldBeStored) {
  Settings start;
  start.install_dirs["h5"] = "/games/kept";
  start_with(start);
  auto dialog = picks(games_);
  auto reply = settings::pick_install_dir_flow(*store_, dialog, /*store_choice=*/false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, core::Json(core::utf8_from_path(real_path(games_ / "Kestrova-HighFive"))));
  EXPECT_TRUE(fs::is_directory(games_ / "Kestrova-HighFive"));
  expect_nothing_stored(start);
}
