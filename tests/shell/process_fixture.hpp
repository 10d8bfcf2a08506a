#pragma once
// Runs the built executables as child processes with their per-user folders
// in a fresh temporary folder.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "support/child_process.hpp"
#include "support/leftover_processes.hpp"
#include "support/temp_folder.hpp"

namespace shell_test {

namespace fs = std::filesystem;

class ProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"config", "data", "runtime", "home"}) fs::create_directories(tmp_ / sub);
  }

  // A launcher started in window mode from elsewhere installs a managed copy
  // below the data folder and starts it; none of them may outlive the test,
  // whether it passed or not.
  void TearDown() override {
    EXPECT_TRUE(kestrova_test::end_processes_below(tmp_.path())) << "processes below " << tmp_.path() << " kept running";
  }

  fs::path config_home() const { return tmp_ / "config"; }
  fs::path settings_folder() const { return config_home() / "com.kestrova.launcher"; }
  fs::path settings_file() const { return settings_folder() / "settings.json"; }

  kestrova_test::ChildResult run(const std::string& program, std::vector<std::string> args,
                                 std::string input = "") {
    kestrova_test::ChildOptions options;
    options.args = std::move(args);
    options.input = std::move(input);
    options.env = {{"XDG_CONFIG_HOME", core::utf8_from_path(config_home())},
                   {"XDG_DATA_HOME", core::utf8_from_path(tmp_ / "data")},
                   {"XDG_RUNTIME_DIR", core::utf8_from_path(tmp_ / "runtime")},
                   {"HOME", core::utf8_from_path(tmp_ / "home")},
                   // No desktop: a launcher that reaches its window mode ends
                   // on its own instead of opening a window that stays.
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt}};
    auto result = kestrova_test::run_child(program, options);
    EXPECT_EQ(result.spawn_error, "");
    EXPECT_EQ(result.signal, 0) << "the child was killed by a signal; stderr: " << result.err;
    return result;
  }

  // A start stopped by the settings file at `text`: exit 101, nothing on
  // standard output, the start-failure line with `cause` (or, for nullptr,
  // with a reader's text rather than the range text), and the file as it was.
  void expect_start_refused(const kestrova_test::ChildResult& result, const std::string& text, const char* cause) {
    EXPECT_EQ(result.exit_code, core::command_line::kExitStartFailed);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "Az Kestrova launcher nem indítható.: ";
    const auto lines = kestrova_test::split_lines(result.err);
    ASSERT_FALSE(lines.lines.empty());
    if (cause != nullptr) {
      EXPECT_EQ(lines.lines[0], prefix + cause);
    } else {
      EXPECT_EQ(lines.lines[0].rfind(prefix, 0), 0u) << result.err;
      EXPECT_GT(lines.lines[0].size(), prefix.size()) << result.err;
      EXPECT_EQ(lines.lines[0].find("Hibás launcherbeállítás"), std::string::npos) << result.err;
    }
    EXPECT_EQ(kestrova_test::read_text(settings_file()), text);
    EXPECT_EQ(kestrova_test::list_tree(settings_folder()), std::vector<std::string>{"settings.json"});
  }

  kestrova_test::TempFolder tmp_;
};

}  // namespace shell_test
