// The launch-and-update lock between launcher processes and between the jobs
// of one process. The other process is this test program started again with
// --hold-launch-update-lock, which takes the lock and waits to be killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "core/utf8_path.hpp"
#include "launch/launch_update_lock.hpp"
#include "launch_fixture.hpp"

namespace launch_test {
namespace {

constexpr std::string_view kHoldArgument = "--hold-launch-update-lock=";

// The lock holder's whole life: take the lock, say so by creating
// `ready_file`, then wait for the end.
[[noreturn]] void hold_lock_until_killed(const std::string& ready_file) {
  auto lock = launch::acquire_launch_update_lock(std::chrono::seconds(10));
  if (!lock) {
    std::fprintf(stderr, "lock holder: %s\n", lock.error().c_str());
    std::_Exit(3);
  }
  std::ofstream(ready_file) << "held\n";
  for (;;) ::pause();
}

// Runs before the test framework: a program started as the lock holder
// never gets to the tests.
[[maybe_unused]] const bool kLockHolderChecked = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t start = 0; start < words.size();) {
    std::size_t end = words.find('\0', start);
    if (end == std::string::npos) end = words.size();
    const std::string_view word(words.data() + start, end - start);
    if (word.starts_with(kHoldArgument)) hold_lock_until_killed(std::string(word.substr(kHoldArgument.size())));
    start = end + 1;
  }
  return true;
}();

// Another process of this user holding the lock, until kill() or the end of
// the test.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& ready_file) {
    pid_ = spawn_child(fs::read_symlink("/proc/self/exe"),
                       {std::string(kHoldArgument) + core::utf8_from_path(ready_file)}, ready_file.parent_path());
    holding_ = pid_ > 0 && eventually([&] { return fs::exists(ready_file); });
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { kill(); }

  bool holding() const { return holding_; }
  // Dies without releasing anything itself.
  void kill() {
    end_process(pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST_F(LaunchTest, ALockHeldByAnotherLauncherStopsTheJobUntilThatLauncherDies) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);

  LockHolder holder(tmp_ / "holder-ready");
  ASSERT_TRUE(holder.holding());
  for (const char* command : {"launch_game", "check_update"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(command), kLockBusyText) << command;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms) << command << " gave up before its lock wait";
    EXPECT_LT(waited, 60s) << command << " waited as if for ever";
  }
  // Nothing happens without the lock.
  EXPECT_EQ(release.server().connection_count(), 0);
  EXPECT_TRUE(fs::is_empty(install));
  EXPECT_FALSE(fs::exists(launches()));

  holder.kill();
  app_->launch_lock_wait = 0ms;  // the lock of a dead holder is free at once
  EXPECT_EQ(launch().value("slot", 0), 1);
}

TEST_F(LaunchTest, JobsOfOneLauncherExcludeEachOtherAndEveryEndReleasesTheLock) {
  ServedClient release;
  start_app(release.config());
  const fs::path install = tmp_ / "install";
  fs::create_directories(install);
  set_install_dir(install);

  // An update held up at the manifest keeps the lock for a few seconds.
  auto slow = kestrova_test::Reply::text(release.manifest_body());
  slow.head_delay = 2s;
  release.server().set_reply(kManifestPath, slow);
  shell::Reply first = core::fail("not run");
  {
    std::jthread update([&] { first = call("check_update"); });
    ASSERT_TRUE(eventually([&] { return release.manifest_requests() == 1; }));
    EXPECT_EQ(error_of("launch_game"), kLockBusyText);
    EXPECT_EQ(release.manifest_requests(), 1) << "the refused job reached the network";
  }
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->value("stage", ""), "ready");
  release.server().clear_reply(kManifestPath);

  // From here every job must find the lock free at once, whatever the
  // previous one ended with.
  app_->launch_lock_wait = 0ms;
  release.server().set_reply(kManifestPath, kestrova_test::Reply::with_status(500));
  const std::string failure = error_of("check_update");
  EXPECT_NE(failure, kLockBusyText);
  release.server().clear_reply(kManifestPath);
  EXPECT_EQ(value_of("check_update").value("stage", ""), "ready");
  EXPECT_EQ(launch().value("slot", 0), 1);
  EXPECT_EQ(error_of("start_update"), kCloseClientsText);
  EXPECT_EQ(launch().value("slot", 0), 2);

  // The lock itself: free now, and one holder excludes a second in this process.
  auto held = launch::acquire_launch_update_lock(0ms);
  ASSERT_TRUE(held) << held.error();
  auto second = launch::acquire_launch_update_lock(0ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kLockBusyText);
}

}  // namespace
}  // namespace launch_test
