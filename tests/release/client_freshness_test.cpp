// The sequence and expiry the release tool signs into a client manifest:
// one more than the release in the folder unless given, never lower; an
// expiry in the future, 30 days unless given; and signing again without the
// files. A refusal leaves the release folder as it was.

#include <gmock/gmock.h>

#include "core/utc_time.hpp"
#include "release_fixture.hpp"
#include "updater/release_fetch.hpp"

namespace release_test {
namespace {

using ::testing::HasSubstr;

// Drives the release tool against a client of one file and reads back the manifest it signed. Each
// test starts with new keys and a new client from SetUp; publish() and resign() run the tool and
// hand back its exit code and output, while envelope() gives the stored text and manifest() the
// same text after checking its signature. The only state carried from one run to the next is the
// release under root(), so the order of calls in a test matters: a successful run sets the
// sequence that the next one must exceed.
class ClientFreshness : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = make_tool_keys(tmp_ / "keys");
    fs::create_directories(tmp_ / "client/System");
    write_text(tmp_ / "client/System/L2.exe", "game");
  }

  // A null `keys` means the fixture's own pair. Signing with another pair makes a release that
  // manifest() cannot verify, since that checks against keys_ whatever was passed here.
  ChildResult publish(std::vector<std::string> extra = {}, const ToolKeys* keys = nullptr) {
    std::vector<std::string> args = {"publish-client", "--key",
                                     core::utf8_from_path((keys ? *keys : keys_).secret_file), "--version", "v",
                                     "--source", core::utf8_from_path(tmp_ / "client"), "--out",
                                     core::utf8_from_path(root())};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
  }
  ChildResult resign(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"resign-client", "--key", core::utf8_from_path(keys_.secret_file), "--out",
                                     core::utf8_from_path(root())};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
  }
  std::string envelope() const { return read_text(root() / "updater/h5/manifest.json"); }
  // A manifest that fails verification is recorded as a test failure and an empty one is returned,
  // so the caller's comparisons still run instead of reading a missing value.
  updater::Manifest manifest() const {
    auto manifest = updater::verify_client_manifest(envelope(), keys_.public_hex);
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest ? *manifest : updater::Manifest{};
  }
  fs::path root() const { return tmp_ / "root"; }

  TempFolder tmp_;
  ToolKeys keys_;
};

TEST_F(ClientFreshness, EachReleaseGoesUpAndExpiresInThirtyDays) {
  ASSERT_EQ(publish().exit_code, 0);
  EXPECT_EQ(manifest().sequence, 1u);
  ASSERT_TRUE(manifest().expires);
  const auto expires = core::parse_utc(*manifest().expires);
  ASSERT_TRUE(expires) << expires.error();
  // Taken after the tool has run, so the upper bound below can be exact: a release signed at
  // second 100 expires at 100 + 30 days, no later than a `now` of 100 or 101 plus 30 days. The
  // lower bound leaves a day for a slow run.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_GT(*expires, now + std::chrono::hours(24 * 29));
  EXPECT_LE(*expires, now + std::chrono::hours(24 * 30));

  ChildResult second = publish();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("sequence 2, expires "));
  // The sequence may skip numbers, here from 2 to 10. The expiry is stored in UTC: midnight at
  // +01:00 is 23:00 of the day before, which also moves the year back to 2998.
  ASSERT_EQ(publish({"--sequence", "10", "--expires", "2999-01-01T00:00:00+01:00"}).exit_code, 0);
  EXPECT_EQ(manifest().sequence, 10u);
  EXPECT_EQ(manifest().expires, "2998-12-31T23:00:00Z");
}

TEST_F(ClientFreshness, RefusalsLeaveTheReleaseAsItWas) {
  // Starting at 10 leaves room below for a lower sequence as well as an equal one.
  ASSERT_EQ(publish({"--sequence", "10"}).exit_code, 0);
  // The whole signed text is kept rather than the parsed manifest, so a rewrite shows up even if
  // it changes no more than the signature.
  const std::string before = envelope();
  const ToolKeys other = make_tool_keys(tmp_ / "other-keys");
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    const ToolKeys* keys;
    const char* error;
  };
  const Case cases[] = {
      {"the same sequence", {"--sequence", "10"}, nullptr, "--sequence 10 must be greater than 10"},
      {"a lower sequence", {"--sequence", "3"}, nullptr, "must be greater than 10, the sequence of the release in"},
      {"an expiry in the past", {"--expires", "2020-01-01T00:00:00Z"}, nullptr, "is not in the future"},
      {"an expiry that is no time", {"--expires", "next week"}, nullptr, "invalid time (next week)"},
      {"a sequence that is no number", {"--sequence", "ten"}, nullptr, "--sequence"},
      {"another publisher's key", {}, &other, "cannot be read with this key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult refused = publish(c.extra, c.keys);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.err, HasSubstr(c.error));
    EXPECT_EQ(envelope(), before);
  }
}

TEST_F(ClientFreshness, SigningAgainKeepsTheFilesWithANewSequenceAndExpiry) {
  // Nothing has been published yet, so there is no file list to sign again.
  ChildResult nothing = resign();
  EXPECT_NE(nothing.exit_code, 0);
  EXPECT_THAT(nothing.err, HasSubstr("no client release in"));

  ASSERT_EQ(publish().exit_code, 0);
  const updater::Manifest first = manifest();
  // Signing again must neither add nor remove a blob; the listing is compared after the second
  // signature.
  const auto blobs = kestrova_test::list_tree(root() / "updater/blobs");
  ChildResult again = resign({"--expires", "2999-01-01T00:00:00Z"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("signed the client again: sequence 2, expires 2999-01-01T00:00:00Z"));
  const updater::Manifest second = manifest();
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.files, first.files);
  EXPECT_EQ(second.version, first.version);
  EXPECT_EQ(kestrova_test::list_tree(root() / "updater/blobs"), blobs);
  // Equal to the current sequence, which is refused just as a smaller one is.
  ChildResult lower = resign({"--sequence", "2"});
  EXPECT_NE(lower.exit_code, 0);
  EXPECT_EQ(manifest(), second);
}

}  // namespace
}  // namespace release_test
