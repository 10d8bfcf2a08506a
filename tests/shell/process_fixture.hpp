#pragma once
// Runs the built executables as child processes with their per-user folders
// in a fresh temporary folder.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace shell_test {

namespace fs = std::filesystem;

class ProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"config", "data", "runtime", "home"}) fs::create_directories(tmp_ / sub);
  }

  fs::path config_home() const { return tmp_ / "config"; }
  fs::path settings_folder() const { return config_home() / "com.kestrova.launcher"; }
  fs::path settings_file() const { return settings_folder() / "settings.json"; }

  kestrova_test::ChildResult run(const std::string& program, std::vector<std::string> args,
                                 std::string input = "") {
    kestrova_test::ChildOptions options;
    options.args = std::move(args);
    options.input = std::move(input);
    options.env = {{"XDG_CONFIG_HOME", config_home().string()},
                   {"XDG_DATA_HOME", (tmp_ / "data").string()},
                   {"XDG_RUNTIME_DIR", (tmp_ / "runtime").string()},
                   {"HOME", (tmp_ / "home").string()}};
    auto result = kestrova_test::run_child(program, options);
    EXPECT_EQ(result.spawn_error, "");
    EXPECT_EQ(result.signal, 0) << "the child was killed by a signal; stderr: " << result.err;
    return result;
  }

  kestrova_test::TempFolder tmp_;
};

}  // namespace shell_test
