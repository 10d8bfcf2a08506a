#pragma once
// Small helpers shared by the settings tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "settings/settings.hpp"
#include "support/page_json.hpp"
#include "support/temp_folder.hpp"

namespace settings_test {

namespace fs = std::filesystem;
using kestrova_test::read_text;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

// Arguments as the page sends them.
inline core::Json args(std::string_view text) { return kestrova_test::page_json(text); }

// Settings compared through their file form, so a mismatch prints readably.
inline std::string file_form(const settings::Settings& s) {
  auto text = settings::serialize_settings(s);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// The settings file below a config folder, as the launcher names it.
inline fs::path settings_file_in(const fs::path& config_home) {
  return config_home / "com.kestrova.launcher" / "settings.json";
}

inline fs::path real_path(const fs::path& p) { return fs::canonical(p); }

}  // namespace settings_test
