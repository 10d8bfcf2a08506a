// The presence configuration rules, the privacy file and the status object.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "presence/presence.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova_test::list_tree;
using kestrova_test::read_text;
using kestrova_test::ScopedEnv;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

// The reply to a broken rule. The rule tests demand exactly this text and the structure tests
// demand any other, which keeps the two kinds of failure apart.
constexpr const char* kInvalid = "Invalid presence configuration";

// Every key is present and every value lies within its limits, so a test that changes one field
// knows which one caused the refusal. Leaving a key out would be a structure error, not a broken
// rule.
core::Json valid_config() {
  return core::Json{{"schemaVersion", 1},
                    {"enabled", true},
                    {"applicationId", "123456789012345678"},
                    {"applicationName", "Kestrova"},
                    {"details", "Playing High Five"},
                    {"serverName", "Kestrova"},
                    {"profileLabel", "H5"},
                    {"websiteUrl", "https://kestrova.test"},
                    {"communityUrl", "https://community.kestrova.test/invite"},
                    {"largeImage", "logo_main-1"},
                    {"largeText", "Kestrova"},
                    {"refreshSeconds", 60},
                    {"executableDirectory", "System"},
                    {"executableNames", core::Json::array({"L2.exe"})}};
}

// The valid configuration with `changes` merged over it.
std::string config_with(const core::Json& changes) {
  core::Json config = valid_config();
  // Assignment replaces the whole value, arrays included, and adds a key that is not there yet. It
  // cannot remove a key, so the test for a missing key erases it from the Json object itself.
  for (const auto& [key, value] : changes.items()) config[key] = value;
  return config.dump();
}

// One row of the rule table: what to change in the valid configuration and whether the result must
// still be accepted. The name appears in the failure message, as the loop gives no other hint of
// the row.
struct RuleCase {
  const char* name;
  core::Json changes;
  bool valid;
};

TEST(PresenceConfig, RulesAtTheirBoundaries) {
  using J = core::Json;
  // The two names share one limit of 125 bytes: 100 + 25 passes and 100 + 26 fails. For the same
  // reason a serverName of 128 fails even beside an empty profileLabel, while applicationName
  // alone may have 128.
  const std::string s100(100, 's');
  const std::vector<RuleCase> cases = {
      {"base", J::object(), true},
      {"schema 2", J{{"schemaVersion", 2}}, false},
      {"names 100+25", J{{"serverName", s100}, {"profileLabel", std::string(25, 'p')}}, true},
      {"names 100+26", J{{"serverName", s100}, {"profileLabel", std::string(26, 'p')}}, false},
      // 120 bytes and three two-byte letters: 123 characters, 126 bytes.
      {"names counted in bytes",
       J{{"serverName", std::string(120, 's')}, {"profileLabel", "\xC3\xA1\xC3\xA1\xC3\xA1"}}, false},
      {"serverName 128", J{{"serverName", std::string(128, 's')}, {"profileLabel", ""}}, false},
      {"applicationName 128", J{{"applicationName", std::string(128, 'a')}}, true},
      {"applicationName 129", J{{"applicationName", std::string(129, 'a')}}, false},
      {"applicationName empty", J{{"applicationName", ""}}, false},
      {"details empty", J{{"details", ""}}, false},
      {"id 17 digits", J{{"applicationId", "12345678901234567"}}, true},
      {"id 20 digits", J{{"applicationId", "12345678901234567890"}}, true},
      {"id 16 digits", J{{"applicationId", "1234567890123456"}}, false},
      {"id 21 digits", J{{"applicationId", "123456789012345678901"}}, false},
      {"id leading 0", J{{"applicationId", "01234567890123456"}}, false},
      {"id max", J{{"applicationId", "18446744073709551615"}}, true},
      {"id max + 1", J{{"applicationId", "18446744073709551616"}}, false},
      {"id 20 nines", J{{"applicationId", "99999999999999999999"}}, false},
      {"id with letter", J{{"applicationId", "1234567890123456a"}}, false},
      {"id empty", J{{"applicationId", ""}}, true},
      {"link shortest", J{{"websiteUrl", "https://a"}}, true},
      {"link no host", J{{"websiteUrl", "https://"}}, false},
      {"link plain http", J{{"websiteUrl", "http://x.example"}}, false},
      {"link upper-case scheme", J{{"websiteUrl", "HTTPS://x.example"}}, false},
      {"link user part", J{{"websiteUrl", "https://user@host/x"}}, false},
      {"link @ after host", J{{"websiteUrl", "https://host/a@b"}}, true},
      {"link backslash in host", J{{"communityUrl", "https://host\\x/y"}}, false},
      {"link space", J{{"communityUrl", "https://host/a b"}}, false},
      {"link no-break space", J{{"communityUrl", "https://host/a\xC2\xA0" "b"}}, false},
      {"link control", J{{"communityUrl", "https://host/a\x01"}}, false},
      {"link 512 bytes", J{{"websiteUrl", "https://h/" + std::string(502, 'a')}}, true},
      {"link 513 bytes", J{{"websiteUrl", "https://h/" + std::string(503, 'a')}}, false},
      {"links empty", J{{"websiteUrl", ""}, {"communityUrl", ""}}, true},
      {"largeImage upper case", J{{"largeImage", "Logo"}}, false},
      {"largeImage dot", J{{"largeImage", "logo.png"}}, false},
      {"largeImage empty", J{{"largeImage", ""}}, true},
      {"refresh 14", J{{"refreshSeconds", 14}}, false},
      {"refresh 15", J{{"refreshSeconds", 15}}, true},
      {"refresh 300", J{{"refreshSeconds", 300}}, true},
      {"refresh 301", J{{"refreshSeconds", 301}}, false},
      {"exe L2.exe", J{{"executableNames", J::array({"L2.exe"})}}, true},
      {"exe l2.EXE", J{{"executableNames", J::array({"l2.EXE"})}}, true},
      {"exe .bin", J{{"executableNames", J::array({"l2_x-64.bin"})}}, true},
      {"exe .txt", J{{"executableNames", J::array({"L2.exe", "readme.txt"})}}, false},
      {"exe leading dot", J{{"executableNames", J::array({".exe"})}}, false},
      {"exe space", J{{"executableNames", J::array({"L2 x.exe"})}}, false},
      {"exe four", J{{"executableNames", J::array({"a.exe", "b.exe", "c.exe", "d.exe"})}}, true},
      {"exe five", J{{"executableNames", J::array({"a.exe", "b.exe", "c.exe", "d.exe", "e.exe"})}}, false},
      {"exe none", J{{"executableNames", J::array()}}, false},
      {"exe 64 bytes", J{{"executableNames", J::array({std::string(60, 'a') + ".exe"})}}, true},
      {"exe 65 bytes", J{{"executableNames", J::array({std::string(61, 'a') + ".exe"})}}, false},
      {"dir empty", J{{"executableDirectory", ""}}, true},
      {"dir a/b c", J{{"executableDirectory", "a/b c"}}, true},
      {"dir a//b", J{{"executableDirectory", "a//b"}}, false},
      {"dir ..", J{{"executableDirectory", ".."}}, false},
      {"dir a/./b", J{{"executableDirectory", "a/./b"}}, false},
      {"dir leading slash", J{{"executableDirectory", "/a"}}, false},
      {"dir trailing slash", J{{"executableDirectory", "a/"}}, false},
      {"dir backslash", J{{"executableDirectory", "a\\b"}}, false},
      {"details control", J{{"details", "a\x01" "b"}}, false},
      {"details DEL", J{{"details", "a\x7f"}}, false},
      {"details C1 control", J{{"details", "a\xC2\x85"}}, false},
      {"details accented", J{{"details", "J\xC3\xA1t\xC3\xA9k"}}, true},
      {"largeText newline", J{{"largeText", "a\nb"}}, false},
  };
  for (const auto& c : cases) {
    const auto parsed = presence::parse_presence_config(config_with(c.changes));
    if (c.valid) {
      // The error text is only evaluated when the check fails, so a valid row never asks a
      // successful result for its error.
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error();
    } else {
      // This check is fatal because the next line reads the error, which exists only after a
      // refusal.
      ASSERT_FALSE(parsed) << c.name;
      // The exact text matters: a row refused for its structure would also be a failure, but would
      // not show that the rule was applied.
      EXPECT_EQ(parsed.error(), kInvalid) << c.name;
    }
  }
}

TEST(PresenceConfig, ReadsEveryField) {
  // No changes are merged, so the expected values below are those of valid_config. Whoever edits a
  // value there has to edit it here too.
  const auto parsed = presence::parse_presence_config(config_with(core::Json::object()));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->schema_version, 1u);
  EXPECT_TRUE(parsed->enabled);
  EXPECT_EQ(parsed->application_id, "123456789012345678");
  EXPECT_EQ(parsed->application_name, "Kestrova");
  EXPECT_EQ(parsed->details, "Playing High Five");
  EXPECT_EQ(parsed->community_url, "https://community.kestrova.test/invite");
  EXPECT_EQ(parsed->large_image, "logo_main-1");
  EXPECT_EQ(parsed->refresh_seconds, 60u);
  EXPECT_EQ(parsed->executable_directory, "System");
  EXPECT_EQ(parsed->executable_names, std::vector<std::string>{"L2.exe"});
}

// Broken structure is the reader's complaint, not a broken rule.
TEST(PresenceConfig, StructureErrorsGiveTheReadersText) {
  core::Json missing = valid_config();
  missing.erase("largeText");
  core::Json unknown = valid_config();
  unknown["extraKey"] = 1;
  const std::string base = valid_config().dump();
  // A Json object holds each key once, so the repetition is built as text: substr(1) drops the
  // opening brace of the base, and the prefix supplies a new one with an additional "enabled".
  // Both values are true, so the repetition itself is refused, not a contradiction.
  const std::string repeated = "{\"enabled\":true," + base.substr(1);
  core::Json wrong_type = valid_config();
  // The word in quotes is a string and must not be converted to a boolean.
  wrong_type["enabled"] = "true";
  core::Json negative = valid_config();
  // A negative number already fails in the reader, unlike 14, which is read and then refused by
  // the range rule.
  negative["refreshSeconds"] = -1;
  core::Json name_number = valid_config();
  // The array itself is right and only its element has the wrong type; the message still names the
  // key of the array.
  name_number["executableNames"] = core::Json::array({1});

  struct Case {
    const char* name;
    std::string text;
    // Text the message must contain, usually the key at fault. An empty string is found at
    // position 0 of any text, so those rows only require a message that is not empty and not the
    // rule text.
    const char* mentions;
  };
  const std::vector<Case> cases = {
      {"missing key", missing.dump(), "largeText"},
      {"unknown key", unknown.dump(), "extraKey"},
      {"repeated key", repeated, ""},
      {"string for boolean", wrong_type.dump(), "enabled"},
      {"negative number", negative.dump(), "refreshSeconds"},
      {"number as name", name_number.dump(), "executableNames"},
      {"not an object", "[1]", ""},
      {"two values", base + " {}", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = presence::parse_presence_config(c.text);
    // Fatal, since the three checks after it all read the error.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error(), kInvalid) << c.name;
    EXPECT_FALSE(parsed.error().empty()) << c.name;
    EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << c.name << ": " << parsed.error();
  }
  // White space around the value is fine.
  EXPECT_TRUE(presence::parse_presence_config(" \r\n\t" + base + "\n "));
}

// Fixture for the functions that work on files. SetUp makes the data folder and the configuration
// folder but neither presence.json nor the privacy folder, so each test starts with both records
// absent and writes what it needs.
class PresenceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    data_home_ = tmp_ / "data";
    fs::create_directories(data_home_);
    // This has to come before the first privacy call, which would otherwise look in the real
    // user's data folder.
    env_.set("XDG_DATA_HOME", data_home_.c_str());
    install_ = tmp_ / "HighFive";
    fs::create_directories(config_folder());
  }

  fs::path privacy_folder() const { return data_home_ / "TarvikProjects" / "DiscordPresence"; }
  fs::path privacy_file() const { return privacy_folder() / "privacy.json"; }
  fs::path config_folder() const { return install_ / "System" / "TarvikPresence"; }

  void write_privacy_file(std::string_view text) {
    // The folder is made only when a test writes the file by hand. write_privacy gets no such help
    // and has to create the folder itself.
    fs::create_directories(privacy_folder());
    write_text(privacy_file(), text);
  }
  void write_config(const core::Json& changes) { write_text(config_folder() / "presence.json", config_with(changes)); }

  TempFolder tmp_;
  ScopedEnv env_;
  fs::path data_home_;
  fs::path install_;
};

// Brings a text to an exact size without changing its meaning, as JSON allows white space after
// the value. The size must not be below the text's own length, because resize would then cut the
// text off.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

TEST_F(PresenceFiles, ConfigFileSizeLimit) {
  const std::string text = config_with(core::Json::object());
  // 16384 bytes is the last accepted size. The next write adds a single space to the same JSON, so
  // only the size can cause the refusal.
  write_text(config_folder() / "presence.json", padded(text, 16384));
  const auto full = presence::read_presence_config(install_);
  EXPECT_TRUE(full) << full.error();

  write_text(config_folder() / "presence.json", padded(text, 16385));
  const auto over = presence::read_presence_config(install_);
  ASSERT_FALSE(over);
  // The size has its own message, so an oversized file is told apart from a broken rule.
  EXPECT_EQ(over.error(), "Presence config too large");

  fs::remove(config_folder() / "presence.json");
  const auto missing = presence::read_presence_config(install_);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(PresenceFiles, NoPrivacyFileMeansEnabled) {
  // An absent record is the normal state before the user has chosen, so it counts as switched on,
  // with the character not shared.
  const presence::Privacy privacy = presence::read_privacy();
  EXPECT_TRUE(privacy.enabled);
  EXPECT_FALSE(privacy.share_character);
}

// Once a record exists the default turns round: anything but exactly the two boolean keys, within
// 4096 bytes, counts as switched off. Several rows say enabled true and are still refused for
// something else, such as a string value, a repeated key or one byte too many.
TEST_F(PresenceFiles, PrivacyFileContents) {
  const std::string on = R"({"enabled": true, "shareCharacter": false})";
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"switched on", on, true},
      {"switched off", R"({"enabled": false, "shareCharacter": false})", false},
      {"shareCharacter true is read", R"({"shareCharacter": true, "enabled": true})", true},
      {"4096 bytes", padded(on, 4096), true},
      {"4097 bytes", padded(on, 4097), false},
      {"5000 bytes", padded(on, 5000), false},
      {"extra key", R"({"enabled": true, "shareCharacter": false, "extra": 1})", false},
      {"string true", R"({"enabled": "true", "shareCharacter": false})", false},
      {"missing shareCharacter", R"({"enabled": true})", false},
      {"repeated key", R"({"enabled": true, "enabled": true, "shareCharacter": false})", false},
      {"array", "[true, false]", false},
      {"broken JSON", R"({"enabled": true, "shareCharacter": fal)", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    write_privacy_file(c.text);
    // read_privacy returns a plain value with no place for an error, so damage can only show as
    // enabled being false.
    const presence::Privacy privacy = presence::read_privacy();
    EXPECT_EQ(privacy.enabled, c.enabled) << c.name;
  }
  // Only the exact record counts: a folder where the file should be is disabled too.
  fs::remove(privacy_file());
  // The file has to be removed first, as a folder cannot be created under a name that a file
  // holds.
  fs::create_directories(privacy_file());
  EXPECT_FALSE(presence::read_privacy().enabled);
}

TEST_F(PresenceFiles, WritePrivacyStoresThePrettyRecord) {
  // The sequence covers the first write into a missing folder and then replacing an existing
  // record in both directions.
  for (bool enabled : {true, false, true}) {
    const auto stored = presence::write_privacy(enabled);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->enabled, enabled);
    EXPECT_FALSE(stored->share_character);
    // The record is compared byte for byte: two spaces of indent, a fixed key order and no line
    // break at the end. A change of layout in privacy_text fails here.
    const std::string expected = std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") +
                                 ",\n  \"shareCharacter\": false\n}";
    EXPECT_EQ(read_text(privacy_file()), expected);
    EXPECT_EQ(presence::privacy_text(enabled), expected);
    // Reading back shows that the stored text passes the strict reader, which would report a
    // record it does not accept as switched off.
    EXPECT_EQ(presence::read_privacy().enabled, enabled);
    // The temporary file was renamed over the record: nothing else is left.
    EXPECT_EQ(list_tree(privacy_folder()), std::vector<std::string>{"privacy.json"});
  }
}

TEST_F(PresenceFiles, NoDataFolder) {
  // Both variables have to go, since HOME is the usual fallback for the data folder when
  // XDG_DATA_HOME is not set.
  env_.set("XDG_DATA_HOME", nullptr);
  env_.set("HOME", nullptr);
  const auto stored = presence::write_privacy(true);
  ASSERT_FALSE(stored);
  // The message names the Windows variable on this platform too, and the test holds it to that
  // exact text.
  EXPECT_EQ(stored.error(), "LOCALAPPDATA unavailable");
  // Having no data folder is not the same as having no record: the first counts as switched off,
  // the second as switched on.
  EXPECT_FALSE(presence::read_privacy().enabled);
}

TEST_F(PresenceFiles, StatusReasons) {
  using J = core::Json;
  // No configuration file at all.
  EXPECT_EQ(presence::presence_status(install_),
            (J{{"configured", false}, {"enabled", true}, {"reason", "config-unavailable"}, {"shareCharacter", false}}));

  // The object expected once the configuration could be read. It has six keys; without a readable
  // configuration, applicationName and mode are absent. "enabled" is the user's switch, not the
  // publisher's, so it stays true even for "disabled-by-publisher".
  const auto valid_status = [](bool configured, const char* reason) {
    return J{{"applicationName", "Kestrova"}, {"configured", configured}, {"enabled", true},
             {"mode", "local-ipc"},          {"reason", reason},         {"shareCharacter", false}};
  };
  struct Case {
    const char* name;
    J changes;
    J expected;
  };
  // The order of the checks shows in the fourth row: with both the id missing and the publisher
  // off, the missing id is the reason given. An invalid id gives the same answer as no file at
  // all, so the status does not tell the two apart.
  const std::vector<Case> cases = {
      {"ready", J::object(), valid_status(true, "ready")},
      {"publisher off", J{{"enabled", false}}, valid_status(false, "disabled-by-publisher")},
      {"no id", J{{"applicationId", ""}}, valid_status(false, "application-id-missing")},
      {"no id, publisher off", J{{"applicationId", ""}, {"enabled", false}},
       valid_status(false, "application-id-missing")},
      {"invalid id", J{{"applicationId", "01234567890123456"}},
       J{{"configured", false}, {"enabled", true}, {"reason", "config-unavailable"}, {"shareCharacter", false}}},
  };
  for (const auto& c : cases) {
    write_config(c.changes);
    EXPECT_EQ(presence::presence_status(install_), c.expected) << c.name;
  }

  // The user's switch shows in "enabled" and leaves the rest alone.
  write_config(J::object());
  ASSERT_TRUE(presence::write_privacy(false));
  // Only one key differs from the ready answer: configured stays true and the reason stays
  // "ready", because both describe the publisher's side.
  J off = valid_status(true, "ready");
  off["enabled"] = false;
  EXPECT_EQ(presence::presence_status(install_), off);
}

}  // namespace
