// The Windows executables end to end, under Wine in CI: the bridge answers
// every command of the catalogue, the launcher prints its build identity,
// the updater verification run passes against a release served over HTTPS on
// 127.0.0.1 and fails on one flipped byte, an update installs a client into
// C:\Játékok\Kestrova, and launches start the Windows stand-in client there
// in three slots with their UTF-16LE records and tickets, the census going
// through the process snapshot; and the self-update end-to-end mode updates
// two throw-away copies of the test launcher (PE executables) through the
// real helper processes, keeping the first and rolling the second back; a
// lone launcher among planted DLLs installs only itself and loads none of
// them, and its window mode, without a WebView2 runtime (Wine has none), ends
// with the start failure that tells the player what to install (in a message
// box where it has no standard error). The release is made by the
// release tool (its demo client, whose game executable is the Windows stand-in
// client) and signed with the key the test build of the launcher trusts.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "launch/client_job.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "self_update/launcher_files.hpp"
#include "settings/settings.hpp"
#include "shell/command_catalog.hpp"
#include "shell/default_config.hpp"
#include "support/child_process.hpp"
#include "support/leftover_processes.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tls_server.hpp"
#include "updater/update_job.hpp"
#include "updater/updater_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using kestrova_test::read_text;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

const fs::path kKeys = core::path_from_utf8(KESTROVA_SELFTEST_KEYS);
const fs::path kTls = core::path_from_utf8(KESTROVA_SELFTEST_TLS);
constexpr const char* kReleaseVersion = "2026.12-h5";

// The project's TLS test server serving `root` on the port the self-update
// test build asks for.
core::Result<kestrova_test::TestTlsServer> serve_for_selftest(const fs::path& root) {
  kestrova_test::TestTlsServer::Options options;
  options.root = root;
  options.identity = {kTls / "server.pem", kTls / "server-key.pem"};
  options.port = KESTROVA_SELFTEST_PORT;
  return kestrova_test::TestTlsServer::start(std::move(options));
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Every file below `folder` with its content, by relative path.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[core::generic_utf8_from_path(fs::relative(entry.path(), folder))] = read_text(entry.path());
  }
  return files;
}

// The lines of a launch record: UTF-16LE after its byte-order mark, each
// line ended by CR LF.
std::vector<std::string> record_lines(const fs::path& file) {
  const std::string bytes = read_text(file);
  EXPECT_TRUE(bytes.starts_with(std::string("\xFF\xFE", 2))) << file;
  EXPECT_EQ(bytes.size() % 2, 0u) << file;
  std::wstring text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) {
      ADD_FAILURE() << "unterminated last line in " << file;
      break;
    }
    lines.push_back(core::utf8_from_path(fs::path(text.substr(start, end - start))));
    start = end + 2;
  }
  return lines;
}

// The x86 Visual C++ runtime of the required version is no part of Wine,
// and its installer comes from Microsoft: this step sees it installed.
class InstalledRuntime final : public launch::VcRuntimeHost {
 public:
  bool runtime_present() override { return true; }
  std::optional<launch::VcVersion> registry_version() override { return launch::VcVersion{14, 44, 35211, 0}; }
  core::Result<fs::path> make_temp_folder() override { return core::fail(std::string("not asked")); }
  launch::SignerCheck check_signer(const fs::path&) override { return {1, std::nullopt}; }
  core::Result<std::uint32_t> run_installer(const fs::path&, const std::string&) override {
    return core::fail(std::string("not asked"));
  }
};

class WindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_ / "data"); }
  // Also after a failed assertion: no copy of a launcher the test installed
  // outlives it.
  void TearDown() override { EXPECT_TRUE(kestrova_test::end_processes_below(tmp_.path(), 20s)); }

  // Runs a Windows program of this build with its per-user data folder in
  // the test's temporary folder.
  kestrova_test::ChildResult run(const std::string& program, std::vector<std::string> args, std::string input = "") {
    kestrova_test::ChildOptions options;
    options.args = std::move(args);
    options.input = std::move(input);
    options.env = {{"LOCALAPPDATA", core::utf8_from_path(tmp_ / "data")}};
    auto result = kestrova_test::run_child(program, options);
    EXPECT_EQ(result.spawn_error, "");
    return result;
  }

  // The release tool's demo client, published with the test launcher's key
  // and served on the test launcher's port with the certificate it trusts.
  void serve_release() {
    const fs::path client = tmp_ / "client";
    const fs::path site = tmp_ / "site";
    auto made = run(KESTROVA_RELEASE_TOOL, {"demo-client", "--out", core::utf8_from_path(client)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto published = run(KESTROVA_RELEASE_TOOL,
                         {"publish-client", "--key", core::utf8_from_path(kKeys / "release-secret.key"), "--version",
                          kReleaseVersion, "--source", core::utf8_from_path(client), "--out", core::utf8_from_path(site)});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    client_ = client;
    site_ = site;
    auto server = serve_for_selftest(site);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
  }

  // What the test launcher was built with, for an update in this process.
  core::Config release_config() const {
    core::Config config;
    config.release_origin = server_->origin();
    config.release_public_key = trimmed(read_text(kKeys / "release-public.key"));
    config.extra_ca_file = core::utf8_from_path(kTls / "ca.pem");
    config.network_retry_waits = {};
    return config;
  }

  // The served blob of the client file `path` (its manifest path).
  fs::path blob_of(const std::string& path) const {
    auto digest = core::sha256_hex(core::as_bytes(read_text(client_ / core::path_from_utf8(path))));
    EXPECT_TRUE(digest);
    return site_ / "updater" / "blobs" / digest.value_or("");
  }

  TempFolder tmp_;
  fs::path client_;
  fs::path site_;
  std::optional<kestrova_test::TestTlsServer> server_;
};

TEST_F(WindowsEndToEnd, BridgeAnswersEveryCommandOfTheCatalogue) {
  auto catalog = core::parse_json(std::string(shell::command_catalog_text()));
  ASSERT_THAT(catalog, kestrova_test::IsOk());
  std::string session;
  std::set<std::string> ids;
  for (const auto& command : *catalog) {
    const std::string name = command.at("name").get<std::string>();
    // The client jobs would go to the release server of the normal build.
    if (name == "check_update" || name == "start_update" || name == "launch_game") continue;
    core::Json request = {{"id", name}, {"command", name}, {"args", core::Json::object()}};
    session += request.dump() + "\n";
    ids.insert(name);
  }
  auto result = run(KESTROVA_BRIDGE_EXE, {}, session);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto lines = kestrova_test::split_lines(result.out);
  EXPECT_TRUE(lines.complete);
  std::set<std::string> answered;
  for (const auto& line : lines.lines) {
    auto reply = core::parse_json(line);
    ASSERT_THAT(reply, kestrova_test::IsOk()) << line;
    ASSERT_TRUE(reply->contains("id")) << line;
    EXPECT_NE(reply->contains("ok"), reply->contains("error")) << line;
    EXPECT_TRUE(answered.insert((*reply)["id"].get<std::string>()).second) << "answered twice: " << line;
  }
  EXPECT_EQ(answered, ids);
  const auto versions = run(KESTROVA_BRIDGE_EXE, {}, R"({"id": 1, "command": "launcher_version", "args": {}})" "\n");
  EXPECT_EQ(versions.out, R"({"id":1,"ok":)" + core::Json(shell::default_config().launcher_version).dump() + "}\n");
}

TEST_F(WindowsEndToEnd, LauncherPrintsItsBuildIdentity) {
  auto result = run(KESTROVA_LAUNCHER_EXE, {core::command_line::kLauncherBuildInfo});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, R"({"selfUpdate":1,"sequence":)" + std::to_string(shell::default_config().build_sequence) +
                            R"(,"version":)" + core::Json(shell::default_config().launcher_version).dump() + "}\n");
  EXPECT_EQ(result.err, "");
}

// The message box a launcher process below `folder` shows: its text, after
// OK was pressed on it as a user would. Nullopt when no process below
// `folder` shows one before all of them have ended (or 60 s passed).
std::optional<std::string> answer_message_box(const fs::path& folder) {
  struct Search {
    std::vector<std::uint32_t> pids;
    HWND found = nullptr;
  };
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    Search search{kestrova_test::processes_below(folder)};
    if (search.pids.empty()) return std::nullopt;
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(window, &pid);
          wchar_t title[64] = {};
          ::InternalGetWindowText(window, title, 64);
          if (std::wstring(title) == L"Kestrova Launcher" && ::IsWindowVisible(window) &&
              std::find(s->pids.begin(), s->pids.end(), pid) != s->pids.end()) {
            s->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) {
      // A message box's text is its static control 0xFFFF.
      wchar_t text[2048] = {};
      ::GetDlgItemTextW(search.found, 0xFFFF, text, 2048);
      ::PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return core::utf8_from_path(fs::path(std::wstring(text)));
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Waits until no process runs below `folder` (at most 30 s).
bool none_below(const fs::path& folder) {
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (kestrova_test::processes_below(folder).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// DLL names a Windows program might load from its own folder: the WebView2
// loader, and the system DLLs the launcher uses that are not KnownDLLs.
constexpr const char* kPlantedDlls[] = {"WebView2Loader.dll", "crypt32.dll", "bcrypt.dll",
                                        "version.dll",        "wintrust.dll", "winhttp.dll"};

// Puts a copy of `exe` into `folder` among DLLs that announce their loading,
// as a downloaded launcher lies among other downloads; gives its new path.
fs::path plant_beside(const fs::path& folder, const fs::path& exe, const std::string& name = "kestrova-launcher.exe") {
  fs::create_directories(folder);
  const fs::path copy = folder / core::path_from_utf8(name);
  fs::copy_file(exe, copy);
  for (const char* dll : kPlantedDlls) fs::copy_file(core::path_from_utf8(KESTROVA_PLANTED_DLL), folder / dll);
  return copy;
}

// The planted DLLs that some process loaded (by the marker each leaves,
// named as the loading program spelled the DLL).
std::vector<std::string> loaded_plants(const fs::path& folder) {
  std::vector<std::string> loaded;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = core::utf8_from_path(entry.path().filename());
    if (!name.ends_with(".loaded")) continue;
    name.resize(name.size() - 7);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    loaded.push_back(name);
  }
  return loaded;
}

// While it lives, Wine, like Windows, prefers a DLL beside the programs
// named `programs` to its own copy of a system DLL (by default Wine takes its
// own). Per-program overrides in the registry, which reach every process
// started meanwhile (an override in a child's environment does not).
// version.dll is left out: Wine's user32 imports it, and Wine, unlike
// Windows, resolves the imports of its KnownDLLs like anyone else's, before
// main runs.
class PreferDllsBeside {
 public:
  explicit PreferDllsBeside(std::vector<std::wstring> programs) : programs_(std::move(programs)) {
    for (const auto& program : programs_) {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, key(program).c_str());  // what a killed run left
      for (const wchar_t* dll : {L"crypt32", L"bcrypt", L"wintrust", L"winhttp"}) {
        const wchar_t order[] = L"native,builtin";
        EXPECT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, (key(program) + L"\\DllOverrides").c_str(), dll, REG_SZ, order,
                                    sizeof order),
                  ERROR_SUCCESS);
      }
    }
  }
  ~PreferDllsBeside() {
    for (const auto& program : programs_) ::RegDeleteTreeW(HKEY_CURRENT_USER, key(program).c_str());
  }
  PreferDllsBeside(const PreferDllsBeside&) = delete;
  PreferDllsBeside& operator=(const PreferDllsBeside&) = delete;

 private:
  static std::wstring key(const std::wstring& program) { return L"Software\\Wine\\AppDefaults\\" + program; }
  std::vector<std::wstring> programs_;
};

// A player downloads one file into a folder that holds other downloads. Its
// first start installs only the executable as the managed copy and starts
// it; the copy writes out the loader it carries, finds no WebView2 runtime
// (Wine has none) and, with nowhere to write, says what to install in a
// message box. Nothing found beside the download is copied or loaded. A
// start while another launcher holds the window lock ends quietly, and the
// settings stay as they were.
TEST_F(WindowsEndToEnd, ALoneLauncherAmongPlantedDllsInstallsItselfAndSaysWhatToInstall) {
  const fs::path data = tmp_ / "data";
  const fs::path launcher_folder = data / "Kestrova" / "Launcher";
  const fs::path managed = launcher_folder / self_update::kManagedLauncherName;
  const fs::path downloads = tmp_ / core::path_from_utf8("Letöltések");
  const fs::path download = plant_beside(downloads, core::path_from_utf8(KESTROVA_LAUNCHER_EXE));
  // Both settings files (normal and test mode), as they are before the starts.
  const auto settings_now = [] {
    std::vector<std::optional<std::string>> contents;
    for (bool test_mode : {false, true}) {
      auto file = settings::settings_file_path(test_mode);
      contents.push_back(file && fs::exists(*file) ? std::optional(read_text(*file)) : std::nullopt);
    }
    return contents;
  };
  const auto settings_before = settings_now();
  const auto start = [&](const fs::path& exe, std::vector<std::string> args) {
    kestrova_test::ChildOptions options;
    options.args = std::move(args);
    options.env = {{"LOCALAPPDATA", core::utf8_from_path(data)}};
    auto result = kestrova_test::run_child(core::utf8_from_path(exe), options);
    EXPECT_EQ(result.spawn_error, "");
    return result;
  };
  const std::string failure = "Az Kestrova launcher nem indítható.: ";
  const std::string no_runtime = failure + "nincs telepítve a Microsoft Edge WebView2";
  PreferDllsBeside prefer({L"kestrova-launcher.exe", L"Kestrova Launcher.exe"});

  auto first = start(download, {});
  EXPECT_EQ(first.exit_code, core::command_line::kExitSuccess) << first.err;
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(fs::exists(managed));
  EXPECT_EQ(read_text(managed), read_text(core::path_from_utf8(KESTROVA_LAUNCHER_EXE)));
  // The managed copy was started by the shell, without standard error: its
  // start failure is a message box, which a player would close.
  const auto shown = answer_message_box(launcher_folder);
  ASSERT_TRUE(shown) << "the managed copy showed no message box";
  EXPECT_THAT(*shown, ::testing::StartsWith(no_runtime));
  EXPECT_THAT(*shown, ::testing::HasSubstr("majd indítsd újra a launchert."));
  EXPECT_TRUE(none_below(launcher_folder)) << "the managed copy did not end";

  // Where standard error reaches someone, the same text goes there.
  auto managed_start = start(managed, {core::command_line::kManagedStart});
  EXPECT_EQ(managed_start.exit_code, core::command_line::kExitStartFailed);
  EXPECT_EQ(managed_start.out, "");
  EXPECT_EQ(managed_start.err, *shown + "\n");
  auto test_mode = start(download, {core::command_line::kSentrixLocalTest});
  EXPECT_EQ(test_mode.exit_code, core::command_line::kExitStartFailed);
  EXPECT_EQ(test_mode.err, managed_start.err);

  // The loader the launcher carries, written out by its digest; nothing of
  // the download folder was copied into the data folder, and no planted DLL
  // was loaded by any of the starts.
  const std::string shipped_loader = read_text(core::path_from_utf8(KESTROVA_WEBVIEW2_LOADER_FILE));
  const std::string digest = core::sha256_hex(core::as_bytes(shipped_loader)).value();
  const auto stored = files_below(data / "Kestrova");
  EXPECT_EQ(stored.at("WebView2Loader/" + digest + "/WebView2Loader.dll"), shipped_loader);
  const std::string planted = read_text(core::path_from_utf8(KESTROVA_PLANTED_DLL));
  for (const auto& [name, content] : stored) {
    EXPECT_NE(content, planted) << name << " is a copy of a planted DLL";
    EXPECT_FALSE(name.ends_with(".dll") && !name.starts_with("WebView2Loader/" + digest + "/")) << name;
  }
  EXPECT_THAT(loaded_plants(downloads), ::testing::IsEmpty());

  {
    // Another launcher of this user holds the window lock: a second start ends at once.
    kestrova_test::ScopedEnv env;
    env.set("LOCALAPPDATA", core::utf8_from_path(data).c_str());
    auto held = self_update::acquire_launcher_lock("ui", 0ms);
    ASSERT_THAT(held, kestrova_test::IsOk());
    auto second = start(managed, {core::command_line::kManagedStart});
    EXPECT_EQ(second.exit_code, core::command_line::kExitSuccess);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
  }

  EXPECT_EQ(settings_now(), settings_before);
  EXPECT_TRUE(kestrova_test::end_processes_below(tmp_.path(), 20s));
}

// The system DLLs that are not KnownDLLs are delay-loaded from System32 only:
// a verification run over HTTPS (certificates, random numbers) beside
// planted copies of them passes, and none of the copies is loaded. A build
// that imported them normally would not start at all: the planted copies
// export nothing.
TEST_F(WindowsEndToEnd, PlantedSystemDllsBesideTheLauncherAreNeverLoaded) {
  ASSERT_NO_FATAL_FAILURE(serve_release());
  const fs::path folder = tmp_ / "downloads";
  const fs::path launcher = plant_beside(folder, core::path_from_utf8(KESTROVA_LAUNCHER_SELFTEST_EXE));
  kestrova_test::ChildOptions options;
  options.args = {core::command_line::kVerifyUpdater, core::utf8_from_path(tmp_ / "verify")};
  options.env = {{"LOCALAPPDATA", core::utf8_from_path(tmp_ / "data")}};
  PreferDllsBeside prefer({L"kestrova-launcher.exe", L"probe.exe"});
  auto run = kestrova_test::run_child(core::utf8_from_path(launcher), options);
  EXPECT_EQ(run.spawn_error, "");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::exists(tmp_ / "verify" / "verification.json"));
  EXPECT_THAT(loaded_plants(folder), ::testing::IsEmpty());

  // The planted copies are what a normal import would load: this test
  // program, which imports crypt32 the usual way, loads the copy beside it
  // (so the check does see a load).
  auto self = platform::executable_path();
  ASSERT_THAT(self, kestrova_test::IsOk());
  const fs::path probe_folder = tmp_ / "probe";
  kestrova_test::ChildOptions probe_options;
  probe_options.args = {"--gtest_list_tests"};
  (void)kestrova_test::run_child(core::utf8_from_path(plant_beside(probe_folder, *self, "probe.exe")), probe_options);
  EXPECT_THAT(loaded_plants(probe_folder), ::testing::Contains("crypt32.dll"));
}

TEST_F(WindowsEndToEnd, UpdaterVerificationPassesAndFailsOnAFlippedByte) {
  ASSERT_NO_FATAL_FAILURE(serve_release());
  // A folder name outside ASCII: the argument must reach the file system as
  // the same name (not through the ANSI code page).
  const fs::path verify = tmp_ / core::path_from_utf8("ellenőrzés");
  auto passed = run(KESTROVA_LAUNCHER_SELFTEST_EXE, {core::command_line::kVerifyUpdater, core::utf8_from_path(verify)});
  ASSERT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_EQ(passed.out, "");
  EXPECT_EQ(read_text(verify / "verification.json"),
            "{\n"
            "  \"cachePendingFiles\": 0,\n"
            "  \"downloadedProbeFiles\": 4,\n"
            "  \"manifestFiles\": 16,\n"
            "  \"result\": \"PASS\",\n"
            "  \"signature\": \"verified\"\n"
            "}");
  EXPECT_EQ(read_text(verify / "System" / "L2.exe"), read_text(client_ / "System" / "L2.exe"));

  // One byte of a probe file flipped on the server.
  const fs::path blob = blob_of("System/Interface.u");
  std::string bytes = read_text(blob);
  bytes[bytes.size() / 2] ^= 0x01;
  write_text(blob, bytes);
  const fs::path again = tmp_ / "verify-again";
  auto failed = run(KESTROVA_LAUNCHER_SELFTEST_EXE, {core::command_line::kVerifyUpdater, core::utf8_from_path(again)});
  EXPECT_EQ(failed.exit_code, core::command_line::kExitVerificationFailed);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Sérült letöltés: System/Interface.u\n");
  EXPECT_FALSE(fs::exists(again / "verification.json"));
}

TEST_F(WindowsEndToEnd, UpdateInstallsTheClientIntoAFolderWithANonAsciiNameOnDriveC) {
  ASSERT_NO_FATAL_FAILURE(serve_release());
  const fs::path games = core::path_from_utf8("C:\\Játékok");
  const fs::path install = games / "Kestrova";
  std::error_code ec;
  fs::remove_all(games, ec);
  updater::Updater updater;
  updater::UpdateRequest request;
  request.install_dir = install;
  auto done = updater::run_update(updater, release_config(), request);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->stage, "ready");
  EXPECT_EQ(done->version, kReleaseVersion);
  auto installed = files_below(install);
  installed.erase(".kestrova-file-cache.json");
  EXPECT_EQ(installed, files_below(client_));
  EXPECT_TRUE(fs::is_regular_file(install / ".kestrova-file-cache.json"));

  // A second run finds everything in place from the cache.
  auto again = updater::run_update(updater, release_config(), request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->pending_files, 0u);
  fs::remove_all(games, ec);
}

TEST_F(WindowsEndToEnd, LaunchesInstallIntoDriveCAndStartTheStandInClientInThreeSlots) {
  ASSERT_NO_FATAL_FAILURE(serve_release());
  kestrova_test::ScopedEnv env;
  env.set("LOCALAPPDATA", core::utf8_from_path(tmp_ / "data").c_str());
  const fs::path games = core::path_from_utf8("C:\\Játékok");
  const fs::path install = games / "Kestrova";
  std::error_code ec;
  fs::remove_all(games, ec);

  const core::Config config = release_config();
  updater::Updater updater;
  InstalledRuntime runtime;
  launch::ClientJobContext context{config, updater, "", runtime};
  launch::ClientJobRequest request;
  request.install_dir = install;
  request.launch = true;
  const fs::path launches = tmp_ / "data" / "Kestrova" / "Sentrix" / "launches";
  const fs::path exe = install / "System" / "L2.exe";

  std::vector<std::uint32_t> pids;
  for (int slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    auto result = launch::run_client_job(context, request);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->value("stage", ""), "launched") << result->dump();
    EXPECT_EQ((*result)["slot"], slot);
    EXPECT_EQ((*result)["installDir"], core::utf8_from_path(install));
    const auto pid = (*result)["pid"].get<std::uint32_t>();
    pids.push_back(pid);
    const std::string id = (*result)["launchId"].get<std::string>();

    const fs::path record = launches / (id + ".ini");
    const auto lines = record_lines(record);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[SentrixLaunch]");
    EXPECT_THAT(lines, Contains("LaunchId=" + id));
    EXPECT_THAT(lines, Contains("Slot=" + std::to_string(slot)));
    EXPECT_THAT(lines, Contains("MaxClients=3"));
    EXPECT_THAT(lines, Contains("ClientExe=" + core::utf8_from_path(exe)));

    // The ticket names the live process, its creation time and its slot.
    auto identity = platform::query_process_identity(pid);
    ASSERT_TRUE(identity) << "client " << pid << " is not running";
    auto ticket = core::parse_json(read_text(launches / ("process-" + std::to_string(pid) + ".json")));
    ASSERT_THAT(ticket, kestrova_test::IsOk());
    EXPECT_EQ((*ticket)["pid"], pid);
    EXPECT_EQ((*ticket)["created"], identity->created);
    EXPECT_EQ((*ticket)["slot"], slot);
    EXPECT_EQ((*ticket)["launchId"], id);

    // The client's command line holds -kvaSentrixContext="<record>"; its C
    // runtime reads that as one argument without the quotes, so the path
    // arrives whole even with blanks in it.
    bool recorded = false;
    for (int i = 0; i < 500 && !recorded; ++i) {
      for (const auto& line : kestrova_test::split_lines(read_text(install / "System" / "fake-client-runs.jsonl")).lines) {
        auto run = core::parse_json(line);
        if (!run || (*run)["pid"] != pid) continue;
        recorded = true;
        EXPECT_EQ((*run)["cwd"], core::utf8_from_path(install / "System"));
        EXPECT_EQ((*run)["args"], core::Json::array({"-kvaSentrixContext=" + core::utf8_from_path(record)}));
      }
      if (!recorded) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(recorded) << "client " << pid << " recorded no run";
  }

  // The census counts the three through the process snapshot: a fourth is refused.
  auto fourth = launch::run_client_job(context, request);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), "Az 1+2 limit elérve: már három Kestrova kliens fut.");

  // The first launch installed the release before the start.
  auto installed = files_below(install);
  for (const char* own : {".kestrova-file-cache.json", "System/fake-client-runs.jsonl"}) installed.erase(own);
  EXPECT_EQ(installed, files_below(client_));

  write_text(install / "System" / "fake-client-exit", "");
  EXPECT_TRUE(kestrova_test::end_processes_below(install, 20s));
  fs::remove_all(games, ec);
}

TEST_F(WindowsEndToEnd, SelfUpdateKeepsTheFirstUpdateAndRollsTheSecondBack) {
  // The next test build, published as a launcher release and served where
  // the test build looks for it.
  const fs::path next = tmp_ / "builds" / "launcher-0.4.6.exe";
  fs::create_directories(next.parent_path());
  fs::copy_file(core::path_from_utf8(KESTROVA_LAUNCHER_SELFTEST_NEXT_EXE), next);
  const fs::path site = tmp_ / "launcher-site";
  auto published = run(KESTROVA_RELEASE_TOOL,
                       {"publish-launcher", "--key", core::utf8_from_path(kKeys / "release-secret.key"), "--version",
                        "0.4.6", "--sequence", "2026111702", "--exe", core::utf8_from_path(next), "--out",
                        core::utf8_from_path(site)});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  auto server = serve_for_selftest(site);
  ASSERT_TRUE(server) << server.error();

  auto result = run(KESTROVA_LAUNCHER_SELFTEST_EXE, {core::command_line::kSelfUpdateE2e});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto lines = kestrova_test::split_lines(result.out);
  ASSERT_EQ(lines.lines.size(), 1u) << result.out;
  auto summary = core::parse_json(lines.lines[0]);
  ASSERT_THAT(summary, kestrova_test::IsOk());
  EXPECT_EQ((*summary)["status"], "PASS") << result.out;
  EXPECT_EQ((*summary)["version"], "0.4.6");
  EXPECT_EQ((*summary)["signatureVerified"], true);
  ASSERT_TRUE((*summary)["cases"].is_array() && (*summary)["cases"].size() == 2) << result.out;
  const fs::path test_root = tmp_ / "data" / "Kestrova" / "LauncherSelfUpdateTests";
  const char* expected[] = {"UPDATED", "ROLLED_BACK"};
  for (int i = 0; i < 2; ++i) {
    const core::Json& one = (*summary)["cases"][i];
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(one["status"], expected[i]);
    EXPECT_EQ(one["binaryChanged"], true);
    EXPECT_EQ(one["processHandoff"], true);
    EXPECT_EQ(one["settingsByteIdentical"], true);
    EXPECT_EQ(core::path_from_utf8(one.value("root", "")).parent_path(), test_root);
  }
  // The copies the run started end on their own; none may outlive the test.
  EXPECT_TRUE(kestrova_test::end_processes_below(tmp_.path(), 20s));
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "Kestrova" / "Launcher")) << "the real managed launcher was touched";
}

}  // namespace
