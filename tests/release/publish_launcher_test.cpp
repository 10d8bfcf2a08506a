// publish-launcher: a signed release record the self-updater accepts, made
// from the version and sequence the executable was built with, and no release
// at all for what it would refuse or what would offer itself again.

#include "core/envelope.hpp"
#include "core/utf8_path.hpp"
#include "release_fixture.hpp"
#include "updater/file_cache.hpp"

namespace release_test {
namespace {

// Runs the publish-launcher command as a child process and checks the folder it leaves behind. The
// fixture makes a fresh key pair for each test, builds executables by appending a build info
// record to the fake client, and reads a published manifest back through signature verification.
// Releases go to one root inside the temporary folder, so tests that publish in a loop remove it
// before every round; a manifest left by an earlier round would otherwise satisfy or spoil the
// checks.
const std::string kLauncher = KESTROVA_LAUNCHER;

// The sequence goes in bare, as a JSON number, and the version in quotes; neither is escaped.
// Version 1.0 with sequence 7 gives a record of 65 bytes.
std::string build_info_record(const std::string& version, const std::string& sequence) {
  return "kestrova-build-info:{\"selfUpdate\":1,\"sequence\":" + sequence + ",\"version\":\"" + version + "\"}";
}

class PublishLauncher : public ::testing::Test {
 protected:
  void SetUp() override { keys_ = make_tool_keys(tmp_ / "keys"); }

  // Publishes `exe`, adding "--version" and "--sequence" when given.
  ChildResult publish(const fs::path& exe, std::optional<std::string> version = std::nullopt,
                      std::optional<std::string> sequence = std::nullopt) {
    std::vector<std::string> args = {"publish-launcher",
                                     "--key",
                                     core::utf8_from_path(keys_.secret_file),
                                     "--exe",
                                     core::utf8_from_path(exe),
                                     "--out",
                                     core::utf8_from_path(root())};
    // An option that is not given stays off the command line altogether, so the tool sees it as
    // missing and not as empty.
    if (version) args.insert(args.end(), {"--version", *version});
    if (sequence) args.insert(args.end(), {"--sequence", *sequence});
    return run_tool(args);
  }
  fs::path root() const { return tmp_ / "root"; }

  // A real x86-64 executable of `size` bytes (0: whole) that carries the
  // build info of `version` and `sequence` at its end.
  fs::path launcher_build(const std::string& version, const std::string& sequence, std::size_t size = 0) {
    const std::string record = build_info_record(version, sequence);
    std::string bytes = read_text(kFakeClient);
    // The size includes the record: 1024 bytes for 1.0 and 7 keep 959 bytes of the client before
    // the 65 of the record. A non-zero size must not be below the record's length, or the unsigned
    // subtraction wraps around.
    if (size != 0) bytes.resize(size - record.size());
    // The size is part of the name because builds of 1024 and 1023 bytes with the same version and
    // sequence exist side by side.
    const fs::path path = tmp_ / ("launcher-" + version + "-" + sequence + "-" + std::to_string(size));
    write_text(path, bytes + record);
    return path;
  }

  // Verifies with the public half of the key pair given to publish, so a record comes back only if
  // that secret key signed it. A failure is recorded and an empty value returned, since a fatal
  // gtest assertion cannot be used in a function that returns a value.
  core::Json published_record() const {
    const std::string envelope = read_text(root() / "updater/launcher/manifest.json");
    EXPECT_LT(envelope.size(), 65536u);
    const core::EnvelopeRules rules{4096, "Túl nagy launcher payload", "Érvénytelen launcher-aláírás"};
    auto payload = core::verify_envelope(envelope, keys_.public_hex, rules);
    EXPECT_TRUE(payload) << payload.error();
    if (!payload) return {};
    auto record = core::parse_json(std::string(payload->begin(), payload->end()));
    EXPECT_TRUE(record) << record.error();
    return record ? *record : core::Json();
  }

  TempFolder tmp_;
  ToolKeys keys_;
};

TEST_F(PublishLauncher, TakesVersionAndSequenceFromTheExecutable) {
  const fs::path exe = launcher_build("0.5.0-rc.1", "2026120101");
  // Left out, or given as the executable says: the same release.
  for (bool explicit_options : {false, true}) {
    SCOPED_TRACE(explicit_options ? "given" : "left out");
    fs::remove_all(root());
    ChildResult result = explicit_options ? publish(exe, "0.5.0-rc.1", "2026120101") : publish(exe);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    auto digest = updater::hash_file(exe);
    ASSERT_TRUE(digest);
    // The whole object is compared, so a missing or additional field fails as well as a wrong
    // value.
    const core::Json expected = {{"schemaVersion", 1},
                                 {"application", "com.kestrova.launcher"},
                                 {"channel", "stable"},
                                 {"arch", "linux-x86_64"},
                                 {"version", "0.5.0-rc.1"},
                                 {"sequence", 2026120101ULL},
                                 {"size", fs::file_size(exe)},
                                 {"sha256", *digest}};
    EXPECT_EQ(published_record(), expected);
    // The blob is named after the digest of the executable and must hold its bytes unchanged.
    EXPECT_EQ(read_text(root() / "updater/launcher/blobs" / (*digest + ".exe")), read_text(exe));
  }

  // The release of the last round is still in place here, and the tool's own verify command must
  // accept it too.
  ChildResult verified = run_tool(
      {"verify", "--public-key", keys_.public_hex, core::utf8_from_path(root() / "updater/launcher/manifest.json")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_NE(verified.out.find("valid launcher release 0.5.0-rc.1"), std::string::npos) << verified.out;
}

TEST_F(PublishLauncher, ARealBuildIsPublishedAsItsLauncherBuildInfoSays) {
  ChildResult info = kestrova_test::run_child(kLauncher, {.args = {"--launcher-build-info"}});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  auto said = core::parse_json(info.out);
  ASSERT_TRUE(said) << info.out;

  // No version or sequence is passed, so both must come from the executable, and they are compared
  // with what the launcher reports when run. No fixed numbers are needed here.
  ChildResult result = publish(kLauncher);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const core::Json record = published_record();
  EXPECT_EQ(record["version"], (*said)["version"]);
  EXPECT_EQ(record["sequence"], (*said)["sequence"]);
}

TEST_F(PublishLauncher, RefusesWhatTheSelfUpdaterWouldRefuseOrWhatWouldLoop) {
  struct Case {
    const char* label;
    fs::path exe;
    std::optional<std::string> version, sequence;
    const char* expected;  // nullptr: published
  };
  // The executables are written while this array is initialised. They lie beside the root, so
  // removing the root between rounds leaves them alone.
  const Case cases[] = {
      {"smallest launcher", launcher_build("1.0", "7", 1024), {}, {}, nullptr},
      {"one byte too small", launcher_build("1.0", "7", 1023), {}, {}, "Hibás launcher kiadási adatok"},
      {"a sequence the build does not carry", launcher_build("1.0", "7"), {}, "8",
       "--sequence 8 differs from the sequence 7"},
      {"a version the build does not carry", launcher_build("1.0", "7"), "1.1", {},
       "--version 1.1 differs from the version 1.0"},
      {"an executable without build info", kFakeClient, "1.0", "7", "carries no launcher build info"},
      {"a malformed sequence", launcher_build("1.0", "7"), {}, "-5", "--sequence"},
      {"not an executable of this platform",
       [this] {
         const fs::path path = tmp_ / "script";
         // The script is 10 + 2000 + 65 = 2075 bytes long and carries a well-formed record, so
         // neither its size nor missing build info can be the cause of the refusal.
         write_text(path, "#!/bin/sh\n" + std::string(2000, '#') + build_info_record("1.0", "7"));
         return path;
       }(),
       {}, {}, "is no launcher for linux-x86_64: Nem Linux launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root());
    ChildResult result = publish(c.exe, c.version, c.sequence);
    if (c.expected == nullptr) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(fs::exists(root() / "updater/launcher/manifest.json"));
    } else {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
      // A refusal must leave not even an empty root folder, so the checks have to come before the
      // first write.
      EXPECT_FALSE(fs::exists(root()));
    }
  }
}

}  // namespace
}  // namespace release_test
