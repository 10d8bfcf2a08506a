// publish-launcher: a signed release record the self-updater accepts, and
// no release at all for what it would refuse.

#include "core/envelope.hpp"
#include "release_fixture.hpp"
#include "updater/file_cache.hpp"

namespace release_test {
namespace {

class PublishLauncher : public ::testing::Test {
 protected:
  void SetUp() override { keys_ = make_tool_keys(tmp_ / "keys"); }

  ChildResult publish(const fs::path& exe, const std::string& version, const std::string& sequence) {
    return run_tool({"publish-launcher", "--key", keys_.secret_file.string(), "--version", version, "--sequence",
                     sequence, "--exe", exe.string(), "--out", root().string()});
  }
  fs::path root() const { return tmp_ / "root"; }

  // The first `size` bytes of a real x86-64 executable.
  fs::path executable_of_size(std::size_t size) {
    const fs::path path = tmp_ / ("exe-" + std::to_string(size));
    write_text(path, read_text(kFakeClient).substr(0, size));
    return path;
  }

  TempFolder tmp_;
  ToolKeys keys_;
};

TEST_F(PublishLauncher, WritesARecordThatPassesTheReleaseRules) {
  ChildResult result = publish(kFakeClient, "0.5.0-rc.1", "2026120101");
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const std::string envelope = read_text(root() / "updater/launcher/manifest.json");
  EXPECT_LT(envelope.size(), 65536u);
  const core::EnvelopeRules rules{4096, "Túl nagy launcher payload", "Érvénytelen launcher-aláírás"};
  auto payload = core::verify_envelope(envelope, keys_.public_hex, rules);
  ASSERT_TRUE(payload) << payload.error();
  auto record = core::parse_json(std::string(payload->begin(), payload->end()));
  ASSERT_TRUE(record) << record.error();

  auto digest = updater::hash_file(kFakeClient);
  ASSERT_TRUE(digest);
  const core::Json expected = {{"schemaVersion", 1},
                               {"application", "com.kestrova.launcher"},
                               {"channel", "stable"},
                               {"arch", "linux-x86_64"},
                               {"version", "0.5.0-rc.1"},
                               {"sequence", 2026120101ULL},
                               {"size", fs::file_size(kFakeClient)},
                               {"sha256", *digest}};
  EXPECT_EQ(*record, expected);
  EXPECT_EQ(read_text(root() / "updater/launcher/blobs" / (*digest + ".exe")), read_text(kFakeClient));

  ChildResult verified =
      run_tool({"verify", "--public-key", keys_.public_hex, (root() / "updater/launcher/manifest.json").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_NE(verified.out.find("valid launcher release 0.5.0-rc.1"), std::string::npos) << verified.out;
}

TEST_F(PublishLauncher, RefusesWhatTheSelfUpdaterWouldRefuse) {
  struct Case {
    const char* label;
    fs::path exe;
    std::string version;
    std::string sequence;
    const char* expected;  // nullptr: published
  };
  const Case cases[] = {
      {"smallest launcher", executable_of_size(1024), "1.0", "7", nullptr},
      {"one byte too small", executable_of_size(1023), "1.0", "7", "Hibás launcher kiadási adatok"},
      {"space in the version", kFakeClient, "1 0", "7", "Hibás launcher kiadási adatok"},
      {"40-byte version", kFakeClient, std::string(40, '1'), "7", "Hibás launcher kiadási adatok"},
      {"sequence 0", kFakeClient, "1.0", "0", "Hibás launcher kiadási adatok"},
      {"not an executable of this platform",
       [this] {
         const fs::path path = tmp_ / "script";
         write_text(path, "#!/bin/sh\n" + std::string(2000, '#'));
         return path;
       }(),
       "1.0", "7", "not an x86-64 ELF executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root());
    ChildResult result = publish(c.exe, c.version, c.sequence);
    if (c.expected == nullptr) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(fs::exists(root() / "updater/launcher/manifest.json"));
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(root()));
    }
  }
}

}  // namespace
}  // namespace release_test
