// The companion start with a real process: the fake client stands in for the
// companion executable that the client release ships.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "presence/presence.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/leftover_processes.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova_test::read_text;
using kestrova_test::ScopedEnv;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

using kestrova_test::eventually;

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(std::int64_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. Only ESRCH proves it is gone;
  // another error, such as missing permission, still means a process is there, so the state is
  // read from /proc.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may contain a closing one itself, so the search
  // runs from the end. In "12 (a) Z 1" the last one is at index 5 and the state letter at 7. If
  // the process vanished before the file was opened, the text is empty and counts as ended.
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

class CompanionStart : public ::testing::Test {
 protected:
  void SetUp() override {
    data_home_ = tmp_ / "data";
    fs::create_directories(data_home_);
    // The privacy record is looked up under this variable, so the tests neither read nor change
    // the real user's choice.
    env_.set("XDG_DATA_HOME", data_home_.c_str());
    // The space in the name shows that the path reaches the companion as one argument.
    install_ = tmp_ / "High Five";
    folder_ = install_ / "System" / "TarvikPresence";
    fs::create_directories(folder_);
    // Client files arrive without execute bits.
    fs::copy_file(KESTROVA_FAKE_CLIENT_EXE, folder_ / "Tarvik.DiscordPresence.exe");
    // copy_file copies the permission bits too, so they have to be taken away explicitly.
    ASSERT_EQ(::chmod((folder_ / "Tarvik.DiscordPresence.exe").c_str(), 0644), 0);
  }

  void TearDown() override {
    // Every companion started here ends with the test.
    write_text(folder_ / "fake-client-exit", "");
    for (const auto& run : runs()) {
      const std::int64_t pid = run.value("pid", std::int64_t{0});
      if (pid <= 0) continue;
      EXPECT_TRUE(eventually([&] { return process_ended(pid); })) << "companion " << pid << " still runs";
    }
  }

  // Only the two values that decide the publisher's consent vary; the rest stays valid, so a
  // refusal can be traced to them.
  void write_config(bool publisher_enabled, const std::string& application_id) {
    const core::Json config{{"schemaVersion", 1},
                            {"enabled", publisher_enabled},
                            {"applicationId", application_id},
                            {"applicationName", "Kestrova"},
                            {"details", "Playing High Five"},
                            {"serverName", "Kestrova"},
                            {"profileLabel", "H5"},
                            {"websiteUrl", "https://kestrova.test"},
                            {"communityUrl", ""},
                            {"largeImage", "logo"},
                            {"largeText", "Kestrova"},
                            {"refreshSeconds", 30},
                            {"executableDirectory", "System"},
                            {"executableNames", core::Json::array({"L2.exe"})}};
    write_text(folder_ / "presence.json", config.dump());
  }

  fs::path runs_file() const { return folder_ / "fake-client-runs.jsonl"; }

  std::vector<core::Json> runs() const {
    std::vector<core::Json> out;
    for (const auto& line : kestrova_test::split_lines(read_text(runs_file())).lines) {
      auto parsed = core::parse_json(line);
      // A fatal assertion cannot be used in a function that returns a value, so a broken line is
      // reported and left out.
      EXPECT_TRUE(parsed) << line;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }

  // No companion was started. A start would have left a running process
  // behind at once (the spawn returns once the companion's program runs,
  // and the stand-in companion waits for its exit file), so no pause is
  // needed to see it.
  void expect_nothing_ran() {
    EXPECT_TRUE(kestrova_test::processes_below(tmp_.path()).empty());
    EXPECT_FALSE(kestrova_test::exists_no_follow(runs_file()));
  }

  TempFolder tmp_;
  ScopedEnv env_;
  fs::path data_home_;
  fs::path install_;
  fs::path folder_;
};

TEST_F(CompanionStart, StartsWithTheWatchRoot) {
  write_config(true, "123456789012345678");
  const auto started = presence::start_presence_companion(install_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started);

  ASSERT_TRUE(eventually([&] { return !runs().empty(); })) << "the companion left no line";
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["args"], (core::Json::array({"--watch-root", core::utf8_from_path(install_)})));
  EXPECT_EQ(fs::weakly_canonical(all[0]["cwd"].get<std::string>()), fs::weakly_canonical(folder_));
}

TEST_F(CompanionStart, NotStartedWhenTheUserSwitchedItOff) {
  write_config(true, "123456789012345678");
  ASSERT_TRUE(presence::write_privacy(false));
  const auto started = presence::start_presence_companion(install_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(*started);
  expect_nothing_ran();
}

TEST_F(CompanionStart, NotStartedWhenThePrivacyFileIsDamaged) {
  write_config(true, "123456789012345678");
  fs::create_directories(data_home_ / "TarvikProjects" / "DiscordPresence");
  write_text(data_home_ / "TarvikProjects" / "DiscordPresence" / "privacy.json",
             R"({"enabled": true, "shareCharacter": false, "extra": true})");
  const auto started = presence::start_presence_companion(install_);
  // The record says enabled, yet the extra key makes it count as switched off. That is a quiet
  // false, not an error.
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(*started);
  expect_nothing_ran();
}

TEST_F(CompanionStart, NotStartedWithoutThePublishersConsent) {
  struct Case {
    const char* name;
    bool enabled;
    const char* id;
  };
  for (const Case& c : {Case{"publisher off", false, "123456789012345678"}, Case{"no application id", true, ""}}) {
    write_config(c.enabled, c.id);
    const auto started = presence::start_presence_companion(install_);
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    EXPECT_FALSE(*started) << c.name;
  }
  expect_nothing_ran();
}

TEST_F(CompanionStart, InvalidOrMissingConfigurationIsAMessage) {
  const auto missing = presence::start_presence_companion(install_);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());

  // Seventeen digits is an allowed length, so the leading zero alone breaks the rule.
  write_config(true, "01234567890123456");
  const auto invalid = presence::start_presence_companion(install_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid presence configuration");
  expect_nothing_ran();
}

TEST_F(CompanionStart, MissingExecutableIsAMessage) {
  write_config(true, "123456789012345678");
  fs::remove(folder_ / "Tarvik.DiscordPresence.exe");
  // Configuration and consent are in order here, so the missing program must give an error, not
  // the false of a companion that is switched off.
  const auto started = presence::start_presence_companion(install_);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
}

}  // namespace
