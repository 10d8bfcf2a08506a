// The updater's commands through the real dispatcher of a launcher process
// whose settings live in a temporary folder.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "updater/served_release.hpp"
#include "shell/app_state.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace updater_test;

// Sends updater commands to an app state set up in the test process, against a small release that
// the fixture publishes on its own server. Jobs are run directly with run_job on the same updater
// the commands report on, so a status query afterwards shows what the job left behind. The derived
// fixture further down starts from an installed client and checks that a move either carries the
// release files and the stored folder over together or changes neither.
class UpdaterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    release_.publish({{"System/L2.exe", "game executable"}, {"System/Interface.u", "interface package"}});
    fs::create_directories(tmp_ / "config");
    env_.set("XDG_CONFIG_HOME", core::utf8_from_path(tmp_ / "config").c_str());
    // XDG_CONFIG_HOME has to be set by now, or the settings would not land in the temporary
    // folder.
    auto app = shell::setup_app({release_.config(), {"--window"}, nullptr});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  // For commands that are expected to succeed. A refusal is recorded as a test failure and comes
  // back as an "error: " string, so the comparison in the caller prints the refusal too. Tests
  // that want a refusal call shell::dispatch themselves. The streamed message is built only when
  // the expectation fails, so error() is not asked of a good reply.
  core::Json answer(std::string_view command, const core::Json& args = core::Json::object()) {
    auto reply = shell::dispatch(*app_, command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? *reply : core::Json("error: " + reply.error());
  }

  // Destruction runs in reverse order: the app state goes first, then the server, the environment
  // and the folder it was set up with. Keep app_ last.
  TempFolder tmp_;
  kestrova_test::ScopedEnv env_;
  ServedRelease release_;
  std::unique_ptr<shell::AppState> app_;
};

TEST_F(UpdaterCommands, StatusBeforeAnyJobIsEmpty) {
  // Counters start at 0 and texts empty, but the rate and the remaining time are null: not known
  // is kept apart from a measured 0.
  EXPECT_EQ(answer("get_update_status"), core::parse_json(R"({
      "stage": "", "file": "", "destination": "", "operation": "",
      "fileTotalBytes": 0, "fileCompletedBytes": 0, "totalFiles": 0, "checkedFiles": 0,
      "recentActions": [], "totalBytes": 0, "completedBytes": 0, "pendingFiles": 0,
      "completedFiles": 0, "reusedBytes": 0, "origin": "", "passedOverOrigin": "", "version": "", "message": "",
      "bytesPerSecond": null,
      "secondsLeft": null})")
                                            .value());
  EXPECT_EQ(answer("is_seeding"), core::Json(false));
}

TEST_F(UpdaterCommands, PauseFlipsAndCancelClearsItWithoutTouchingTheNextJob) {
  EXPECT_EQ(answer("pause_update"), (core::Json{{"paused", true}}));
  EXPECT_EQ(answer("pause_update"), (core::Json{{"paused", false}}));
  // The command is a toggle, so this third call leaves the updater paused and gives the cancel
  // below a pause to clear.
  EXPECT_EQ(answer("pause_update"), (core::Json{{"paused", true}}));
  EXPECT_EQ(answer("cancel_update"), core::Json(true));
  EXPECT_FALSE(app_->updater->control.paused());
  // The cancel flag is still set when the next job starts. That job ending in "ready" shows that a
  // new run does not inherit it.
  EXPECT_TRUE(app_->updater->control.cancelled());

  // Guards events in case the updater reports from a thread other than the test's.
  std::mutex mutex;
  std::vector<std::pair<std::string, core::OrderedJson>> events;
  app_->events = [&](std::string_view name, const core::OrderedJson& payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
  };
  auto done = run_job(*app_->updater, release_.config(), tmp_ / "HighFive");
  ASSERT_TRUE(done) << done.error();

  // The page sees the final record both ways: polled and as the last event.
  const core::Json status = answer("get_update_status");
  // to_json keeps the record's key order while the command answers with sorted keys, so the record
  // is converted before the two are compared.
  EXPECT_EQ(status, core::to_sorted_json(updater::to_json(*done)));
  EXPECT_EQ(status["stage"], "ready");
  EXPECT_EQ(status["completedFiles"], 2);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(events.empty());
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "update-progress");
  EXPECT_EQ(events.back().second, updater::to_json(*done));
  // The event keeps the record's own key order.
  std::vector<std::string> keys;
  for (const auto& item : events.back().second.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "file", "destination", "operation", "fileTotalBytes",
                                            "fileCompletedBytes", "totalFiles", "checkedFiles", "recentActions",
                                            "totalBytes", "completedBytes", "pendingFiles", "completedFiles", "reusedBytes",
                                            "origin", "passedOverOrigin", "version", "message", "bytesPerSecond", "secondsLeft"}));
  const auto& action = events.back().second["recentActions"].at(0);
  std::vector<std::string> action_keys;
  for (const auto& item : action.items()) action_keys.push_back(item.key());
  EXPECT_EQ(action_keys, (std::vector<std::string>{"operation", "file", "destination"}));
  // The callback refers to the local mutex and vector, and app_ outlives this test body, so it is
  // detached before they go.
  app_->events = nullptr;
}

TEST_F(UpdaterCommands, ReleaseStatusFollowsTheHighFiveFolderOnly) {
  const core::Json unconfigured{{"configured", false}, {"required", false}};
  EXPECT_EQ(answer("get_client_release_status"), unconfigured);
  EXPECT_EQ(release_.server().request_count(kManifestPath), 0) << "no folder, no network";

  fs::create_directories(tmp_ / "HighFive");
  answer("set_install_dir", {{"path", core::utf8_from_path(tmp_ / "HighFive")}});
  std::uint64_t total = 0;
  // Sums the files published in SetUp: "game executable" has 15 bytes and "interface package" 17,
  // so totalBytes is 32.
  for (const auto& f : release_.files()) total += f.content.size();
  const core::Json required{{"configured", true},
                            {"installed", false},
                            {"required", true},
                            {"totalBytes", total},
                            {"version", "2026.11-h5"}};
  EXPECT_EQ(answer("get_client_release_status"), required);

  // Another active profile changes neither the folder asked about nor the address.
  answer("set_project", {{"id", "interlude"}});
  EXPECT_EQ(answer("get_client_release_status"), required);
  // manifestConfigured follows the active profile and is false for interlude, while manifestUrl
  // still names the High Five manifest.
  EXPECT_EQ(answer("get_resource_info"),
            (core::Json{{"manifestConfigured", false}, {"manifestUrl", release_.server().url(kManifestPath)}}));
}

// Adds a client that is already installed in old_ and stored in the settings, plus one file that
// the release does not know.
class MoveInstallDirCommand : public UpdaterCommands {
 protected:
  void SetUp() override {
    UpdaterCommands::SetUp();
    fs::create_directories(old_);
    answer("set_install_dir", {{"path", core::utf8_from_path(old_)}});
    auto installed = run_job(*app_->updater, release_.config(), old_);
    ASSERT_TRUE(installed) << installed.error();
    // Not part of the release, so a move has to leave it where it is.
    write_text(old_ / "player.txt", "mine");
  }

  std::string settings_text() { return read_text(app_->store->file()); }

  // The initializer may use tmp_ because the base class is built first.
  fs::path old_ = tmp_ / "Old" / "HighFive";
};

TEST_F(MoveInstallDirCommand, MovesTheClientAndStoresTheNewFolder) {
  const auto to = tmp_ / "New";
  fs::create_directories(to);
  EXPECT_EQ(answer("move_install_dir", {{"path", core::utf8_from_path(to)}}), core::Json(core::utf8_from_path(to)));
  EXPECT_EQ(answer("get_install_dir"), core::Json(core::utf8_from_path(to)));
  EXPECT_NE(settings_text().find(core::utf8_from_path(to)), std::string::npos);
  for (const auto& f : release_.files()) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read_text(to / f.path), f.content);
    // Gone from the old folder as well: the files are moved, not copied.
    EXPECT_FALSE(fs::exists(old_ / f.path));
  }
  EXPECT_EQ(read_text(old_ / "player.txt"), "mine");
  EXPECT_EQ(answer("get_update_status")["stage"], "moved");
  // A move occupies the updater like any job. Were the flag left set, the next move would be
  // refused with the "while a job runs" text below.
  EXPECT_FALSE(app_->updater->running);
}

// The new folder could not be stored after the move: nothing moves.
TEST_F(MoveInstallDirCommand, ASettingsFileThatCannotBeWrittenRefusesTheMoveBeforeAnythingMoves) {
  const auto to = tmp_ / "New";
  fs::create_directories(to);
  const auto settings_before = settings_text();
  const auto files_before = kestrova_test::list_tree(old_);
  // Keeps the settings file readable but makes replacing it fail. The flag is not available on
  // every system, hence the skip.
  kestrova_test::ImmutableFile read_only(app_->store->file());
  if (!read_only.error().empty()) GTEST_SKIP() << "immutable flag not available here: " << read_only.error();
  auto reply = shell::dispatch(*app_, "move_install_dir", {{"path", core::utf8_from_path(to)}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Konfiguráció cserélési hiba.");
  EXPECT_EQ(settings_text(), settings_before);
  EXPECT_EQ(kestrova_test::list_tree(old_), files_before);
  // An empty target shows that the refusal comes before the first file is copied, not after a copy
  // that was undone.
  EXPECT_TRUE(kestrova_test::list_tree(to).empty());
}

TEST_F(MoveInstallDirCommand, RefusalsLeaveSettingsAndFilesAsTheyWere) {
  KESTROVA_SKIP_WITHOUT_LINKS();
  fs::create_directories(tmp_ / "real");
  kestrova_test::make_file_link(tmp_ / "real", tmp_ / "link");
  fs::create_directories(old_ / "Inside");
  const auto settings_before = settings_text();
  const auto files_before = kestrova_test::list_tree(old_);
  struct Case {
    const char* what;
    core::Json args;
    std::string text;
    // Set in the last case alone. Its path is an existing, unlinked folder outside the old one, so
    // the refusal can come from nothing but the running job.
    bool job_running = false;
  } cases[] = {
      {"no path", core::Json::object(), "Hiányzó vagy hibás paraméter: path"},
      {"a relative path", {{"path", "New"}}, "Létező, abszolút telepítési könyvtár szükséges."},
      {"a folder that does not exist",
       {{"path", core::utf8_from_path(tmp_ / "missing")}},
       "Létező, abszolút telepítési könyvtár szükséges."},
      {"a link", {{"path", core::utf8_from_path(tmp_ / "link")}}, "Linkelt telepítési útvonal nem használható."},
      {"inside the old folder",
       {{"path", core::utf8_from_path(old_ / "Inside")}},
       "Az új telepítési mappa nem lehet a régin belül, és a régi sem az újon belül."},
      {"while a job runs", {{"path", core::utf8_from_path(tmp_ / "real")}}, "Már fut kliensfrissítés.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No job really runs; the flag is raised by hand. It is lowered right after the call, before
    // ASSERT_FALSE can leave the test.
    app_->updater->running = c.job_running;
    auto reply = shell::dispatch(*app_, "move_install_dir", c.args);
    app_->updater->running = false;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.text);
    EXPECT_EQ(settings_text(), settings_before);
    EXPECT_EQ(answer("get_install_dir"), core::Json(core::utf8_from_path(old_)));
    EXPECT_EQ(kestrova_test::list_tree(old_), files_before);
  }
  // This folder is the link's target and also the path of the last case, so neither refusal may
  // have put anything in it.
  EXPECT_TRUE(kestrova_test::list_tree(tmp_ / "real").empty());
}

}  // namespace

