// launch_game, check_update and start_update through the dispatcher, from an
// empty install folder to three running clients, with the launch records,
// tickets and refusals they leave behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "launch_fixture.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace launch_test {
namespace {

using ::testing::Contains;
using ::testing::MatchesRegex;

std::uint64_t unix_ns(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string sha256_of_file(const fs::path& file) {
  auto digest = core::sha256_hex(core::as_bytes(read_text(file)));
  EXPECT_TRUE(digest) << digest.error();
  return digest ? *digest : std::string();
}

// The clients of a get_launch_status answer: pid -> slot, 0 for an unknown slot.
std::map<std::uint32_t, int> instances(const core::Json& status) {
  std::map<std::uint32_t, int> out;
  for (const auto& instance : status.at("instances")) {
    out[instance.at("pid").get<std::uint32_t>()] = instance.at("slot").is_null() ? 0 : instance.at("slot").get<int>();
  }
  return out;
}

// A folder nobody can add files to, not even root: the immutable flag, or
// where that is not available, no write permission.
class FrozenFolder {
 public:
  explicit FrozenFolder(fs::path folder) : folder_(std::move(folder)) {
    immutable_.emplace(folder_);
    if (!immutable_->error().empty()) {
      immutable_.reset();
      ::chmod(folder_.c_str(), 0500);
    }
  }
  ~FrozenFolder() {
    if (!immutable_) ::chmod(folder_.c_str(), 0700);
  }
  // True when creating a file in it fails.
  bool frozen() const {
    const fs::path probe = folder_ / "probe";
    FILE* file = std::fopen(probe.c_str(), "w");
    if (file == nullptr) return true;
    std::fclose(file);
    fs::remove(probe);
    return false;
  }

 private:
  fs::path folder_;
  std::optional<kestrova_test::ImmutableFile> immutable_;
};

TEST_F(LaunchTest, FirstLaunchUpdatesAnEmptyFolderAndStartsTheClientInSlotOne) {
  ServedClient release;
  start_app(release.config());
  // A space and letters beyond ASCII: the path goes quoted into the argument
  // and as UTF-16 into the record.
  const fs::path install = tmp_ / "Kestrova Árnyék";
  fs::create_directories(install);
  set_install_dir(install);

  const auto before = std::chrono::system_clock::now();
  const core::Json result = launch();
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(result.value("stage", ""), "launched");

  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hudState", "installDir", "launchId", "pid", "slot", "stage",
                                            "trackingWarning"}));
  EXPECT_EQ(result["installDir"], core::utf8_from_path(install));
  EXPECT_EQ(result["slot"], 1);
  EXPECT_EQ(result["hudState"], "bootstrap_requested");
  EXPECT_TRUE(result["trackingWarning"].is_null()) << result.dump();
  const auto pid = result["pid"].get<std::uint32_t>();
  const std::string id = result["launchId"].get<std::string>();
  ASSERT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  char own_pid[9];
  std::snprintf(own_pid, sizeof own_pid, "%08x", static_cast<unsigned>(::getpid()));
  EXPECT_EQ(id.substr(0, 16), "00000000" + std::string(own_pid)) << "the launcher's pid goes into bits 64 to 95";
  const std::uint64_t ns = std::stoull(id.substr(16), nullptr, 16);
  EXPECT_GE(ns, unix_ns(before));
  EXPECT_LE(ns, unix_ns(after));

  // The update ran first and ended ready; every file came once, the manifest
  // twice (the update, then the check before the start).
  const auto seen = stages();
  EXPECT_THAT(seen, Contains("downloading"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "ready");
  EXPECT_EQ(value_of("get_update_status")["stage"], "ready");
  EXPECT_EQ(release.blob_requests(), static_cast<int>(release.file_count()));
  EXPECT_EQ(release.manifest_requests(), 2);
  struct stat exe {};
  ASSERT_EQ(::stat((install / "System" / "L2.exe").c_str(), &exe), 0);
  EXPECT_NE(exe.st_mode & S_IXUSR, 0u) << "the downloaded client must have been made executable";

  // The client runs in System with the quoted record path as its one argument.
  const fs::path record = launches() / (id + ".ini");
  const core::Json run = run_of(install, pid);
  EXPECT_EQ(run["cwd"], core::utf8_from_path(fs::canonical(install / "System")));
  EXPECT_EQ(run["args"], core::Json::array({"-kvaSentrixContext=\"" + core::utf8_from_path(record) + "\""}));

  EXPECT_EQ(record_lines(record),
            (std::vector<std::string>{"[SentrixLaunch]", "SchemaVersion=1", "LaunchId=" + id, "Slot=1", "MaxClients=3",
                                      "Profile=kestrova-h5-p166",
                                      "ClientExe=" + core::utf8_from_path(fs::canonical(install / "System" / "L2.exe")),
                                      "CreatedUnixMs=" + std::to_string(ns / 1000000),
                                      "ModuleSha256=" + sha256_of_file(install / "System" / "KestrovaSentrix.dll")}));

  // The ticket ties the live process to its slot, keys in their fixed order.
  auto identity = platform::query_process_identity(pid);
  ASSERT_TRUE(identity);
  core::OrderedJson ticket = core::OrderedJson::object();
  ticket["pid"] = pid;
  ticket["created"] = identity->created;
  ticket["exe"] = ascii_key(fs::canonical(tmp_.path())) + "\\kestrova árnyék\\system\\l2.exe";
  ticket["slot"] = 1;
  ticket["launchId"] = id;
  EXPECT_EQ(read_text(launches() / ("process-" + std::to_string(pid) + ".json")), *core::dump_compact(ticket));
  EXPECT_EQ(launch_files(""), (std::vector<std::string>{id + ".ini", "process-" + std::to_string(pid) + ".json"}));
}

TEST_F(LaunchTest, ClientsFillSlotsUpToThreeAndAFourthIsRefusedBeforeAnyNetworkAccess) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);

  std::map<std::uint32_t, int> expected;
  const core::Json first = launch();
  ASSERT_EQ(first.value("slot", 0), 1);
  expected[first["pid"].get<std::uint32_t>()] = 1;
  const int blobs = release.blob_requests();
  const std::size_t events = stages().size();

  // With clients running no update runs, but the manifest is checked again.
  for (int slot : {2, 3}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const int manifests = release.manifest_requests();
    const core::Json result = launch();
    EXPECT_EQ(result.value("slot", 0), slot);
    EXPECT_EQ(result.value("hudState", ""), "bootstrap_requested");
    EXPECT_GT(release.manifest_requests(), manifests);
    expected[result.value("pid", 0u)] = slot;
  }
  EXPECT_EQ(release.blob_requests(), blobs);
  EXPECT_EQ(stages().size(), events) << "an update reports progress; none may run";

  core::Json status = value_of("get_launch_status");
  EXPECT_EQ(status["runningClients"], 3);
  EXPECT_EQ(status["maxClients"], 3);
  EXPECT_EQ(status["canLaunch"], false);
  EXPECT_EQ(status["hudState"], "prepared");
  EXPECT_EQ(status["localTest"], false);
  EXPECT_EQ(status["serverLimitEnforced"], false);
  EXPECT_EQ(instances(status), expected);

  const int manifests = release.manifest_requests();
  const auto records = launch_files(".ini");
  EXPECT_EQ(error_of("launch_game"), kLimitText);
  EXPECT_EQ(release.manifest_requests(), manifests);
  EXPECT_EQ(launch_files(".ini"), records);
  EXPECT_EQ(runs(install).size(), 3u);

  // The client in slot 2 ends: its slot is the one the next launch gets.
  std::uint32_t second = 0;
  for (const auto& [pid, slot] : expected) {
    if (slot == 2) second = pid;
  }
  end_process(static_cast<pid_t>(second));
  expected.erase(second);
  status = value_of("get_launch_status");
  EXPECT_EQ(status["runningClients"], 2);
  EXPECT_EQ(status["canLaunch"], true);
  EXPECT_EQ(instances(status), expected);
  EXPECT_EQ(launch().value("slot", 0), 2);
}

TEST_F(LaunchTest, UpdateCommandsRefuseWhileAClientRuns) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);

  EXPECT_EQ(value_of("check_update"), (core::Json{{"stage", "ready"},
                                                  {"version", kReleaseVersion},
                                                  {"downloadedFiles", release.file_count()},
                                                  {"installDir", core::utf8_from_path(install)}}));
  EXPECT_TRUE(runs(install).empty()) << "check_update starts no client";

  const auto pid = launch().value("pid", 0u);
  const int manifests = release.manifest_requests();
  EXPECT_EQ(error_of("check_update"), kCloseClientsText);
  EXPECT_EQ(error_of("start_update"), kCloseClientsText);
  EXPECT_EQ(release.manifest_requests(), manifests);

  end_process(static_cast<pid_t>(pid));
  EXPECT_EQ(value_of("start_update"), (core::Json{{"stage", "ready"},
                                                  {"version", kReleaseVersion},
                                                  {"downloadedFiles", 0},
                                                  {"installDir", core::utf8_from_path(install)}}));
}

TEST_F(LaunchTest, AReleaseWithoutTheSentrixModuleLaunchesPreparedWithAnEmptyDigest) {
  const fs::path source = copy_demo_client(tmp_ / "source");
  fs::remove(source / "System" / "KestrovaSentrix.dll");
  ServedClient release(source);
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);

  const core::Json result = launch();
  EXPECT_EQ(result.value("hudState", ""), "prepared");
  const auto lines = record_lines(launches() / (result.value("launchId", "") + ".ini"));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[8], "ModuleSha256=");
}

TEST_F(LaunchTest, ALaunchThatCannotStartTheClientLeavesNoRecordNoTicketAndNoClient) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& client)> damage;  // of the published client; may be empty
    std::string install_name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"L2.ini missing", [](const fs::path& c) { fs::remove(c / "System" / "L2.ini"); }, "a", kIncompleteText},
      // Without the Sentrix module too: a release may not list it without the lobby library.
      {"KestrovaLobbyTime.dll missing",
       [](const fs::path& c) {
         fs::remove(c / "System" / "KestrovaLobbyTime.dll");
         fs::remove(c / "System" / "KestrovaSentrix.dll");
       },
       "b", kIncompleteText},
      // The release and the check agree on these bytes; only exec refuses them.
      {"L2.exe not a program", [](const fs::path& c) { write_text(c / "System" / "L2.exe", "MZ garbage, not a program"); },
       "c", platform::os_error_text(ENOEXEC)},
      // Paths that cannot go into the quoted argument and the record.
      {"double quote in the path", nullptr, "Kestrova \"H5\"", "Nem támogatott kliensútvonal."},
      {"C1 control character in the path", nullptr, "Kestrova\u0085H5", "Nem támogatott kliensútvonal."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path source = release_kit().demo_client;
    if (c.damage) {
      source = copy_demo_client(tmp_ / "source" / c.name);
      c.damage(source);
    }
    ServedClient release(source);
    start_app(release.config());
    const fs::path install = tmp_ / "install" / c.install_name;
    fs::create_directories(install);
    set_install_dir(install);

    EXPECT_EQ(error_of("launch_game"), c.message);
    EXPECT_EQ(release.manifest_requests(), 2) << "the update and the check both ran before the start";
    EXPECT_EQ(launch_files(""), std::vector<std::string>{}) << "no record and no ticket may remain";
    EXPECT_TRUE(runs(install).empty());
    EXPECT_EQ(value_of("get_launch_status")["runningClients"], 0);
  }
}

TEST_F(LaunchTest, ATicketThatCannotBeWrittenBecomesATrackingWarning) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);

  // The companion starts between the client start and the ticket: the place
  // to take the launch-records folder away.
  std::vector<fs::path> companion_dirs;
  std::optional<FrozenFolder> frozen;
  app_->start_companion = [&](const fs::path& dir) {
    companion_dirs.push_back(dir);
    frozen.emplace(launches());
  };
  const core::Json result = launch();
  ASSERT_TRUE(frozen);
  if (!frozen->frozen()) GTEST_SKIP() << "this system cannot make a folder unwritable for this user";

  EXPECT_EQ(result.value("stage", ""), "launched");
  ASSERT_TRUE(result["trackingWarning"].is_string()) << result.dump();
  EXPECT_NE(result["trackingWarning"], "");
  EXPECT_EQ(companion_dirs, std::vector<fs::path>{install});
  const auto pid = result["pid"].get<std::uint32_t>();
  run_of(install, pid);
  EXPECT_EQ(launch_files(""), std::vector<std::string>{result["launchId"].get<std::string>() + ".ini"})
      << "the record stays, no ticket exists";

  // Without its ticket the client still counts, in an unknown slot.
  const core::Json status = value_of("get_launch_status");
  EXPECT_EQ(instances(status), (std::map<std::uint32_t, int>{{pid, 0}}));
}

TEST_F(LaunchTest, WithoutAStoredFolderTheDefaultFolderBesideTheLauncherIsStoredAndUsed) {
  ServedClient release;
  start_app(release.config());
  fs::create_directories(tmp_ / "bin");
  app_->executable = tmp_ / "bin" / "kestrova-launcher";
  const fs::path expected = tmp_ / "bin" / "HighFive";

  EXPECT_EQ(value_of("check_update").value("installDir", ""), core::utf8_from_path(expected));
  EXPECT_TRUE(fs::is_regular_file(expected / "System" / "L2.exe"));
  const core::Json saved = json(read_text(tmp_ / "config" / "com.kestrova.launcher" / "settings.json"));
  EXPECT_EQ(saved["installDirs"]["h5"], core::utf8_from_path(expected));
}

TEST_F(LaunchTest, TheInterludeProfileHasNoJobCommands) {
  ServedClient release;
  start_app(release.config());
  value_of("set_project", R"({"id":"interlude"})");
  for (const char* command : {"launch_game", "check_update", "start_update"}) {
    EXPECT_EQ(error_of(command), "Az Interlude frissítési csatorna még nem elérhető.") << command;
  }
  EXPECT_EQ(release.server().connection_count(), 0);
  const core::Json saved = json(read_text(tmp_ / "config" / "com.kestrova.launcher" / "settings.json"));
  EXPECT_FALSE(saved["installDirs"].contains("h5")) << "the refusal comes before the default folder is stored";
  EXPECT_FALSE(fs::exists(launches()));
}

TEST_F(LaunchTest, LocalTestModeLaunchesTheVerifiedBundleWithoutTheNetwork) {
  ServedClient release;  // only there to notice any request
  core::Config config = release.config();
  config.local_test_client_dir = tmp_ / "local-client";
  run_release_tool({"demo-client", "--out", core::utf8_from_path(config.local_test_client_dir)});
  start_app(config, {core::command_line::kSentrixLocalTest});

  for (const char* command : {"check_update", "start_update"}) {
    EXPECT_EQ(error_of(command), "Sentrix local test: updates disabled. Start the normal launcher to update.")
        << command;
  }
  const fs::path install = config.local_test_client_dir;
  const core::Json result = launch();
  EXPECT_EQ(result.value("installDir", ""), core::utf8_from_path(install));
  EXPECT_EQ(result.value("slot", 0), 1);
  EXPECT_EQ(result.value("hudState", ""), "bootstrap_requested");
  const auto pid = result.value("pid", 0u);
  run_of(install, pid);
  const auto lines = record_lines(launches() / (result.value("launchId", "") + ".ini"));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[8], "ModuleSha256=" + sha256_of_file(install / "System" / "KestrovaSentrix.dll"));

  const core::Json status = value_of("get_launch_status");
  EXPECT_EQ(status["localTest"], true);
  EXPECT_EQ(instances(status), (std::map<std::uint32_t, int>{{pid, 1}}));
  EXPECT_EQ(release.server().connection_count(), 0);
  EXPECT_TRUE(stages().empty()) << "no update may run";
}

TEST_F(LaunchTest, LocalTestModeRefusesABundleFileThatChanged) {
  core::Config config;
  config.local_test_client_dir = tmp_ / "local-client";
  run_release_tool({"demo-client", "--out", core::utf8_from_path(config.local_test_client_dir)});
  std::string map = read_text(config.local_test_client_dir / "Maps" / "demo.unr");
  map.back() = static_cast<char>(map.back() ^ 1);
  write_text(config.local_test_client_dir / "Maps" / "demo.unr", map);
  start_app(config, {core::command_line::kSentrixLocalTest});

  EXPECT_NE(error_of("launch_game"), "");
  EXPECT_TRUE(runs(config.local_test_client_dir).empty());
  EXPECT_EQ(launch_files(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace launch_test
