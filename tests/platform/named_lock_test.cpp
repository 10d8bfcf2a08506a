// The named lock across real processes: lock_helper takes the lock in a
// child process and reports on its standard output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_lock.hpp"
#include "platform_fixtures.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::NamedLock;

// A running lock_helper with a pipe on its standard input and output.
class Helper {
 public:
  // Starts lock_helper for `name`; see lock_helper.cpp for the arguments.
  Helper(const std::string& name, std::chrono::milliseconds wait, std::chrono::milliseconds release_delay) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {KESTROVA_LOCK_HELPER, name, std::to_string(wait.count()),
                                     std::to_string(release_delay.count())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, KESTROVA_LOCK_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << KESTROVA_LOCK_HELPER << ": error " << rc;
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The helper's one report: "acquired", "busy", "error ..."; "timeout" when
  // it said nothing within a generous bound, "eof" when it ended silently.
  std::string report() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return "timeout";
      char c;
      if (::read(stdout_, &c, 1) != 1) return line.empty() ? "eof" : line;
      line += c;
    }
    line.pop_back();
    return line;
  }

  // Lets a holder go: it releases after its release delay.
  void release() {
    ::close(stdin_);
    stdin_ = -1;
  }

  // Kills the helper without giving it a chance to clean up; returns once it is gone.
  void kill_hard() {
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFSIGNALED(status));
    pid_ = -1;
  }

  // Waits for a normal end and gives the exit status.
  int exit_status() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Locks live in a private runtime folder per test.
class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1); }
  platform_test::ScopedEnv env_{{"XDG_RUNTIME_DIR"}};
  platform_test::TempDir tmp_;
};

constexpr const char* kName = "Kestrova.Test.LaunchAndUpdate.v1";

TEST_F(NamedLockTest, HeldByAnotherProcessIsBusyUntilItsHolderIsKilled) {
  Helper holder(kName, 0ms, 0ms);
  ASSERT_EQ(holder.report(), "acquired");

  auto busy = NamedLock::acquire(kName, 0ms);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(busy->has_value());
  // A wait that ends while the holder still holds gives up, not an error.
  auto waited = NamedLock::acquire(kName, 200ms);
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_FALSE(waited->has_value());

  // An abandoned lock counts as free.
  holder.kill_hard();
  auto free = NamedLock::acquire(kName, 0ms);
  ASSERT_TRUE(free) << free.error();
  EXPECT_TRUE(free->has_value());
}

TEST_F(NamedLockTest, HeldHereIsBusyForAnotherProcessUntilReleased) {
  {
    auto held = NamedLock::acquire(kName, 0ms);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(held->has_value());

    Helper refused(kName, 0ms, 0ms);
    EXPECT_EQ(refused.report(), "busy");
    EXPECT_EQ(refused.exit_status(), 0);
  }
  Helper after_release(kName, 0ms, 0ms);
  EXPECT_EQ(after_release.report(), "acquired");
}

TEST_F(NamedLockTest, WaitingAcquireGetsTheLockWhenTheHolderReleases) {
  Helper holder(kName, 0ms, 100ms);
  ASSERT_EQ(holder.report(), "acquired");
  auto busy = NamedLock::acquire(kName, 0ms);
  ASSERT_TRUE(busy) << busy.error();
  ASSERT_FALSE(busy->has_value());

  // The holder lets go about 100 ms from now; a single try would fail here.
  holder.release();
  auto got = NamedLock::acquire(kName, 2000ms);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->has_value());
  EXPECT_EQ(holder.exit_status(), 0);
}

TEST_F(NamedLockTest, DifferentNamesDoNotExcludeEachOther) {
  Helper holder("Kestrova.Test.First", 0ms, 0ms);
  ASSERT_EQ(holder.report(), "acquired");
  auto other = NamedLock::acquire("Kestrova.Test.Second", 0ms);
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->has_value());
  auto same = NamedLock::acquire("Kestrova.Test.First", 0ms);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->has_value());
}

// A program started while the lock is held (the game, a helper) must not keep
// it alive after this process lets it go.
TEST_F(NamedLockTest, ChildProcessesDoNotInheritTheLock) {
  std::optional<NamedLock> held = NamedLock::acquire(kName, 0ms).value();
  ASSERT_TRUE(held.has_value());
  Helper bystander("Kestrova.Test.Other", 0ms, 0ms);
  ASSERT_EQ(bystander.report(), "acquired");
  held.reset();

  Helper next(kName, 0ms, 0ms);
  EXPECT_EQ(next.report(), "acquired");
}

TEST_F(NamedLockTest, MovedLockStaysHeldUntilItsLastOwnerEnds) {
  std::optional<NamedLock> moved;
  {
    auto held = NamedLock::acquire(kName, 0ms);
    ASSERT_TRUE(held && held->has_value());
    moved.emplace(std::move(**held));
  }
  Helper while_moved(kName, 0ms, 0ms);
  EXPECT_EQ(while_moved.report(), "busy");
  moved.reset();
  Helper after(kName, 0ms, 0ms);
  EXPECT_EQ(after.report(), "acquired");
}

TEST_F(NamedLockTest, MissingRuntimeFolderIsAnErrorNotBusy) {
  ::setenv("XDG_RUNTIME_DIR", (tmp_.path() / "missing").c_str(), 1);
  auto got = NamedLock::acquire(kName, 0ms);
  ASSERT_FALSE(got) << "gave " << (got->has_value() ? "a lock" : "busy");
  EXPECT_NE(got.error().find("os error"), std::string::npos) << got.error();
}

}  // namespace
