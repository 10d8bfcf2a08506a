#pragma once
// What the release tool tests share: the built programs, a run of the tool,
// key pairs, signed envelopes, and children that keep running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace release_test {

namespace fs = std::filesystem;
using kestrova_test::ChildResult;
using kestrova_test::read_text;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

inline const std::string kReleaseTool = KESTROVA_RELEASE_TOOL;
inline const std::string kFakeClient = KESTROVA_FAKE_CLIENT;

inline ChildResult run_tool(std::vector<std::string> args) {
  kestrova_test::ChildOptions options;
  options.args = std::move(args);
  ChildResult result = kestrova_test::run_child(kReleaseTool, options);
  EXPECT_EQ(result.spawn_error, "");
  return result;
}

// A key pair made by the tool's keygen.
struct ToolKeys {
  fs::path secret_file;
  std::string public_hex;
};

inline ToolKeys make_tool_keys(const fs::path& folder) {
  ChildResult made = run_tool({"keygen", "--out", core::utf8_from_path(folder)});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  std::string public_hex = made.out.substr(0, made.out.find('\n'));
  return {folder / "release-secret.key", public_hex};
}

// The smallest client the tool publishes, in `folder`: its game executable
// and an empty Maps folder for the test's large files.
inline void make_small_client(const fs::path& folder) {
  fs::create_directories(folder / "System");
  fs::create_directories(folder / "Maps");
  write_text(folder / "System/L2.exe", "game");
}

// A key pair made here, to sign payloads the tool would refuse to sign.
struct TestKeys {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  static TestKeys make() {
    EXPECT_GE(sodium_init(), 0);
    TestKeys keys;
    crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
    return keys;
  }
  std::string public_hex() const { return core::hex_encode(public_key); }

  // The envelope of `payload`, signed over `signed_bytes` (the payload itself
  // unless a test wants a signature of other bytes).
  std::string envelope(std::string_view payload, std::optional<std::string_view> signed_bytes = std::nullopt) const {
    const std::string_view message = signed_bytes.value_or(payload);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key.data());
    core::Json json = {{"payload", core::base64_encode(core::as_bytes(payload))},
                       {"signature", core::base64_encode(signature)}};
    return json.dump();
  }
};

// The decoded payload of an envelope file, unverified.
inline std::string payload_of(const std::string& envelope) {
  auto json = core::parse_json(envelope);
  EXPECT_TRUE(json) << (json ? "" : json.error());
  if (!json) return {};
  auto bytes = core::base64_decode((*json)["payload"].get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The full path of `name` on PATH, or empty when it is not there.
inline std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return core::utf8_from_path(candidate);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return {};
}

// A child that keeps running: started in a working folder with its standard
// output and error on one pipe, read line by line. Killed and reaped at the
// end of the test if it is still running.
class RunningChild {
 public:
  RunningChild(const std::string& program, const std::vector<std::string>& args, const fs::path& working_folder) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(spawned);
    }
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_fd_ >= 0) ::close(output_fd_);
  }

  pid_t pid() const { return pid_; }

  // The next line of output without its newline; nullopt at the end of the output.
  std::optional<std::string> read_line() {
    for (;;) {
      if (std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(output_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True while the child has not ended.
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) record(status);
    return done == 0;
  }

  void send(int signal) { ::kill(pid_, signal); }

  // Waits for the end and gives the exit code (-1 when a signal ended it).
  int wait() {
    if (pid_ <= 0) return -1;
    if (!exited_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      record(status);
    }
    return exit_code_;
  }

 private:
  void record(int status) {
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int exit_code_ = -1;
};

}  // namespace release_test
