#pragma once
// Launch tests on real parts: the release tool publishes a client, the test
// TLS server serves it on 127.0.0.1, the launcher's own state answers the
// commands, and the fake game client runs as System/L2.exe. The per-user
// folders (settings, launch records, the named lock) live in a fresh
// temporary folder, and every process a test starts ends with the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/utf8_path.hpp"
#include "shell/app_state.hpp"
#include "shell/dispatcher.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tls_server.hpp"

extern char** environ;

namespace launch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova_test::read_text;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

inline constexpr const char* kReleaseVersion = "2026.11-h5";
inline constexpr const char* kManifestPath = "/updater/h5/manifest.json";
inline constexpr const char* kLimitText = "Az 1+2 limit elérve: már három Kestrova kliens fut.";
inline constexpr const char* kLockBusyText = "Egy másik launcher még indít vagy frissít. Próbáld újra később.";
inline constexpr const char* kCloseClientsText = "Frissítés előtt zárd be a futó Kestrova klienseket.";
inline constexpr const char* kIncompleteText = "A kliens nem teljes; indítsd el a frissítést.";

inline core::Json json(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed ? *parsed : core::Json();
}

using kestrova_test::eventually;

// Runs the release tool; a failure fails the test.
inline void run_release_tool(std::vector<std::string> args) {
  auto result = kestrova_test::run_child(KESTROVA_RELEASE_EXE, kestrova_test::ChildOptions{.args = std::move(args)});
  ASSERT_EQ(result.spawn_error, "");
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// The client the tests publish and a publisher key pair, made once per test
// process. The client is the demo client without its one large texture,
// which would only make every update slower.
struct ReleaseKit {
  TempFolder folder;
  fs::path demo_client = folder / "demo-client";
  fs::path keys = folder / "keys";
  std::string public_key;

  ReleaseKit() {
    run_release_tool({"demo-client", "--out", core::utf8_from_path(demo_client)});
    fs::remove(demo_client / "Textures" / "Large.utx");
    run_release_tool({"keygen", "--out", core::utf8_from_path(keys)});
    public_key = read_text(keys / "release-public.key");
    while (!public_key.empty() && (public_key.back() == '\n' || public_key.back() == '\r')) public_key.pop_back();
    EXPECT_EQ(public_key.size(), 64u);
  }
};

inline const ReleaseKit& release_kit() {
  static const ReleaseKit kit;
  return kit;
}

// A copy of the demo client at `to`, to be changed before it is published.
inline fs::path copy_demo_client(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(release_kit().demo_client, to, fs::copy_options::recursive);
  return to;
}

// A client folder signed and published by the release tool and served over
// HTTPS on 127.0.0.1.
class ServedClient {
 public:
  explicit ServedClient(const fs::path& source = release_kit().demo_client) {
    run_release_tool({"publish-client", "--key", core::utf8_from_path(release_kit().keys / "release-secret.key"),
                      "--version", kReleaseVersion, "--source", core::utf8_from_path(source), "--out",
                      core::utf8_from_path(root_.path())});
    auto started = kestrova_test::TestTlsServer::start({.root = root_.path()});
    if (!started) {
      ADD_FAILURE() << "test server: " << started.error();
      return;
    }
    server_.emplace(std::move(*started));
  }

  core::Config config() const {
    core::Config config;
    config.release_origin = server_->origin();
    config.release_public_key = release_kit().public_key;
    config.extra_ca_file = core::utf8_from_path(server_->ca_file());
    config.game_server = "127.0.0.1";
    config.website_url = "https://site.test";
    config.network_retry_waits = {};  // a failed job fails at once
    return config;
  }

  std::string manifest_body() const { return read_text(root_ / "updater" / "h5" / "manifest.json"); }
  int manifest_requests() const { return server_->request_count(kManifestPath); }
  // Requests for any client file of the release.
  int blob_requests() const {
    int count = 0;
    for (const auto& blob : fs::directory_iterator(root_ / "updater" / "blobs")) {
      count += server_->request_count("/updater/blobs/" + core::utf8_from_path(blob.path().filename()));
    }
    return count;
  }
  // Client files in the release.
  std::size_t file_count() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_ / "updater" / "blobs"), {}));
  }
  kestrova_test::TestTlsServer& server() { return *server_; }

 private:
  TempFolder root_;
  std::optional<kestrova_test::TestTlsServer> server_;
};

// Starts `program` with `args` in `cwd` as a child of this process.
inline pid_t spawn_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> words = {core::utf8_from_path(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "posix_spawn " << program << ": " << std::strerror(error);
  return error == 0 ? pid : -1;
}

// Ends a process and waits until it is gone from the process list. A
// launched client is adopted by this process (a subreaper), so it is reaped
// here at once and never lingers as a zombie named L2.exe.
inline void end_process(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0 || ::kill(pid, signal) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool killed = signal == SIGKILL;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return;
    if (reaped < 0 && errno == ECHILD && !fs::exists("/proc/" + std::to_string(pid))) return;
    if (std::chrono::steady_clock::now() > deadline) {
      if (killed) {
        ADD_FAILURE() << "process " << pid << " does not end";
        return;
      }
      ::kill(pid, SIGKILL);
      killed = true;
      deadline = std::chrono::steady_clock::now() + 10s;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Ends, when it goes away, every process whose executable lies below `root`:
// the clients a test started, also those whose pid never reached the test.
class ProcessSweeper {
 public:
  explicit ProcessSweeper(fs::path root) : root_(std::move(root)) {}
  ProcessSweeper(const ProcessSweeper&) = delete;
  ProcessSweeper& operator=(const ProcessSweeper&) = delete;
  ~ProcessSweeper() {
    const std::string prefix = core::utf8_from_path(root_) + "/";
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = core::utf8_from_path(it->path().filename());
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      std::error_code link_error;
      const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
      if (!link_error && core::utf8_from_path(exe).starts_with(prefix)) found.push_back(std::stoi(name));
    }
    for (pid_t pid : found) end_process(pid);
    // Whatever else this process adopted and nobody waited for.
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

 private:
  fs::path root_;
};

// The census sees every L2.exe of the machine, so two launch tests must not
// run at once (ctest may run several test processes side by side): each
// holds this lock of the system's temporary folder for its whole run.
class MachineWideTestLock {
 public:
  MachineWideTestLock() {
    const fs::path file = fs::temp_directory_path() / "kestrova-launch-tests.lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd_, 0) << file << ": " << std::strerror(errno);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  MachineWideTestLock(const MachineWideTestLock&) = delete;
  MachineWideTestLock& operator=(const MachineWideTestLock&) = delete;
  ~MachineWideTestLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The fixture: fresh per-user folders, this process as the subreaper of the
// clients it launches, the launcher's state built by its real setup step,
// and the update-progress events it sends.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* sub : {"config", "data", "runtime"}) fs::create_directories(tmp_ / sub);
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").c_str());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").c_str());
    env_.set("XDG_RUNTIME_DIR", (tmp_ / "runtime").c_str());
  }

  // Builds the launcher state on `config` by the setup step and shortens the
  // lock wait.
  void start_app(core::Config config, std::vector<std::string> args = {"--window"}) {
    auto app = shell::setup_app({std::move(config), std::move(args), nullptr});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    app_->launch_lock_wait = 300ms;
    app_->events = [this](std::string_view event, const core::OrderedJson& payload) {
      if (event != "update-progress") return;
      std::lock_guard lock(events_mutex_);
      stages_.push_back(payload.at("stage").get<std::string>());
    };
  }

  shell::Reply call(std::string_view command, std::string_view args = "{}") {
    return shell::dispatch(*app_, command, json(args));
  }
  // The error text of a command that must fail.
  std::string error_of(std::string_view command, std::string_view args = "{}") {
    auto reply = call(command, args);
    EXPECT_FALSE(reply) << command << " answered " << reply->dump();
    return reply ? std::string() : reply.error();
  }
  // The value of a command that must succeed.
  core::Json value_of(std::string_view command, std::string_view args = "{}") {
    auto reply = call(command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? *reply : core::Json();
  }

  void set_install_dir(const fs::path& dir) {
    core::Json args{{"path", core::utf8_from_path(dir)}};
    auto reply = shell::dispatch(*app_, "set_install_dir", args);
    ASSERT_TRUE(reply) << reply.error();
  }

  // launch_game that must start a client; gives its result.
  core::Json launch() {
    auto reply = call("launch_game", R"({"force":false})");
    EXPECT_TRUE(reply) << "launch_game: " << reply.error();
    if (!reply) return core::Json::object();
    EXPECT_EQ(reply->value("stage", ""), "launched") << reply->dump();
    return *reply;
  }

  std::vector<std::string> stages() const {
    std::lock_guard lock(events_mutex_);
    return stages_;
  }

  fs::path launches() const { return tmp_ / "data" / "Kestrova" / "Sentrix" / "launches"; }
  // Names in the launch-records folder ending in `suffix`.
  std::vector<std::string> launch_files(std::string_view suffix) const {
    std::vector<std::string> out;
    if (!fs::is_directory(launches())) return out;
    for (const auto& entry : fs::directory_iterator(launches())) {
      const std::string name = core::utf8_from_path(entry.path().filename());
      if (name.ends_with(suffix)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The runs the fake client recorded in `install`/System.
  static std::vector<core::Json> runs(const fs::path& install) {
    std::vector<core::Json> out;
    const fs::path file = install / "System" / "fake-client-runs.jsonl";
    if (!fs::exists(file)) return out;
    for (const auto& line : kestrova_test::split_lines(read_text(file)).lines) out.push_back(json(line));
    return out;
  }
  // The run of client `pid`, once it has written it.
  static core::Json run_of(const fs::path& install, std::uint32_t pid) {
    core::Json found;
    bool seen = eventually([&] {
      for (const auto& run : runs(install)) {
        if (run.value("pid", 0u) == pid) {
          found = run;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "client " << pid << " recorded no run in " << install;
    return found;
  }

  // Declared first, so that they go last.
  MachineWideTestLock machine_lock_;
  TempFolder tmp_;
  kestrova_test::ScopedEnv env_;
  std::unique_ptr<shell::AppState> app_;
  mutable std::mutex events_mutex_;
  std::vector<std::string> stages_;
  // Declared last: its clients end before anything else goes.
  ProcessSweeper sweeper_{tmp_.path()};
};

// UTF-16LE bytes as UTF-8; nullopt on an odd length or an unpaired surrogate.
inline std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    core::encode_utf8(unit, out);
  }
  return out;
}

// The lines of a launch record file, after checking its byte-order mark,
// its first character and the CR LF that ends every line.
inline std::vector<std::string> record_lines(const fs::path& file) {
  const std::string bytes = read_text(file);
  EXPECT_TRUE(bytes.starts_with(std::string("\xFF\xFE\x5B\x00", 4))) << file;
  EXPECT_TRUE(bytes.ends_with(std::string("\x0D\x00\x0A\x00", 4))) << file;
  auto text = utf16le_to_utf8(std::string_view(bytes).substr(std::min<std::size_t>(2, bytes.size())));
  EXPECT_TRUE(text) << file << " is not UTF-16LE";
  std::vector<std::string> lines;
  if (!text) return lines;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line in " << file;
      break;
    }
    lines.push_back(text->substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The low-level form of a path key the tests build on their own: '/' as '\'
// and ASCII letters lowered (the test's own folders are ASCII).
inline std::string ascii_key(const fs::path& path) {
  std::string out = core::utf8_from_path(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace launch_test
