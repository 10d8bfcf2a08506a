// The settings commands applied to a copy of the settings: argument rules,
// refusal texts, replies and the exact change each accepted command makes.
// Folder arguments are tested against real folders, links and files.

#include "settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8_path.hpp"
#include "settings/settings.hpp"
#include "settings_helpers.hpp"
#include "support/small_file_system.hpp"

namespace {

using namespace settings_test;
using settings::Settings;

// One text covers relative, missing, non-folder and parent-component paths; a path argument of the
// wrong type gets a different one.
constexpr const char* kNeedFolder = "Létező, abszolút telepítési könyvtár szükséges.";

// One row of a command table. A null reply marks a refusal, and such rows may end after the error
// text: effect is then null and must not be called.
struct CommandCase {
  const char* command;
  const char* args;
  const char* reply;          // compact JSON of the reply, or nullptr for a refusal
  const char* error;          // the refusal text
  // A plain function pointer, so a row's lambda cannot capture anything.
  void (*effect)(Settings&);  // the change an accepted command makes to the defaults
};

// For accepted commands whose value is already the current one, or which only report the settings.
void no_change(Settings&) {}

// Each row works on its own copy of start, so rows do not build on each other and can be reordered
// or added freely.
void run_cases(const std::vector<CommandCase>& cases, const Settings& start = Settings{}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Settings s = start;
    auto reply = settings::apply_settings_command(s, c.command, args(c.args));
    if (c.reply == nullptr) {
      // A refusal is judged by its text alone. A failed ASSERT returns from run_cases, so the rows
      // after it are not run.
      ASSERT_FALSE(reply) << reply->dump();
      EXPECT_EQ(reply.error(), c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    // The reply is compared as JSON text, so types count: true and "true" are different replies.
    EXPECT_EQ(reply->dump(), c.reply);
    // The expected settings are start plus the row's effect. Comparing the whole file form also
    // catches a command that changes a field it should leave alone.
    Settings expected = start;
    c.effect(expected);
    EXPECT_EQ(file_form(s), file_form(expected));
  }
}

// An id that is a string but names no profile, including "" and "H5", gets the invalid-profile
// text. An id that is absent, differently spelled or not a string gets the missing-parameter text,
// and so do arguments that are not an object at all.
TEST(SettingsCommands, ProfileCommands) {
  const char* missing_id = "Hiányzó vagy hibás paraméter: id";
  run_cases({
      {"set_project", R"({"id": "interlude"})", "true", nullptr, [](Settings& s) { s.project = "interlude"; }},
      {"set_project", R"({"id": "h5"})", "true", nullptr, no_change},
      {"set_project", R"({"id": "classic"})", nullptr, "Érvénytelen kliensprofil."},
      {"set_project", R"({"id": "H5"})", nullptr, "Érvénytelen kliensprofil."},
      {"set_project", R"({"id": ""})", nullptr, "Érvénytelen kliensprofil."},
      {"set_project", R"({"id": 5})", nullptr, missing_id},
      {"set_project", R"({"id": null})", nullptr, missing_id},
      {"set_project", R"({"ID": "h5"})", nullptr, missing_id},
      {"set_project", R"({})", nullptr, missing_id},
      {"set_project", R"(null)", nullptr, missing_id},
      {"set_project", R"(["h5"])", nullptr, missing_id},
      {"set_project", R"("h5")", nullptr, missing_id},
      {"clear_install_dir", R"({"id": "interlude"})", "true", nullptr, no_change},
      {"clear_install_dir", R"({"id": "h5"})", "true", nullptr,
       [](Settings& s) { s.install_dirs.erase("h5"); }},
      {"clear_install_dir", R"({"id": "x"})", nullptr, "Érvénytelen kliensprofil."},
      {"clear_install_dir", R"({"id": ["h5"]})", nullptr, missing_id},
      {"clear_install_dir", R"({})", nullptr, missing_id},
  }, [] {
    // The rows start with a folder for h5 and none for interlude: clearing h5 must erase an entry,
    // while clearing interlude succeeds and changes nothing. The set_project rows show at the same
    // time that switching profiles keeps the stored folder.
    Settings s;
    s.install_dirs["h5"] = "/games/Kestrova-HighFive";
    return s;
  }());
}

// Options are taken in byte order of their names, not as written, and the first bad one decides
// the refusal text. With "zoom" and "language": "de", language comes first and its text is given;
// with "Zoom" it is the other way round, as 'Z' (90) sorts before 'l' (108).
TEST(SettingsCommands, GameOptionsAreHandledInNameOrderAndRefusedWhole) {
  // These rows start from the defaults: language en, lowDetail false, windowed true. An accepted
  // command replies with all three options, not only the changed ones, so empty patches simply
  // return the current values.
  run_cases({
      {"set_game_options", R"({"patches": {"windowed": false, "lowDetail": true}})",
       R"({"language":"en","lowDetail":true,"windowed":false})", nullptr,
       [](Settings& s) { s.options.windowed = false; s.options.low_detail = true; }},
      {"set_game_options", R"({"patches": {"language": "hu"}})",
       R"({"language":"hu","lowDetail":false,"windowed":true})", nullptr,
       [](Settings& s) { s.options.language = "hu"; }},
      {"set_game_options", R"({"patches": {}})", R"({"language":"en","lowDetail":false,"windowed":true})",
       nullptr, no_change},
      // Refusals; by name order "language" is handled before "windowed" and "zoom",
      // and "alpha" before "language".
      {"set_game_options", R"({"patches": {"windowed": "no", "language": "hu"}})", nullptr,
       "Érvénytelen ablakmód."},
      {"set_game_options", R"({"patches": {"zoom": 2, "language": "de"}})", nullptr, "Érvénytelen nyelv."},
      {"set_game_options", R"({"patches": {"alpha": true, "language": "de"}})", nullptr,
       "Nem engedélyezett opció."},
      // Byte order puts upper-case names before every lower-case one.
      {"set_game_options", R"({"patches": {"language": "de", "Zoom": 1}})", nullptr, "Nem engedélyezett opció."},
      {"set_game_options", R"({"patches": {"lowDetail": "yes"}})", nullptr, "Érvénytelen részletesség."},
      {"set_game_options", R"({"patches": {"windowed": 0}})", nullptr, "Érvénytelen ablakmód."},
      {"set_game_options", R"({"patches": {"language": "HU"}})", nullptr, "Érvénytelen nyelv."},
      {"set_game_options", R"({"patches": {"language": null}})", nullptr, "Érvénytelen nyelv."},
      {"set_game_options", R"({"patches": {"Language": "hu"}})", nullptr, "Nem engedélyezett opció."},
      {"set_game_options", R"({"patches": []})", nullptr, "Hiányzó patches objektum."},
      {"set_game_options", R"({"patches": null})", nullptr, "Hiányzó patches objektum."},
      {"set_game_options", R"({"patches": "language=hu"})", nullptr, "Hiányzó patches objektum."},
      {"set_game_options", R"({})", nullptr, "Hiányzó patches objektum."},
      {"set_game_options", R"(null)", nullptr, "Hiányzó patches objektum."},
  });
}

// Both numbers must be written as JSON integers: 4.0 and 1024.0 are refused although they are
// whole. The last rows hold names that are no settings command; names are matched whole, so
// "set_projects" is refused although it begins with "set_project".
TEST(SettingsCommands, LanguageConcurrencyAndRateLimit) {
  // Both ends of the range are valid, 1 and 16, while 0 and 17 are not. The range has to be
  // checked at full width: 260 is 256 + 4 and 4294967300 is 2^32 + 4, so cutting either to 8 bits
  // first would turn it into an acceptable 4.
  const char* concurrency = "A párhuzamosság 1–16 lehet.";
  // The limit runs from 0 to 1073741824 (2^30) inclusive, so 1073741825 is the first value
  // refused. 0 is accepted and is also the default, which is why its row expects no change. A
  // missing or misspelled bytesPerSec gets this same text, not the missing-parameter one.
  const char* rate = "Érvénytelen sebességkorlát.";
  run_cases({
      {"set_client_language", R"({"lang": "hu"})", "true", nullptr, [](Settings& s) { s.options.language = "hu"; }},
      {"set_client_language", R"({"lang": "en"})", "true", nullptr, no_change},
      {"set_client_language", R"({"lang": "HU"})", nullptr, "Nem támogatott nyelv."},
      {"set_client_language", R"({"lang": "de"})", nullptr, "Nem támogatott nyelv."},
      {"set_client_language", R"({"lang": ""})", nullptr, "Nem támogatott nyelv."},
      {"set_client_language", R"({})", nullptr, "Hiányzó vagy hibás paraméter: lang"},
      {"set_client_language", R"({"lang": true})", nullptr, "Hiányzó vagy hibás paraméter: lang"},
      {"set_client_language", R"({"language": "hu"})", nullptr, "Hiányzó vagy hibás paraméter: lang"},

      {"set_concurrency", R"({"value": 1})", "true", nullptr, [](Settings& s) { s.concurrency = 1; }},
      {"set_concurrency", R"({"value": 16})", "true", nullptr, [](Settings& s) { s.concurrency = 16; }},
      {"set_concurrency", R"({"value": 0})", nullptr, concurrency},
      {"set_concurrency", R"({"value": 17})", nullptr, concurrency},
      {"set_concurrency", R"({"value": 4.0})", nullptr, concurrency},
      {"set_concurrency", R"({"value": 4.5})", nullptr, concurrency},
      {"set_concurrency", R"({"value": -1})", nullptr, concurrency},
      {"set_concurrency", R"({"value": "4"})", nullptr, concurrency},
      {"set_concurrency", R"({"value": true})", nullptr, concurrency},
      {"set_concurrency", R"({"value": null})", nullptr, concurrency},
      {"set_concurrency", R"({})", nullptr, concurrency},
      // Values that would wrap to a valid 8-bit value if narrowed first.
      {"set_concurrency", R"({"value": 260})", nullptr, concurrency},
      {"set_concurrency", R"({"value": 4294967300})", nullptr, concurrency},
      {"set_concurrency", R"({"value": 18446744073709551615})", nullptr, concurrency},
      {"set_concurrency", R"({"value": 18446744073709551620})", nullptr, concurrency},
      {"set_concurrency", R"({"value": -18446744073709551612})", nullptr, concurrency},

      {"set_rate_limit", R"({"bytesPerSec": 0})", "true", nullptr, no_change},
      {"set_rate_limit", R"({"bytesPerSec": 1073741824})", "true", nullptr,
       [](Settings& s) { s.rate_limit = 1073741824; }},
      {"set_rate_limit", R"({"bytesPerSec": 1})", "true", nullptr, [](Settings& s) { s.rate_limit = 1; }},
      {"set_rate_limit", R"({"bytesPerSec": 1073741825})", nullptr, rate},
      {"set_rate_limit", R"({"bytesPerSec": -1})", nullptr, rate},
      {"set_rate_limit", R"({"bytesPerSec": 1.5})", nullptr, rate},
      {"set_rate_limit", R"({"bytesPerSec": 1024.0})", nullptr, rate},
      {"set_rate_limit", R"({"bytesPerSec": "1024"})", nullptr, rate},
      {"set_rate_limit", R"({"bytesPerSec": 18446744073709551615})", nullptr, rate},
      {"set_rate_limit", R"({"bytesPerSec": 1e30})", nullptr, rate},
      {"set_rate_limit", R"({"bytesperSec": 10})", nullptr, rate},
      {"set_rate_limit", R"({})", nullptr, rate},

      {"get_ui_config", R"({})", nullptr, "Nem konfigurációs parancs."},
      {"set_projects", R"({"id": "h5"})", nullptr, "Nem konfigurációs parancs."},
      {"", R"({})", nullptr, "Nem konfigurációs parancs."},
  });
}

TEST(SettingsCommands, RateLimitRefusalLeavesAnEarlierLimit) {
  Settings s;
  // Neither the default 0 nor the refused value, so a command that reset the limit or stored the
  // argument before checking it would be noticed.
  s.rate_limit = 5000;
  ASSERT_FALSE(settings::apply_settings_command(s, "set_rate_limit", args(R"({"bytesPerSec": -1})")));
  EXPECT_EQ(s.rate_limit, 5000u);
}

// set_install_dir against real folders, files and links.
class SettingsInstallDirCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client folder is left empty on purpose: a later test checks that the command leaves
    // nothing behind in it.
    fs::create_directories(tmp_ / "games" / "client");
    write_text(tmp_ / "games" / "readme.txt", "x");
    // The check stands before the first link is made, since the lines after it need a system that
    // allows links.
    KESTROVA_SKIP_WITHOUT_LINKS();
    kestrova_test::make_folder_link(tmp_ / "games" / "client", tmp_ / "link-to-client");
    kestrova_test::make_file_link(tmp_ / "games" / "readme.txt", tmp_ / "link-to-file");
  }
  // Builds the arguments from the string directly instead of parsing JSON text, so a path can hold
  // bytes, such as a NUL, that would need escaping there.
  core::Result<core::Json> set(Settings& s, const std::string& path) {
    return settings::apply_settings_command(s, "set_install_dir", core::Json{{"path", path}});
  }
  // The resolved path is the expected stored form, as the temporary folder may itself lie behind a
  // link.
  std::string client() const { return core::utf8_from_path(real_path(tmp_ / "games" / "client")); }

  TempFolder tmp_;
};

// Different spellings of one folder must all end as the same stored text, and the reply must be
// that text too. Joining paths with / does not normalise them, so the "." component and the
// doubled separator really reach the command.
TEST_F(SettingsInstallDirCommand, StoresTheCanonicalFolderOfTheSelectedProfile) {
  struct Case {
    const char* what;
    std::string path;
    std::string stored;
  } cases[] = {
      {"plain folder", core::utf8_from_path(tmp_ / "games" / "client"), client()},
      {"trailing slash", core::utf8_from_path(tmp_ / "games" / "client") + "/", client()},
      {"dot component", core::utf8_from_path(tmp_ / "games" / "." / "client"), client()},
      {"doubled separator", core::utf8_from_path(tmp_.path()) + "//games/client", client()},
      {"link to a folder stores the target", core::utf8_from_path(tmp_ / "link-to-client"), client()},
      {"the root is accepted here; updates refuse it later", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    auto reply = set(s, c.path);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, core::Json(c.stored));
    // The default profile is h5, so the folder goes under that key; comparing the whole map shows
    // that no other profile got an entry.
    EXPECT_EQ(s.install_dirs, (std::map<std::string, std::string>{{"h5", c.stored}}));
  }

  // With interlude selected the folder goes under interlude and the h5 entry stays. The kept path
  // need not exist, since only the argument is checked against the disk.
  Settings s;
  s.project = "interlude";
  s.install_dirs["h5"] = "/kept";
  ASSERT_TRUE(set(s, client()));
  EXPECT_EQ(s.install_dirs, (std::map<std::string, std::string>{{"h5", "/kept"}, {"interlude", client()}}));
}

// The paths with ".." lead to folders that exist, games/client and games, so they are refused for
// the component itself and not because nothing is there.
TEST_F(SettingsInstallDirCommand, RefusesWhatIsNotAnExistingAbsoluteFolder) {
  const fs::path games = tmp_ / "games";
  struct Case {
    const char* what;
    // The complete arguments and not just a path, because some rows pass a number, leave the path
    // out or send an array.
    core::Json args;
    const char* error;
  } cases[] = {
      {"parent component although the folder exists",
       {{"path", core::utf8_from_path(games / ".." / "games" / "client")}},
       kNeedFolder},
      {"parent component at the end", {{"path", core::utf8_from_path(games / "client" / "..")}}, kNeedFolder},
      {"relative path", {{"path", "games/client"}}, kNeedFolder},
      {"relative dot", {{"path", "."}}, kNeedFolder},
      {"empty path", {{"path", ""}}, kNeedFolder},
      {"path of a file", {{"path", core::utf8_from_path(games / "readme.txt")}}, kNeedFolder},
      {"link to a file", {{"path", core::utf8_from_path(tmp_ / "link-to-file")}}, kNeedFolder},
      {"missing folder", {{"path", core::utf8_from_path(games / "missing")}}, kNeedFolder},
      {"path is not a string", {{"path", 5}}, "Hiányzó vagy hibás paraméter: path"},
      {"path missing", core::Json::object(), "Hiányzó vagy hibás paraméter: path"},
      {"arguments not an object", core::Json::array({client()}), "Hiányzó vagy hibás paraméter: path"},
  };
  // A relative path must be refused even where it would name a folder.
  struct WorkingFolder {
    // Member initialisers run before the constructor's body, so this holds the old working folder
    // before the body changes it.
    fs::path before = fs::current_path();
    // Inside the temporary folder "games/client" and "." name real folders, so only the rule
    // against relative paths can refuse them.
    explicit WorkingFolder(const fs::path& p) { fs::current_path(p); }
    // The working folder belongs to the whole process. The destructor restores it even when a
    // failed ASSERT leaves the test early, and before the fixture's temporary folder is destroyed.
    ~WorkingFolder() { fs::current_path(before); }
  } inside_tmp(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    auto reply = settings::apply_settings_command(s, "set_install_dir", c.args);
    ASSERT_FALSE(reply) << reply->dump();
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST_F(SettingsInstallDirCommand, FolderThatCannotBeWrittenIsRefusedAndLeftEmpty) {
  const fs::path locked = tmp_ / "read-only";
  fs::create_directories(locked);
  // Has to stay in scope while the command runs, as the folder is read-only only while this is
  // mounted.
  kestrova_test::SmallFileSystem mounted(locked, 1 << 20, /*read_only=*/true);
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a read-only file system: " << mounted.error();

  Settings s;
  // A folder is already stored, so the check below can tell a refusal that keeps it from one that
  // clears or replaces it.
  s.install_dirs["h5"] = client();
  auto reply = set(s, core::utf8_from_path(locked));
  ASSERT_FALSE(reply) << reply->dump();
  // The system's own text follows the fixed prefix; error 30 is EROFS on Linux.
  EXPECT_EQ(reply.error(), "A telepítési mappa nem írható: Read-only file system (os error 30)");
  EXPECT_EQ(s.install_dirs, (std::map<std::string, std::string>{{"h5", client()}}));

  // A writable folder keeps no trace of the test.
  ASSERT_TRUE(set(s, client()));
  // The folder was empty after SetUp, so anything found here would have been left by the command.
  EXPECT_TRUE(kestrova_test::list_tree(tmp_ / "games" / "client").empty());
}

// A std::string keeps the NUL, but a system call taking a C string would stop there and see only
// the existing client folder. The command has to refuse the path as a whole instead of storing the
// part before the NUL.
TEST_F(SettingsInstallDirCommand, PathWithANulByteIsNotTheFolderBeforeIt) {
  Settings s;
  std::string path = client();
  // Appended as a character, because += "\0" would add nothing: the literal reads as an empty C
  // string.
  path.push_back('\0');
  path += "/elsewhere";
  auto reply = set(s, path);
  ASSERT_FALSE(reply) << reply->dump();
  EXPECT_EQ(reply.error(), kNeedFolder);
  // The refusal must leave no entry, not even one for the shortened path.
  EXPECT_TRUE(s.install_dirs.empty());
}

}  // namespace
