// demo-client and bundle-json: the same synthetic client on every run, and a
// bundle list the launcher's local test check accepts.

#include <set>

#include "core/utf8_path.hpp"
#include "release_fixture.hpp"
#include "updater/file_cache.hpp"
#include "updater/local_checks.hpp"

namespace release_test {
namespace {

// Every entry below `folder` with its bytes (folders with an empty text).
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& folder) {
  // The pairs keep the order of list_tree, and comparing two snapshots depends on it. A folder and
  // an empty file both carry an empty text, so they differ by path alone.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& path : kestrova_test::list_tree(folder)) {
    out.emplace_back(path, fs::is_regular_file(folder / path) ? read_text(folder / path) : "");
  }
  return out;
}

TEST(DemoClient, WritesTheSameClientOnEveryRun) {
  TempFolder tmp;
  const fs::path first = tmp / "first", second = tmp / "second";
  for (const fs::path& folder : {first, second}) {
    ChildResult made = run_tool({"demo-client", "--out", core::utf8_from_path(folder)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  const auto files = snapshot(first);
  // Compared inside EXPECT_TRUE so that a mismatch prints this message and not the files' bytes,
  // one of which runs to 6 MiB.
  EXPECT_TRUE(files == snapshot(second)) << "two runs wrote different clients";

  EXPECT_EQ(read_text(first / "System/L2.exe"), read_text(kFakeClient));
  // The launched game is this very file, so it needs the execute permission as well as the right
  // bytes.
  EXPECT_EQ(::access((first / "System/L2.exe").c_str(), X_OK), 0);
  EXPECT_EQ(fs::file_size(first / "Textures/Large.utx"), 6u << 20);
  for (const char* preserved : {"System/User.ini", "System/Option.ini", "System/WindowsInfo.ini"}) {
    EXPECT_TRUE(fs::is_regular_file(first / preserved)) << preserved;
  }

  // Run over a used demo client: the fake client's traces go, changed files
  // are put back.
  write_text(first / "System/fake-client-runs.jsonl", "{}\n");
  // The fake client stops when this file appears, so one left behind could end the next run early.
  write_text(first / "System/fake-client-exit", "");
  write_text(first / "System/Engine.dll", "changed");
  ChildResult again = run_tool({"demo-client", "--out", core::utf8_from_path(first)});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // `files` dates from before the changes above, so a leftover trace, a missing file or an
  // unrestored byte each break the equality.
  EXPECT_TRUE(snapshot(first) == files) << "a second run over the folder left it different";

  // An .ini file stands in for the program because its bytes differ from the default fake
  // client's, which shows that the option took effect.
  ChildResult other = run_tool({"demo-client", "--out", core::utf8_from_path(tmp / "other"), "--fake-client",
                                core::utf8_from_path(first / "System/L2.ini")});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(read_text(tmp / "other/System/L2.exe"), read_text(first / "System/L2.ini"));
}

TEST(DemoClient, BundleListPassesTheLocalTestCheck) {
  TempFolder tmp;
  // The list goes into a folder that does not exist yet, which the tool has to create, and outside
  // the client so that it is no part of what it describes.
  const fs::path client = tmp / "client", list = tmp / "lists/bundle.json";
  ASSERT_EQ(run_tool({"demo-client", "--out", core::utf8_from_path(client)}).exit_code, 0);
  ChildResult written =
      run_tool({"bundle-json", "--client", core::utf8_from_path(client), "--out", core::utf8_from_path(list)});
  ASSERT_EQ(written.exit_code, 0) << written.err;

  const std::string text = read_text(list);
  auto bundle = core::parse_json(text);
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_TRUE(bundle->is_array());
  EXPECT_EQ(bundle->size(), 13u);
  std::set<std::string> paths;
  for (const auto& entry : *bundle) {
    const std::string path = entry.at("path").get<std::string>();
    SCOPED_TRACE(path);
    paths.insert(path);
    // Exactly path, size and sha256: an added field fails here, a missing one at its lookup.
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry.at("size").get<std::uint64_t>(), fs::file_size(client / path));
    // Hashed with the launcher's own function, so the tool must agree with it on the digest's text
    // form as well as its value.
    auto digest = updater::hash_file(client / path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(entry.at("sha256").get<std::string>(), *digest);
  }
  // The array had 13 entries too, so no path is listed twice.
  EXPECT_EQ(paths.size(), 13u);
  for (const char* required : {"System/L2.exe", "System/KestrovaSentrix.dll", "System/KestrovaLobbyTime.dll"}) {
    EXPECT_TRUE(paths.contains(required)) << required;
  }

  // On success the check hands back the digest of KestrovaSentrix.dll, which is compared with a
  // fresh hash of that file below.
  auto sentrix = updater::verify_local_test_bundle(text, client);
  ASSERT_TRUE(sentrix) << sentrix.error();
  auto digest = updater::hash_file(client / "System/KestrovaSentrix.dll");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*sentrix, *digest);

  // A changed client no longer matches its list.
  write_text(client / "Maps/demo.unr", "changed");
  // The list text is the one accepted above, so the refusal can only come from comparing it with
  // the files on disk.
  EXPECT_FALSE(updater::verify_local_test_bundle(text, client));
}

}  // namespace
}  // namespace release_test
