// The dispatcher in-process: unknown and planned names, the answers of the
// catalogue commands, settings changes under the lock, the damaged lock, a
// failing save, the local test mode and the setup step around them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.hpp"
#include "core/utf8_path.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "support/eventually.hpp"
#include "support/small_file_system.hpp"

namespace {

using namespace shell_test;
using kestrova_test::FailsWith;
using kestrova_test::IsOk;
using kestrova_test::list_tree;

// Sends commands to a launcher set up inside the test process and compares the exact reply text,
// then the files in the temporary config folder, since a refused or reading command must leave
// them as they were. Tests of single commands begin with start(). Tests of the start itself call
// setup() or shell::setup_app with their own arguments, log folder or client discovery, and move
// the result into app_ so that answer() and call() reach that launcher.
const std::string kPlannedSuffix = ": ez az integráció még nincs bekötve; külső művelet nem indult.";

// Used by two tests: one expects the planned text for every name, the other expects the lock's
// refusal to come before that text once the lock is damaged.
const std::vector<std::string> kPlannedNames = {
    "activate_promo",  "auth_login",        "auth_logout",        "auth_socials",     "cancel_netdiag",
    "check_tcp_port",  "create_invoice",    "game_character_title", "get_characters", "get_dashboard",
    "log_client",      "open_payment",      "promo_history",      "quit_app",         "request_benefit",
    "run_netdiag",     "save_netdiag_report", "self_integrity_ok", "self_update",     "self_update_check",
    "shop_categories", "shop_category",     "shop_common",        "shop_packages_bulk", "social_login",
    "user_socials"};

// Stage-2 commands that only read.
const std::vector<std::string> kReaders = {
    "get_projects",  "get_ui_config",      "get_install_dir", "get_game_options", "get_resource_info",
    "launcher_version", "get_captcha_config", "get_account", "is_seeding",       "launcher_news",
    "launcher_socials", "get_game_proxies"};

// The folder dialog's command, with the one fake of the suite.
class FixedDialog : public settings::FolderDialog {
 public:
  // Gives back the same folder whatever title and starting folder it is asked with. It neither
  // fails nor reports a cancelled choice.
  explicit FixedDialog(fs::path folder) : folder_(std::move(folder)) {}
  core::Result<std::optional<fs::path>> choose_folder(const std::string&,
                                                      const std::optional<fs::path>&) override {
    return std::optional<fs::path>(folder_);
  }

 private:
  fs::path folder_;
};

using Dispatch = ShellFixture;

// The path as a quoted and escaped JSON string, ready to be joined into an expected reply.
std::string json_string(const fs::path& path) { return core::Json(core::utf8_from_path(path)).dump(); }

TEST_F(Dispatch, UnknownNamesAreRefused) {
  start();
  // Besides plain unknown names these are near misses: another case, a space before or after, a
  // missing last letter, a trailing newline. A name has to match exactly; nothing is trimmed or
  // folded.
  for (const char* name : {"check_launcher_update", "", "GET_PROJECTS", "get_projects ", " get_projects",
                           "get_project", "launcher_command", "name", "get_server_status\n"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer(name), "error: Ismeretlen launcherparancs.");
  }
  EXPECT_TRUE(list_tree(config_home_).empty());
}

TEST_F(Dispatch, EveryPlannedNameGetsThePlannedAnswerAndTouchesNothing) {
  start();
  // Guards the list itself: a name added or dropped has to change this number too.
  ASSERT_EQ(kPlannedNames.size(), 26u);
  for (const auto& name : kPlannedNames) {
    SCOPED_TRACE(name);
    // An object, null and an array give the same answer, so a planned name is answered whatever
    // its arguments look like.
    for (const char* args : {"{}", R"({"lang": "hu", "port": 2106, "force": true})", "null", "[1]"}) {
      EXPECT_EQ(answer(name, args), "error: " + name + kPlannedSuffix);
    }
  }
  // Spells the whole sentence out once, so the check does not rest on the name and suffix joined
  // above alone.
  EXPECT_EQ(shell::planned_command_text("quit_app"),
            "quit_app: ez az integráció még nincs bekötve; külső művelet nem indult.");
  EXPECT_TRUE(list_tree(config_home_).empty());
  // The process goes on answering after quit_app.
  EXPECT_EQ(answer("launcher_version"), core::Json(config_.launcher_version).dump());
}

TEST_F(Dispatch, ReadingCommandsAnswerOnDefaultSettingsAndWriteNothing) {
  start();
  // Replies are compared as text, which pins the key order and number format as well as the
  // values. The news and socials rows show that an unknown language, a lang of the wrong type and
  // arguments that are no object give an empty list, not an error.
  struct Case {
    const char* command;
    const char* args;
    std::string reply;
  } cases[] = {
      {"get_projects", "{}", R"([{"id":"h5","name":"High Five"},{"id":"interlude","name":"Interlude"}])"},
      {"get_ui_config", "{}", R"({"concurrency":4,"mode":"native-local","project":"h5","rateLimit":0})"},
      {"get_install_dir", "{}", "null"},
      {"get_game_options", "{}", R"({"language":"en","lowDetail":false,"windowed":true})"},
      {"get_resource_info", "{}",
       R"({"manifestConfigured":true,"manifestUrl":"https://release.test:8443/updater/h5/manifest.json"})"},
      {"launcher_version", "{}", core::Json(config_.launcher_version).dump()},
      {"get_captcha_config", "{}", R"({"configured":false,"enabled":false})"},
      {"get_account", "{}", "null"},
      {"is_seeding", "{}", "false"},
      {"get_game_proxies", "{}", "[]"},
      {"launcher_news", R"({"lang": "hu"})", "[]"},
      {"launcher_news", R"({"lang": "en"})", "[]"},
      {"launcher_news", R"({"lang": "xx-YY"})", "[]"},
      {"launcher_news", R"({"lang": 5})", "[]"},
      {"launcher_news", "null", "[]"},
      {"launcher_socials", R"({"lang": "hu"})", "[]"},
      {"launcher_socials", R"({"lang": "en"})", "[]"},
      {"launcher_socials", R"({})", "[]"},
      {"launcher_socials", R"("hu")", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(answer(c.command, c.args), c.reply);
  }
  // Answering from defaults does not create a settings file.
  EXPECT_TRUE(list_tree(config_home_).empty());
}

TEST_F(Dispatch, SettingsChangesAreSavedAndReportedByTheReaders) {
  start();
  fs::create_directories(tmp_ / "games" / "h5");
  fs::create_directories(tmp_ / "games" / "il");
  // The folders must exist before canonical() is called on them. Resolving them here keeps any
  // link in the temporary folder's own path out of the command and out of the expected text.
  const std::string h5 = core::utf8_from_path(fs::canonical(tmp_ / "games" / "h5"));
  const std::string il = core::utf8_from_path(fs::canonical(tmp_ / "games" / "il"));

  EXPECT_EQ(answer("get_install_dir"), "null");
  EXPECT_EQ(answer("set_install_dir", core::Json{{"path", h5}}.dump()), core::Json(h5).dump());
  EXPECT_EQ(answer("get_install_dir"), core::Json(h5).dump());

  EXPECT_EQ(answer("set_project", R"({"id": "interlude"})"), "true");
  // Install folders are kept per profile: the one stored for h5 does not show while interlude is
  // active.
  EXPECT_EQ(answer("get_install_dir"), "null");
  EXPECT_EQ(answer("set_install_dir", core::Json{{"path", il}}.dump()), core::Json(il).dump());
  EXPECT_EQ(answer("get_resource_info"),
            R"({"manifestConfigured":false,"manifestUrl":"https://release.test:8443/updater/h5/manifest.json"})");
  // 16 is the upper end of the allowed 1–16; the refusal further down tries 17, the first value
  // above it.
  EXPECT_EQ(answer("set_concurrency", R"({"value": 16})"), "true");
  EXPECT_EQ(answer("set_rate_limit", R"({"bytesPerSec": 1073741824})"), "true");
  EXPECT_EQ(answer("set_client_language", R"({"lang": "hu"})"), "true");
  // The patch names one option. The language keeps the "hu" set just before, and lowDetail keeps
  // its default.
  EXPECT_EQ(answer("set_game_options", R"({"patches": {"windowed": false}})"),
            R"({"language":"hu","lowDetail":false,"windowed":false})");
  EXPECT_EQ(answer("get_ui_config"),
            R"({"concurrency":16,"mode":"native-local","project":"interlude","rateLimit":1073741824})");
  EXPECT_EQ(answer("clear_install_dir", R"({"id": "h5"})"), "true");
  // The id decides which folder is cleared, not the active interlude profile. Clearing again with
  // nothing stored for h5 still answers true.
  EXPECT_EQ(answer("clear_install_dir", R"({"id": "h5"})"), "true");

  // Built from the values set above, without an h5 folder because that was cleared. Comparing the
  // whole serialized text also catches a change to a setting that the test did not mean to touch.
  settings::Settings expected;
  expected.project = "interlude";
  expected.install_dirs["interlude"] = il;
  expected.options = {"hu", false, false};
  expected.concurrency = 16;
  expected.rate_limit = 1073741824;
  EXPECT_EQ(read_text(settings_file()), *settings::serialize_settings(expected));

  // A refusal passes its text through and changes nothing.
  const std::string before = read_text(settings_file());
  EXPECT_EQ(answer("set_concurrency", R"({"value": 17})"), "error: A párhuzamosság 1–16 lehet.");
  EXPECT_EQ(answer("set_project", R"({})"), "error: Hiányzó vagy hibás paraméter: id");
  EXPECT_EQ(read_text(settings_file()), before);
}

TEST_F(Dispatch, DamagedLockRefusesEveryCatalogueCommand) {
  start();
  damage_lock();
  std::vector<std::string> names = kReaders;
  names.insert(names.end(), kPlannedNames.begin(), kPlannedNames.end());
  for (const char* settings_command : {"set_project", "set_install_dir", "clear_install_dir", "set_game_options",
                                       "set_client_language", "set_concurrency", "set_rate_limit"}) {
    names.push_back(settings_command);
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // One argument object serves every name. It has no path for set_install_dir, which still gets
    // the lock's text, so the lock is checked before the arguments.
    EXPECT_EQ(answer(name, R"({"id": "h5", "value": 2})"), "error: Konfiguráció zárolási hiba.");
  }
  // The catalogue is consulted first, and the folder dialog's command has its
  // own text without the full stop.
  EXPECT_EQ(answer("check_launcher_update"), "error: Ismeretlen launcherparancs.");
  // With a dialog in place the refusal has to come from the lock and not from a missing dialog,
  // which has a different text. app_ gets just a pointer, so the dialog must live until the
  // command returns.
  FixedDialog dialog(tmp_.path());
  app_->folder_dialog = &dialog;
  EXPECT_EQ(answer("pick_install_dir"), "error: Konfiguráció zárolási hiba");
  EXPECT_TRUE(list_tree(config_home_).empty());
}

TEST_F(Dispatch, FailingSaveLeavesUiConfigAndTheFileUnchanged) {
  start();
  // A first good save creates the file that is then made immutable. 6 differs from the default 4,
  // so a reader that fell back to defaults would be noticed.
  ASSERT_EQ(answer("set_concurrency", R"({"value": 6})"), "true");
  const std::string before = read_text(settings_file());
  kestrova_test::ImmutableFile read_only(settings_file());
  if (!read_only.error().empty()) GTEST_SKIP() << "immutable flag not available here: " << read_only.error();

  EXPECT_EQ(answer("set_concurrency", R"({"value": 9})"), "error: Konfiguráció cserélési hiba.");
  EXPECT_EQ(answer("set_game_options", R"({"patches": {"lowDetail": true}})"), "error: Konfiguráció cserélési hiba.");
  // Still 6 and not 9: a value that could not be saved must not stay behind in memory either.
  EXPECT_EQ(answer("get_ui_config"), R"({"concurrency":6,"mode":"native-local","project":"h5","rateLimit":0})");
  EXPECT_EQ(answer("get_game_options"), R"({"language":"en","lowDetail":false,"windowed":true})");
  EXPECT_EQ(read_text(settings_file()), before);
  // A failed save is not a damaged lock. Were the store marked damaged, later commands would be
  // refused as in the test above.
  EXPECT_FALSE(app_->store->damaged());
}

// The desktop's opener is replaced by a script on PATH that writes down the
// arguments it was given into `seen`.
void use_recording_opener(kestrova_test::ScopedEnv& env, const fs::path& bin, const fs::path& seen) {
  fs::create_directories(bin);
  // The script writes to a .tmp name and then renames it. wait_for_text looks only for the final
  // name, so it cannot read a half-written file.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + core::utf8_from_path(seen) + ".tmp\"\nmv \"" +
                                   core::utf8_from_path(seen) + ".tmp\" \"" + core::utf8_from_path(seen) + "\"\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The script's folder comes first so that it is found before a real xdg-open. The system folders
  // stay on PATH because the script itself needs mv.
  env.set("PATH", (core::utf8_from_path(bin) + ":/usr/bin:/bin").c_str());
}

// The opener is a process of its own and may still be running when the command has already
// answered, so the file is polled for before it is read.
std::string wait_for_text(const fs::path& file) {
  (void)kestrova_test::eventually([&] { return fs::exists(file); });
  return kestrova_test::read_text(file);
}

TEST_F(Dispatch, OpenInstallDirShowsOnlyTheStoredFolder) {
  const fs::path seen = tmp_ / "opened.txt";
  use_recording_opener(env_, tmp_ / "bin", seen);
  start();

  EXPECT_EQ(answer("open_install_dir"), "error: Még nincs beállított telepítési mappa.");
  const fs::path client = tmp_ / "games" / "HighFive";
  fs::create_directories(client);
  ASSERT_EQ(answer("set_install_dir", R"({"path": ")" + core::utf8_from_path(client) + R"("})"), json_string(client));
  // The folder is still stored but gone from the disk, which is a different refusal from having
  // none stored. fs::remove works here because the folder is empty.
  fs::remove(client);
  EXPECT_EQ(answer("open_install_dir"), "error: A telepítési mappa még nem létezik: " + core::utf8_from_path(client));
  EXPECT_FALSE(fs::exists(seen));

  fs::create_directories(client);
  // A path from the page is not read: the stored folder is what opens.
  EXPECT_EQ(answer("open_install_dir", R"({"path": "/etc"})"),
            R"({"opened":true,"path":)" + json_string(client) + "}");
  // The script prints one argument per line, so a single line means the stored folder was the sole
  // argument.
  EXPECT_EQ(wait_for_text(seen), core::utf8_from_path(client) + "\n");

  // This folder is not created, so the lookup of xdg-open finds nothing and its reason ends up in
  // the reply.
  env_.set("PATH", (tmp_ / "empty").c_str());
  EXPECT_EQ(answer("open_install_dir"), "error: A telepítési mappa nem nyitható meg: xdg-open was not found");
}

TEST(LauncherLogName, OneFileADayNamedByItsUtcDate) {
  using namespace std::chrono;
  const sys_days day = year{2026} / December / 13;
  EXPECT_EQ(shell::log_file_name(day), "launcher-2026-12-13.log");
  // The last second of the day still belongs to the same file.
  EXPECT_EQ(shell::log_file_name(day + hours(23) + minutes(59) + seconds(59)), "launcher-2026-12-13.log");
  // 13 December plus 19 days would be 32 December, so the name has to roll over to 1 January of
  // the next year.
  EXPECT_EQ(shell::log_file_name(day + days(19)), "launcher-2027-01-01.log");
}

TEST_F(Dispatch, DayLogTellsJobsTheirErrorsAndLauncherStagesAndItsFolderOpens) {
  config_.release_origin = "https://127.0.0.1:1";  // nothing listens: the job fails at once
  // The fourth value is the log folder, which makes this launcher write a day log; the one that
  // start() sets up at the end of the test has none.
  auto app = shell::setup_app({config_, {"--window"}, nullptr, tmp_ / "logs"});
  ASSERT_THAT(app, IsOk());
  app_ = std::move(*app);
  const fs::path client = tmp_ / "games" / "HighFive";
  fs::create_directories(client);
  ASSERT_THAT(call("set_install_dir", R"({"path": ")" + core::utf8_from_path(client) + R"("})"), IsOk());

  auto failed = call("check_update", R"({"force": true})");
  ASSERT_THAT(failed, FailsWith(testing::_));
  answer("get_launcher_update_status");
  // The second query finds the same stage. The expected log has one "launcher update" line, so a
  // repeated stage is not written again.
  answer("get_launcher_update_status");

  std::string logged;
  // Reads every file in the folder, because a run across midnight UTC would spread its lines over
  // two days.
  for (const auto& file : fs::directory_iterator(tmp_ / "logs")) {
    EXPECT_EQ(core::utf8_from_path(file.path().filename()).rfind("launcher-", 0), 0u) << file.path();
    logged += kestrova_test::read_text(file.path());
  }
  std::vector<std::string> lines;
  // Cuts the text at its newlines. The last line has to end in one as well, since the position
  // after it is what ends the loop.
  for (std::size_t at = 0; at < logged.size();) {
    const auto end = logged.find('\n', at);
    lines.push_back(logged.substr(at, end - at).substr(21));  // without "YYYY-MM-DDTHH:MM:SSZ "
    at = end + 1;
  }
  // The failure line carries the same text that the command returned, so the log and the page tell
  // the same story.
  EXPECT_EQ(lines, (std::vector<std::string>{"check_update started: " + core::utf8_from_path(client) + " (force)",
                                             "check_update failed: " + failed.error(), "launcher update: (none)"}));

  const fs::path seen = tmp_ / "opened.txt";
  use_recording_opener(env_, tmp_ / "bin", seen);
  EXPECT_EQ(answer("open_logs_dir"), R"({"opened":true,"path":)" + json_string(tmp_ / "logs") + "}");
  EXPECT_EQ(wait_for_text(seen), core::utf8_from_path(tmp_ / "logs") + "\n");

  start();  // a launcher without a day log
  EXPECT_EQ(answer("open_logs_dir"), "error: Ez a launcher nem ír naplót.");
}

TEST_F(Dispatch, PickInstallDirUsesTheWindowsDialog) {
  start();
  EXPECT_EQ(answer("pick_install_dir"), "error: A mappaválasztó nem nyitható meg.")
      << "without a window there is no dialog";

  fs::create_directories(tmp_ / "games");
  // The chosen folder already holds something. What gets stored is a Kestrova-HighFive folder
  // below it, not the chosen folder itself.
  write_text(tmp_ / "games" / "notes.txt", "x");
  FixedDialog dialog(tmp_ / "games");
  app_->folder_dialog = &dialog;
  // canonical() needs an existing path and the subfolder is not there yet, so just the parent is
  // resolved.
  const std::string stored = core::utf8_from_path(fs::canonical(tmp_ / "games") / "Kestrova-HighFive");
  EXPECT_EQ(answer("pick_install_dir"), core::Json(stored).dump());
  EXPECT_EQ(answer("get_install_dir"), core::Json(stored).dump());
}

TEST_F(Dispatch, LocalTestModeUsesItsOwnFileForcesTheLocalClientAndSavesNothing) {
  // A normal settings file that the test mode must not read or touch.
  fs::create_directories(settings_folder());
  // The profile, the concurrency of 9 and the rate limit of 5 all differ from what is expected
  // below, so reading the wrong file would show.
  const std::string normal = R"(["interlude", {"interlude": "/x"}, ["hu", false, true], 9, 5])";
  write_text(settings_file(), normal);
  // The test mode's own file, with a profile and folder it overrides.
  const fs::path test_file = settings_folder() / "sentrix-test-settings.json";
  const std::string own = R"(["interlude", {"h5": "/elsewhere"}, ["en", true, false], 3, 0])";
  write_text(test_file, own);

  int discoveries = 0;
  // The callback counts its calls. The test mode has its client folder fixed, so the count must
  // stay at 0.
  auto app = setup({"--window", "--verbose", core::command_line::kSentrixLocalTest}, [&] {
    ++discoveries;
    return std::optional<fs::path>(tmp_ / "found");
  });
  ASSERT_THAT(app, IsOk());
  app_ = std::move(*app);
  EXPECT_TRUE(app_->test_mode);
  EXPECT_EQ(app_->store->file(), test_file);
  EXPECT_EQ(discoveries, 0);

  // Concurrency 3 comes from the test mode's file, while the project is h5 although that file says
  // interlude: stored values are kept except for the forced ones.
  EXPECT_EQ(answer("get_ui_config"), R"({"concurrency":3,"mode":"native-local","project":"h5","rateLimit":0})");
  EXPECT_EQ(answer("get_install_dir"), core::Json(core::utf8_from_path(tmp_ / "local-client")).dump());
  // The forced profile and folder exist in memory alone; the start does not write them back.
  EXPECT_EQ(read_text(test_file), own);
  EXPECT_EQ(read_text(settings_file()), normal);
  EXPECT_EQ(list_tree(config_home_),
            (std::vector<std::string>{"com.kestrova.launcher", "com.kestrova.launcher/sentrix-test-settings.json",
                                      "com.kestrova.launcher/settings.json"}));

  // A change in the test mode goes to the test mode's file only.
  EXPECT_EQ(answer("set_concurrency", R"({"value": 2})"), "true");
  EXPECT_EQ(read_text(settings_file()), normal);
  auto reread = settings::load_settings_file(test_file);
  ASSERT_THAT(reread, IsOk());
  EXPECT_EQ(reread->concurrency, 2);
}

TEST_F(Dispatch, LocalTestModeWithoutAFileCreatesNone) {
  auto app = setup({core::command_line::kSentrixLocalTest});
  ASSERT_THAT(app, IsOk());
  app_ = std::move(*app);
  // The local client is reported even though no settings file names it.
  EXPECT_EQ(answer("get_install_dir"), core::Json(core::utf8_from_path(tmp_ / "local-client")).dump());
  EXPECT_TRUE(list_tree(config_home_).empty());
}

TEST_F(Dispatch, NormalStartStoresADiscoveredClientOnlyWhenNoneIsStored) {
  // Counts how often the setup asks for a client, which tells a skipped search apart from one
  // whose result was dropped.
  int discoveries = 0;
  const fs::path found = tmp_ / "origin" / "HighFive";
  fs::create_directories(found);
  auto discover = [&] {
    ++discoveries;
    return std::optional<fs::path>(found);
  };
  {
    auto app = setup({}, discover);
    ASSERT_THAT(app, IsOk());
    app_ = std::move(*app);
    EXPECT_FALSE(app_->test_mode);
    EXPECT_EQ(app_->store->file(), settings_file());
    EXPECT_EQ(discoveries, 1);
    EXPECT_EQ(answer("get_install_dir"), core::Json(core::utf8_from_path(found)).dump());
    auto saved = settings::load_settings_file(settings_file());
    ASSERT_THAT(saved, IsOk());
    // The found client is saved as the h5 folder, and in the file, not just in memory.
    EXPECT_EQ(saved->install_dirs.at("h5"), core::utf8_from_path(found));
  }
  {
    // A stored folder is never replaced by the discovery.
    auto app = setup({}, discover);
    ASSERT_THAT(app, IsOk());
    // Still 1: the second start found the stored folder and did not call the discovery at all.
    EXPECT_EQ(discoveries, 1);
  }
  {
    // Nothing found: nothing stored, nothing written.
    TempFolder other;
    // Moves the settings to an empty folder, since the folder stored by the first block would
    // otherwise keep the discovery from being asked.
    env_.set("XDG_CONFIG_HOME", other.path().c_str());
    auto app = setup({}, [] { return std::optional<fs::path>(); });
    ASSERT_THAT(app, IsOk());
    EXPECT_TRUE(list_tree(other.path()).empty());
  }
}

// A client under Program Files: found, but every update there would end in
// "Access is denied". It is not stored; the client status names it and what
// to do, and the folder gets no trace of the check.
TEST_F(Dispatch, DiscoveredClientInAFolderThatCannotBeWrittenIsNotStored) {
  const fs::path found = tmp_ / "Program Files" / "Kestrova";
  fs::create_directories(found);
  // Held in an optional so that the test can end the mount halfway and start the launcher again on
  // the same folder.
  std::optional<kestrova_test::SmallFileSystem> mounted;
  // A read-only mount refuses writes even to a privileged process, which permission bits alone
  // would not stop.
  mounted.emplace(found, 1 << 20, /*read_only=*/true);
  if (!mounted->error().empty()) GTEST_SKIP() << "cannot mount a read-only file system: " << mounted->error();
  auto app = setup({}, [&] { return std::optional<fs::path>(found); });
  ASSERT_THAT(app, IsOk());
  app_ = std::move(*app);

  EXPECT_EQ(answer("get_install_dir"), "null");
  EXPECT_FALSE(fs::exists(settings_file())) << "nothing to save";
  auto status = call("get_update_status");
  ASSERT_THAT(status, IsOk());
  // The notice travels in the ordinary update status, with the folder as its destination, so the
  // page needs no extra command for it.
  EXPECT_EQ((*status)["stage"], "folder-not-writable");
  EXPECT_EQ((*status)["destination"], core::utf8_from_path(found));
  EXPECT_EQ((*status)["message"],
            "A launcher talált itt egy klienst, de nem írhat a mappájába, ezért nem ezt használja: " +
                core::utf8_from_path(found) +
                ". Válassz egy mappát, amelybe írhatsz, a telepítési beállításokban. (A telepítési mappa nem "
                "írható: Read-only file system (os error 30))");
  // Looking at the folder while it is still mounted shows that the writing check left no file
  // behind.
  EXPECT_TRUE(fs::is_empty(found));

  // The next start looks again and stores the folder once it can be written.
  mounted.reset();
  app = setup({}, [&] { return std::optional<fs::path>(found); });
  ASSERT_THAT(app, IsOk());
  app_ = std::move(*app);
  EXPECT_EQ(answer("get_install_dir"), core::Json(core::utf8_from_path(found)).dump());
  // Once the folder is stored, the earlier notice must be gone from the status.
  EXPECT_EQ(answer("get_update_status").find("folder-not-writable"), std::string::npos);
}

TEST_F(Dispatch, FailedSaveOfADiscoveredClientStopsTheStart) {
  fs::create_directories(settings_folder());
  // Valid settings with no folder stored, so the setup gets past loading and asks the discovery.
  // The start then fails at the save and not earlier.
  const std::string text = R"(["h5", {}, ["en", true, false], 4, 0])";
  write_text(settings_file(), text);
  kestrova_test::ImmutableFile read_only(settings_file());
  if (!read_only.error().empty()) GTEST_SKIP() << "immutable flag not available here: " << read_only.error();
  fs::create_directories(tmp_ / "found");
  auto app = setup({}, [&] { return std::optional<fs::path>(tmp_ / "found"); });
  EXPECT_THAT(app, FailsWith("Konfiguráció cserélési hiba."));
  EXPECT_EQ(read_text(settings_file()), text);
}

TEST_F(Dispatch, BrokenSettingsFileStopsTheSetupAndStaysUnchanged) {
  fs::create_directories(settings_folder());
  struct Case {
    const char* what;
    const char* text;
    // True where the text can be read but holds a value that is not allowed, which gives the fixed
    // validation sentence. False where another error is expected: 300 is refused differently from
    // 0.
    bool validation;
  } cases[] = {
      {"concurrency 0", R"(["h5", {}, ["en", true, false], 0, 0])", true},
      {"unknown profile", R"(["classic", {}, ["en", true, false], 4, 0])", true},
      {"concurrency 300", R"(["h5", {}, ["en", true, false], 300, 0])", false},
      {"not JSON", R"({"project": "h5",)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(settings_file(), c.text);
    bool discovered = false;
    auto app = setup({}, [&] {
      discovered = true;
      return std::optional<fs::path>(tmp_ / "found");
    });
    const std::string validation = "Hibás launcherbeállítás; az eredeti fájl megmaradt.";
    using Text = testing::Matcher<const std::string&>;
    // Eq and Ne are different types, so both are wrapped in one matcher type for the conditional
    // to choose between them.
    ASSERT_THAT(app, FailsWith(c.validation ? Text(testing::Eq(validation)) : Text(testing::Ne(validation))));
    EXPECT_EQ(shell::start_failure_line(app.error()), "Az Kestrova launcher nem indítható.: " + app.error());
    // The setup stops at the settings file and does not go on to look for a client.
    EXPECT_FALSE(discovered);
    EXPECT_EQ(read_text(settings_file()), c.text);
    // No repaired copy, backup or temporary file may appear next to the damaged one.
    EXPECT_EQ(list_tree(settings_folder()), std::vector<std::string>{"settings.json"});
  }
}

TEST_F(Dispatch, TestModeSwitchCountsAnywhereButOnlyAsAWholeArgument) {
  struct Case {
    // The switch may stand at any position and beside other switches. An added value, capital
    // letters or a single dash make it a different argument, and an empty list means a normal
    // start.
    std::vector<std::string> args;
    bool test_mode;
  } cases[] = {
      {{"--sentrix-local-test"}, true},
      {{"a", "b", "--sentrix-local-test"}, true},
      {{"--launcher-build-info", "--sentrix-local-test"}, true},
      {{}, false},
      {{"--sentrix-local-test=1"}, false},
      {{"--SENTRIX-LOCAL-TEST"}, false},
      {{"-sentrix-local-test"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(shell::is_test_mode(c.args), c.test_mode);
  }
}

}  // namespace

