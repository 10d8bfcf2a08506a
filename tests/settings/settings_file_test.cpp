// The settings file format: exact pretty output, the two accepted record
// forms, the files that must stop the start (and with which text), and
// loading a file that is not there.

#include <string>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "settings_helpers.hpp"

namespace {

using namespace settings_test;
using settings::Settings;

// Pins the text form of the settings from both sides: what serializing writes, and what parsing
// accepts or refuses. Parsing can fail in two ways, and the tests keep them apart by error text:
// values that read but break a range give exactly this constant, while text the reader cannot take
// gives some other, non-empty message. The loading tests then run the same distinction through
// real files in a temporary folder, checking that a load leaves the disk as it was. No state is
// shared between tests.
constexpr const char* kInvalidSettings = "Hibás launcherbeállítás; az eredeti fájl megmaradt.";

// The whole string is compared, so member order, two-space indentation, the empty map written as
// {} on one line and the absence of a final newline are all part of the format.
TEST(SettingsFile, DefaultsSerializeToTheExactFileText) {
  auto text = settings::serialize_settings(Settings{});
  // ASSERT rather than EXPECT, because the next statement dereferences the result and must not run
  // when it holds an error.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"project\": \"h5\",\n"
            "  \"installDirs\": {},\n"
            "  \"options\": {\n"
            "    \"language\": \"en\",\n"
            "    \"windowed\": true,\n"
            "    \"lowDetail\": false\n"
            "  },\n"
            "  \"concurrency\": 4,\n"
            "  \"rateLimit\": 0\n"
            "}");
}

// The game folder is a sibling of the executable, not a child: the last path component is dropped
// and HighFive is appended to /opt/kestrova.
TEST(SettingsFile, DefaultInstallFolderIsHighFiveBesideTheLauncher) {
  EXPECT_EQ(settings::default_install_dir("/opt/kestrova/kestrova-launcher"),
            std::filesystem::path("/opt/kestrova/HighFive"));
}

TEST(SettingsFile, BothFoldersEscapedBackslashAndNonAsciiLetters) {
  Settings s;
  s.project = "interlude";
  // Inserted in reverse so the output order cannot come from insertion order.
  s.install_dirs["interlude"] = "/srv/j\xC3\xA1t\xC3\xA9kok/Kestrova-Interlude";
  // In memory this is C:\Játékok\"Kestrova". In the file each backslash and each quote gains a
  // backslash, so the \" before Kestrova becomes \\\", while the two UTF-8 bytes of each accented
  // letter pass through unescaped. A hex escape in a C++ literal runs on over following hex
  // digits; it ends here because t and k are not hex digits, so take care when changing the
  // letters.
  s.install_dirs["h5"] = "C:\\J\xC3\xA1t\xC3\xA9kok\\\"Kestrova\"";
  // Aggregate initialization follows the member order language, windowed, low_detail. All three
  // values differ from the defaults, so a member that was skipped when writing or reading would
  // show.
  s.options = {"hu", false, true};
  s.concurrency = 16;
  // 1024 * 1024 * 1024, the largest rate accepted: the range test below refuses 1073741825. The
  // concurrency of 16 sits on its upper limit in the same way.
  s.rate_limit = 1073741824;

  auto text = settings::serialize_settings(s);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"project\": \"interlude\",\n"
            "  \"installDirs\": {\n"
            "    \"h5\": \"C:\\\\J\xC3\xA1t\xC3\xA9kok\\\\\\\"Kestrova\\\"\",\n"
            "    \"interlude\": \"/srv/j\xC3\xA1t\xC3\xA9kok/Kestrova-Interlude\"\n"
            "  },\n"
            "  \"options\": {\n"
            "    \"language\": \"hu\",\n"
            "    \"windowed\": false,\n"
            "    \"lowDetail\": true\n"
            "  },\n"
            "  \"concurrency\": 16,\n"
            "  \"rateLimit\": 1073741824\n"
            "}");

  // Reading the text back proves that the escaping is reversible, which the comparison with the
  // expected string alone would not.
  auto back = settings::parse_settings(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// Object or array is chosen separately for the outer record and for the options, so the
// combinations are covered too. An array carries no names, which makes position decisive: project,
// folders, options, concurrency, rate limit, and inside the options language, windowed, lowDetail.
TEST(SettingsFile, ObjectInAnyOrderArrayFormAndMixedFormsReadAlike) {
  Settings expected;
  expected.project = "interlude";
  expected.install_dirs = {{"h5", "/a"}, {"interlude", "/b"}};
  expected.options = {"hu", false, true};
  expected.concurrency = 16;
  expected.rate_limit = 1073741824;

  const char* forms[] = {
      // Reversed member order at both levels, with leading and trailing whitespace.
      " \t\r\n{\"rateLimit\": 1073741824, \"options\": {\"lowDetail\": true, \"windowed\": false, "
      "\"language\": \"hu\"}, \"concurrency\": 16, \"installDirs\": {\"interlude\": \"/b\", \"h5\": \"/a\"}, "
      "\"project\": \"interlude\"}\r\n ",
      // The five values in member order; the options likewise.
      R"(["interlude", {"h5": "/a", "interlude": "/b"}, ["hu", false, true], 16, 1073741824])",
      // Object with the options as an array, and the other way round.
      R"({"project": "interlude", "installDirs": {"h5": "/a", "interlude": "/b"},
          "options": ["hu", false, true], "concurrency": 16, "rateLimit": 1073741824})",
      R"(["interlude", {"h5": "/a", "interlude": "/b"},
          {"windowed": false, "lowDetail": true, "language": "hu"}, 16, 1073741824])",
      // Members of other names are ignored at both levels.
      R"({"project": "interlude", "theme": "dark", "installDirs": {"h5": "/a", "interlude": "/b"},
          "options": {"language": "hu", "windowed": false, "lowDetail": true, "fov": 90},
          "concurrency": 16, "rateLimit": 1073741824, "extra": {"nested": [1, 2]}})",
  };
  for (const char* text : forms) {
    // The loop reuses the same assertions, so the trace is what tells a failure report which input
    // was being read.
    SCOPED_TRACE(text);
    auto parsed = settings::parse_settings(text);
    ASSERT_TRUE(parsed) << parsed.error();
    // Both sides go through the serializer, so differences in member order or form of the input
    // vanish and a mismatch prints as two readable files.
    EXPECT_EQ(file_form(*parsed), file_form(expected));
  }
}

// Values that read fine but are outside the ranges stop the start with the
// one validation text; the folder values themselves are not checked.
TEST(SettingsFile, OutOfRangeValuesGiveTheValidationText) {
  // The baseline for the object cases below. Since it parses, each of them can be refused only for
  // the one value or key it changes, not for a slip in the surrounding text.
  const char* base_object = R"({"project": "h5", "installDirs": {}, "options": {"language": "en",
      "windowed": true, "lowDetail": false}, "concurrency": 4, "rateLimit": 0})";
  ASSERT_TRUE(settings::parse_settings(base_object));

  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"concurrency 0", R"({"project": "h5", "installDirs": {}, "options": {"language": "en", "windowed": true,
          "lowDetail": false}, "concurrency": 0, "rateLimit": 0})"},
      {"concurrency 17", R"({"project": "h5", "installDirs": {}, "options": {"language": "en", "windowed": true,
          "lowDetail": false}, "concurrency": 17, "rateLimit": 0})"},
      {"rateLimit above 1 GiB/s", R"({"project": "h5", "installDirs": {}, "options": {"language": "en",
          "windowed": true, "lowDetail": false}, "concurrency": 4, "rateLimit": 1073741825})"},
      {"language de", R"({"project": "h5", "installDirs": {}, "options": {"language": "de", "windowed": true,
          "lowDetail": false}, "concurrency": 4, "rateLimit": 0})"},
      {"language in upper case", R"({"project": "h5", "installDirs": {}, "options": {"language": "HU",
          "windowed": true, "lowDetail": false}, "concurrency": 4, "rateLimit": 0})"},
      {"project classic", R"({"project": "classic", "installDirs": {}, "options": {"language": "en",
          "windowed": true, "lowDetail": false}, "concurrency": 4, "rateLimit": 0})"},
      {"installDirs key x", R"({"project": "h5", "installDirs": {"h5": "/a", "x": "/b"}, "options": {
          "language": "en", "windowed": true, "lowDetail": false}, "concurrency": 4, "rateLimit": 0})"},
      {"array form, concurrency 17", R"(["h5", {}, ["en", true, false], 17, 0])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = settings::parse_settings(c.text);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; it has to come
    // before error() is read from a result that might hold settings.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), kInvalidSettings);
  }

  // The counterpart to the refused key x above: keys of installDirs are checked against the known
  // projects, but a relative path as the value is accepted and kept unchanged.
  auto odd_folder = settings::parse_settings(
      R"({"project": "h5", "installDirs": {"h5": "not even absolute"}, "options": {"language": "en",
          "windowed": true, "lowDetail": false}, "concurrency": 4, "rateLimit": 0})");
  ASSERT_TRUE(odd_folder) << odd_folder.error();
  EXPECT_EQ(odd_folder->install_dirs.at("h5"), "not even absolute");
}

// Texts the reader refuses: the start stops with the reader's own message,
// never with the validation text (which claims the values were readable).
TEST(SettingsFile, UnreadableTextGivesTheReaderError) {
  // A std::string, not a literal, so that raw literals can be joined to it with +; two plain
  // literals cannot be added. Cases that damage the options spell them out in full instead.
  const std::string options = R"("options": {"language": "en", "windowed": true, "lowDetail": false})";
  struct Case {
    const char* what;
    std::string text;
    const char* mentions;  // a word the reader's message must contain, or nullptr
  } cases[] = {
      {"concurrency 300 does not fit 8 bits",
       R"({"project": "h5", "installDirs": {}, )" + options + R"(, "concurrency": 300, "rateLimit": 0})",
       "concurrency"},
      {"rateLimit negative",
       R"({"project": "h5", "installDirs": {}, )" + options + R"(, "concurrency": 4, "rateLimit": -1})",
       "rateLimit"},
      {"rateLimit beyond 64 bits",
       R"({"project": "h5", "installDirs": {}, )" + options +
           R"(, "concurrency": 4, "rateLimit": 18446744073709551616})",
       nullptr},
      {"concurrency as a string",
       R"({"project": "h5", "installDirs": {}, )" + options + R"(, "concurrency": "4", "rateLimit": 0})",
       "concurrency"},
      {"concurrency with a fraction",
       R"({"project": "h5", "installDirs": {}, )" + options + R"(, "concurrency": 4.0, "rateLimit": 0})",
       "concurrency"},
      {"options missing", R"({"project": "h5", "installDirs": {}, "concurrency": 4, "rateLimit": 0})", "options"},
      {"lowDetail missing",
       R"({"project": "h5", "installDirs": {}, "options": {"language": "en", "windowed": true},
           "concurrency": 4, "rateLimit": 0})",
       "lowDetail"},
      {"windowed not a boolean",
       R"({"project": "h5", "installDirs": {}, "options": {"language": "en", "windowed": 1,
           "lowDetail": false}, "concurrency": 4, "rateLimit": 0})",
       "windowed"},
      {"byte-order mark",
       "\xEF\xBB\xBF" R"({"project": "h5", "installDirs": {}, )" + options + R"(, "concurrency": 4, "rateLimit": 0})",
       nullptr},
      {"duplicate member",
       R"({"project": "h5", "project": "h5", "installDirs": {}, )" + options +
           R"(, "concurrency": 4, "rateLimit": 0})",
       "project"},
      {"duplicate member inside options",
       R"({"project": "h5", "installDirs": {}, "options": {"language": "en", "language": "hu",
           "windowed": true, "lowDetail": false}, "concurrency": 4, "rateLimit": 0})",
       "language"},
      {"trailing garbage",
       R"({"project": "h5", "installDirs": {}, )" + options + R"(, "concurrency": 4, "rateLimit": 0} x)", nullptr},
      {"two values", R"(["h5", {}, ["en", true, false], 4, 0] [])", nullptr},
      {"installDirs as an array",
       R"({"project": "h5", "installDirs": [], )" + options + R"(, "concurrency": 4, "rateLimit": 0})",
       "installDirs"},
      {"folder not a string",
       R"({"project": "h5", "installDirs": {"h5": 5}, )" + options + R"(, "concurrency": 4, "rateLimit": 0})",
       "installDirs"},
      {"array of four values", R"(["h5", {}, ["en", true, false], 4])", nullptr},
      {"options array of two values", R"(["h5", {}, ["en", true], 4, 0])", nullptr},
      {"empty text", "", nullptr},
      {"only whitespace", " \n\t", nullptr},
      {"null", "null", nullptr},
      {"comment", R"(// settings
          ["h5", {}, ["en", true, false], 4, 0])",
       nullptr},
      {"not UTF-8", "[\"h5\", {\"h5\": \"/a\xFF\"}, [\"en\", true, false], 4, 0]", nullptr},
  };
  // The border between the two kinds of error depends on the type: concurrency 17 fits 8 bits, is
  // read and then fails the range check, whereas 300 exceeds 255 and already fails in the reader.
  // Likewise 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = settings::parse_settings(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_NE(parsed.error(), kInvalidSettings);
    // The guard is required, since std::string::find must not be given a null pointer.
    if (c.mentions != nullptr) {
      EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << parsed.error();
    }
  }
}

TEST(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  TempFolder tmp;
  // Neither the file nor the com.kestrova.launcher folder above it exists at this point, so the
  // load has to cope with both missing.
  const fs::path file = settings_file_in(tmp.path());
  auto loaded = settings::load_settings_file(file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, Settings{});
  // The comparison with Settings{} would still pass if a default changed in the struct, as both
  // sides would change together. The literal values here and below catch that.
  EXPECT_EQ(loaded->project, "h5");
  EXPECT_TRUE(loaded->install_dirs.empty());
  EXPECT_EQ(loaded->options.language, "en");
  EXPECT_TRUE(loaded->options.windowed);
  EXPECT_FALSE(loaded->options.low_detail);
  EXPECT_EQ(loaded->concurrency, 4);
  EXPECT_EQ(loaded->rate_limit, 0u);
  // An empty tree means that loading created neither the file nor its parent folder; that is left
  // to the first save.
  EXPECT_TRUE(kestrova_test::list_tree(tmp.path()).empty());
}

TEST(SettingsFile, LoadReadsTheFileAndLeavesABrokenOneAlone) {
  TempFolder tmp;
  const fs::path file = tmp / "settings.json";

  // The array form is accepted from disk as well, not just by parse_settings.
  write_text(file, R"(["interlude", {"interlude": "/b"}, ["hu", false, true], 2, 100])");
  auto good = settings::load_settings_file(file);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->project, "interlude");
  EXPECT_EQ(good->rate_limit, 100u);

  // The flag says which kind of error is expected: true for values that read but are refused,
  // false for text the reader rejects.
  struct Case {
    const char* what;
    std::string text;
    bool validation;
  } cases[] = {
      {"out of range", R"(["h5", {}, ["en", true, false], 17, 0])", true},
      {"unknown profile key", R"(["h5", {"x": "/x"}, ["en", true, false], 4, 0])", true},
      {"not JSON", "{\"project\": ", false},
      {"byte-order mark", "\xEF\xBB\xBF[\"h5\", {}, [\"en\", true, false], 4, 0]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, so the file left by the valid load above or by an
    // earlier case does not influence the next one.
    write_text(file, c.text);
    auto loaded = settings::load_settings_file(file);
    ASSERT_FALSE(loaded);
    if (c.validation) {
      EXPECT_EQ(loaded.error(), kInvalidSettings);
    } else {
      EXPECT_NE(loaded.error(), kInvalidSettings);
      EXPECT_FALSE(loaded.error().empty());
    }
    // A refused file must keep its exact bytes, because the validation text tells the user that
    // the original was kept. The listing after it also rules out a backup or temporary file beside
    // it.
    EXPECT_EQ(read_text(file), c.text);
    EXPECT_EQ(kestrova_test::list_tree(tmp.path()), std::vector<std::string>{"settings.json"});
  }
}

// Defaults are meant for a path where nothing exists. Falling back to them when something is there
// but cannot be read would hide the problem and let a later save act on wrong settings.
TEST(SettingsFile, AFolderInPlaceOfTheFileIsAReadErrorNotDefaults) {
  TempFolder tmp;
  fs::create_directory(tmp / "settings.json");
  auto loaded = settings::load_settings_file(tmp / "settings.json");
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().empty());
}

TEST(SettingsFile, ReplyShapesOfUiConfigAndGameOptions) {
  Settings s;
  s.project = "interlude";
  s.concurrency = 9;
  s.rate_limit = 1073741824;
  s.options = {"hu", false, true};
  // Replies are compact with names in alphabetical order, unlike the file. The mode is not a
  // member set in the settings above, and the folders and options are left out of this reply.
  EXPECT_EQ(settings::ui_config_json(s).dump(),
            R"({"concurrency":9,"mode":"native-local","project":"interlude","rateLimit":1073741824})");
  // Alphabetical order puts lowDetail before windowed here, while the file writes windowed first;
  // the two layouts must not be mixed up when editing expected texts.
  EXPECT_EQ(settings::options_json(s.options).dump(), R"({"language":"hu","lowDetail":true,"windowed":false})");
}

}  // namespace
