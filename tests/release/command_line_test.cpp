// The tool's command line: usage errors end with 64 before anything is done.

#include "core/utf8_path.hpp"
#include "release_fixture.hpp"

namespace release_test {
namespace {

// Runs the tool once per faulty argument list and checks that it ends with 64, explains itself on
// the error stream alone and creates no keys folder. The cases share that folder, so one that
// wrote it would fail the later ones too.
TEST(ReleaseToolCommandLine, RefusesBadArgumentsWithUsageExitCode) {
  TempFolder tmp;
  const std::string keys = core::utf8_from_path(tmp / "keys");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"sign-everything"},
      {"keygen"},
      {"keygen", "--out"},
      {"keygen", "--out", keys, "--force", "yes"},
      {"keygen", "--out", keys, "--out", keys},
      {"keygen", "--out", keys, "stray"},
      {"verify", "--public-key", std::string(64, 'a')},
      {"publish-launcher", "--key", keys + "/release-secret.key", "--version", "1", "--sequence", "-5", "--exe",
       kFakeClient, "--out", keys},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    ChildResult result = run_tool(args);
    EXPECT_EQ(result.exit_code, 64);
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.out, "");
    // Some lists begin with a complete keygen command, so acting before the last argument is
    // checked would leave this folder behind.
    EXPECT_FALSE(fs::exists(keys));
  }
}

}  // namespace
}  // namespace release_test
