#pragma once
// The self-update process tests: the test build of the launcher
// (kestrova-launcher-selftest, whose build settings name the release server
// on 127.0.0.1:KESTROVA_SELFTEST_PORT, the test publisher key and the test CA)
// run as real processes with its per-user folders in a temporary folder, and
// that release server run as `kestrova-release serve`.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.hpp"
#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "self_update/launcher_files.hpp"
#include "self_update_fixture.hpp"
#include "support/child_process.hpp"
#include "support/leftover_processes.hpp"

namespace self_update_test {

using namespace std::chrono_literals;
namespace cli = core::command_line;

inline const fs::path kSelftestExe = KESTROVA_LAUNCHER_SELFTEST_EXE;
// The same launcher built as the next release (0.4.6, kNewerSequence).
inline const fs::path kSelftestNextExe = KESTROVA_LAUNCHER_SELFTEST_NEXT_EXE;
inline const fs::path kReleaseTool = KESTROVA_RELEASE_TOOL;
inline const fs::path kFakeClient = KESTROVA_FAKE_CLIENT;
inline const fs::path kKeys = KESTROVA_SELFTEST_KEYS;
inline const fs::path kTls = KESTROVA_SELFTEST_TLS;
inline constexpr int kPort = KESTROVA_SELFTEST_PORT;

using kestrova_test::processes_below;

inline std::string sha256_file(const fs::path& file) {
  auto digest = self_update::sha256_file(file);
  EXPECT_TRUE(digest) << file << ": " << digest.error();
  return digest ? *digest : std::string();
}

// A copy of `from` with `tail` appended: another build that is still a valid
// executable.
inline void copy_with_tail(const fs::path& from, const fs::path& to, std::string_view tail) {
  fs::create_directories(to.parent_path());
  copy_over(from, to);
  {
    std::ofstream out(to, std::ios::binary | std::ios::app);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  make_executable(to);
}

inline double seconds_between(const fs::path& earlier, const fs::path& later) {
  return std::chrono::duration<double>(fs::last_write_time(later) - fs::last_write_time(earlier)).count();
}

// `kestrova-release serve` on the fixed port, until the object goes.
class ReleaseServer {
 public:
  // Serves `root`; each request is logged to `access_log` ("GET /path 200").
  ReleaseServer(const fs::path& root, const fs::path& access_log) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> words = {core::utf8_from_path(kReleaseTool),
                                      "serve",
                                      core::utf8_from_path(root),
                                      "--port",
                                      std::to_string(kPort),
                                      "--cert",
                                      core::utf8_from_path(kTls / "server.pem"),
                                      "--key",
                                      core::utf8_from_path(kTls / "server-key.pem"),
                                      "--access-log",
                                      core::utf8_from_path(access_log)};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start the release server: " << std::strerror(spawned);
      return;
    }
    // It says "serving ROOT on https://127.0.0.1:PORT" once it listens.
    std::string said;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd fd{out[0], POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      said.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    serving_ = said.starts_with("serving ") && said.find(":" + std::to_string(kPort) + "\n") != std::string::npos;
    if (!serving_) ADD_FAILURE() << "the release server did not start on port " << kPort << ": " << said;
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer() { stop(); }

  bool serving() const { return serving_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool serving_ = false;
};

struct PublishedRelease {
  std::string version;
  std::uint64_t sequence = 0;
  std::string sha256;
  std::uint64_t size = 0;
  std::string manifest;  // the envelope as served
};

class Selftest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"data", "config", "runtime", "home", "server"}) fs::create_directories(tmp_ / sub);
  }

  void TearDown() override {
    server_.reset();
    // Launcher copies started by the runs end on their own; none may outlive the test.
    const bool ended = eventually([&] { return processes_below(tmp_.path()).empty(); }, 20s);
    EXPECT_TRUE(ended) << "launcher processes were still running after 20 s";
    // Killed until none is left: one that was ending may have started another.
    EXPECT_TRUE(kestrova_test::end_processes_below(tmp_.path()));
  }

  fs::path data_folder() const { return tmp_ / "data" / "Kestrova"; }
  fs::path launcher_folder() const { return data_folder() / "Launcher"; }
  fs::path test_root() const { return data_folder() / "LauncherSelfUpdateTests"; }
  fs::path runtime_folder() const { return tmp_ / "runtime"; }
  fs::path access_log() const { return tmp_ / "access.log"; }
  // How many requests of the release server asked for `path`.
  int requests_for(const std::string& path) const {
    std::ifstream in(access_log());
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.starts_with("GET " + path + " ");
    return count;
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"XDG_DATA_HOME", core::utf8_from_path(tmp_ / "data")},
            {"XDG_CONFIG_HOME", core::utf8_from_path(tmp_ / "config")},
            {"XDG_RUNTIME_DIR", core::utf8_from_path(tmp_ / "runtime")},
            {"HOME", core::utf8_from_path(tmp_ / "home")},
            // No desktop: a launcher started in window mode ends on its own.
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  kestrova_test::ChildResult run_program(const fs::path& program, std::vector<std::string> args) {
    kestrova_test::ChildOptions options;
    options.args = std::move(args);
    options.env = environment();
    auto result = kestrova_test::run_child(core::utf8_from_path(program), options);
    EXPECT_EQ(result.spawn_error, "");
    EXPECT_EQ(result.signal, 0) << "killed by a signal; stderr: " << result.err;
    return result;
  }
  kestrova_test::ChildResult run_launcher(std::vector<std::string> args) {
    return run_program(kSelftestExe, std::move(args));
  }

  void start_server() {
    server_.emplace(tmp_ / "server", access_log());
    ASSERT_TRUE(server_->serving());
  }

  // Publishes `executable` with the release tool and the test publisher key.
  PublishedRelease publish(const fs::path& executable, std::uint64_t sequence = kNewerSequence,
                           const std::string& version = "0.4.6") {
    auto done = kestrova_test::run_child(
        core::utf8_from_path(kReleaseTool),
        {.args = {"publish-launcher", "--key", core::utf8_from_path(kKeys / "release-secret.key"), "--version", version,
                  "--sequence", std::to_string(sequence), "--exe", core::utf8_from_path(executable), "--out",
                  core::utf8_from_path(tmp_ / "server")}});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    PublishedRelease release = served_release(executable, sequence, version);
    EXPECT_NE(done.out.find("sha256 " + release.sha256), std::string::npos) << done.out;
    return release;
  }

  // Signs and serves a release of `executable` with the test publisher key
  // as a publisher could by hand, without the release tool's checks.
  PublishedRelease publish_by_hand(const fs::path& executable, std::uint64_t sequence = kNewerSequence,
                                   const std::string& version = "0.4.6") {
    auto publisher = Publisher::from_secret_file(kKeys / "release-secret.key");
    EXPECT_TRUE(publisher) << "cannot read the test publisher key";
    const fs::path launcher = tmp_ / "server" / "updater" / "launcher";
    fs::create_directories(launcher / "blobs");
    const std::string bytes = read_text(executable);
    const core::OrderedJson record = release_record(bytes, sequence, version);
    write_text(launcher / "blobs" / (record["sha256"].get<std::string>() + ".exe"), bytes);
    if (publisher) write_text(launcher / "manifest.json", publisher->envelope(record.dump()));
    return served_release(executable, sequence, version);
  }

  PublishedRelease served_release(const fs::path& executable, std::uint64_t sequence, const std::string& version) {
    return {version, sequence, sha256_file(executable), fs::file_size(executable),
            read_text(tmp_ / "server" / "updater" / "launcher" / "manifest.json")};
  }

  // Another build of the launcher: the test build made as the next release.
  fs::path newer_launcher_build() {
    const fs::path file = tmp_ / "builds" / "launcher-0.4.6";
    fs::create_directories(file.parent_path());
    copy_over(kSelftestNextExe, file);
    make_executable(file);
    return file;
  }

  // The staging folders below `root`.
  std::vector<fs::path> staging_folders(const fs::path& root) const { return subfolders(root / "staging"); }

  TempFolder tmp_;
  std::optional<ReleaseServer> server_;
};

}  // namespace self_update_test
