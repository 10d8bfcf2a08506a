#pragma once
// A launcher process's shared state built by the real setup step, with the
// settings folder in a fresh temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/app_state.hpp"
#include "shell/default_config.hpp"
#include "shell/dispatcher.hpp"
#include "support/page_json.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_folder.hpp"

namespace shell_test {

namespace fs = std::filesystem;
using kestrova_test::read_text;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

inline core::Json json(std::string_view text) { return kestrova_test::page_json(text); }

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config_home_ = tmp_ / "config";
    fs::create_directories(config_home_);
    env_.set("XDG_CONFIG_HOME", config_home_.c_str());
    config_.release_origin = "https://release.test:8443";
    config_.game_server = "192.0.2.10";
    config_.website_url = "https://site.test";
    config_.local_test_client_dir = tmp_ / "local-client";
    // What this build says of itself: the build settings are the one source.
    config_.launcher_version = shell::default_config().launcher_version;
    config_.build_sequence = shell::default_config().build_sequence;
    config_.network_retry_waits = {};  // a failed job fails at once
  }

  fs::path settings_folder() const { return config_home_ / "com.kestrova.launcher"; }
  fs::path settings_file() const { return settings_folder() / "settings.json"; }

  // The setup step with these command-line arguments.
  core::Result<std::unique_ptr<shell::AppState>> setup(
      std::vector<std::string> args = {"--window"},
      std::function<std::optional<fs::path>()> discover = nullptr) {
    return shell::setup_app({config_, std::move(args), std::move(discover)});
  }
  // Starts the app or fails the test.
  void start(std::vector<std::string> args = {"--window"}) {
    auto app = setup(std::move(args));
    ASSERT_THAT(app, kestrova_test::IsOk());
    app_ = std::move(*app);
  }

  shell::Reply call(std::string_view command, std::string_view args = "{}") {
    return shell::dispatch(*app_, command, json(args));
  }
  // The compact JSON of a successful reply, or "error: <text>".
  std::string answer(std::string_view command, std::string_view args = "{}") {
    auto reply = call(command, args);
    return reply ? reply->dump() : "error: " + reply.error();
  }

  // Lets an exception unwind through a holder of the settings lock.
  void damage_lock() {
    try {
      auto guard = app_->store->lock();
      ASSERT_THAT(guard, kestrova_test::IsOk());
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(app_->store->damaged());
  }

  TempFolder tmp_;
  kestrova_test::ScopedEnv env_;
  fs::path config_home_;
  core::Config config_;
  std::unique_ptr<shell::AppState> app_;
};

}  // namespace shell_test
