// publish-client: the launcher accepts what the tool publishes, blobs are
// named by their content, and a client the launcher would refuse is never
// published.

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "release_fixture.hpp"
#include "updater/file_cache.hpp"
#include "updater/release_fetch.hpp"

namespace release_test {
namespace {

class PublishClient : public ::testing::Test {
 protected:
  void SetUp() override { keys_ = make_tool_keys(tmp_ / "keys"); }

  ChildResult publish(const fs::path& source, const std::string& version = "h5-2026.12") {
    return run_tool({"publish-client", "--key", keys_.secret_file.string(), "--version", version, "--source",
                     source.string(), "--out", root().string()});
  }
  fs::path root() const { return tmp_ / "root"; }
  fs::path manifest_file() const { return root() / "updater" / "h5" / "manifest.json"; }
  fs::path blob(const std::string& sha256) const { return root() / "updater" / "blobs" / sha256; }

  TempFolder tmp_;
  ToolKeys keys_;
};

TEST_F(PublishClient, LauncherAcceptsThePublishedDemoClient) {
  const fs::path client = tmp_ / "client";
  ChildResult made = run_tool({"demo-client", "--out", client.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The launcher's own cache file sits in a client folder but is no part of it.
  write_text(client / ".kestrova-file-cache.json", "{\"files\": {}}");

  ChildResult result = publish(client);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("16 files"), std::string::npos) << result.out;

  auto manifest = updater::verify_client_manifest(read_text(manifest_file()), keys_.public_hex);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "h5-2026.12");
  EXPECT_EQ(manifest->game_executable, "System/L2.exe");

  std::vector<std::string> listed;
  std::set<std::string> digests;
  for (const auto& entry : manifest->files) {
    SCOPED_TRACE(entry.path);
    listed.push_back(entry.path);
    digests.insert(entry.sha256);
    const fs::path source = client / entry.path;
    EXPECT_EQ(entry.size, fs::file_size(source));
    auto digest = updater::hash_file(source);
    ASSERT_TRUE(digest);
    EXPECT_EQ(entry.sha256, *digest);
    EXPECT_EQ(entry.preserve_existing, entry.path == "System/User.ini" || entry.path == "System/Option.ini" ||
                                           entry.path == "System/WindowsInfo.ini");
  }
  std::vector<std::string> expected;
  for (const auto& path : kestrova_test::list_tree(client)) {
    if (fs::is_regular_file(client / path) && path != ".kestrova-file-cache.json") expected.push_back(path);
  }
  std::sort(expected.begin(), expected.end());  // byte order
  EXPECT_EQ(listed, expected);

  // Every blob is named by the digest of its bytes, and there is one per file content.
  std::set<std::string> blobs;
  for (const auto& entry : fs::directory_iterator(root() / "updater" / "blobs")) {
    const std::string name = entry.path().filename().string();
    blobs.insert(name);
    auto digest = updater::hash_file(entry.path());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, name);
  }
  EXPECT_EQ(blobs, digests);
}

TEST_F(PublishClient, RepublishingKeepsGoodBlobsAndRepairsDamagedOnes) {
  const fs::path client = tmp_ / "client";
  fs::create_directories(client / "System");
  write_text(client / "System/L2.exe", "game");
  write_text(client / "System/Engine.dll", "engine");
  ASSERT_EQ(publish(client, "1").exit_code, 0);

  auto game = updater::hash_file(client / "System/L2.exe");
  auto engine = updater::hash_file(client / "System/Engine.dll");
  ASSERT_TRUE(game && engine);
  struct stat kept_before {};
  ASSERT_EQ(::stat(blob(*game).c_str(), &kept_before), 0);
  write_text(blob(*engine), "damaged");

  ChildResult again = publish(client, "2");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  struct stat kept_after {};
  ASSERT_EQ(::stat(blob(*game).c_str(), &kept_after), 0);
  EXPECT_EQ(kept_after.st_ino, kept_before.st_ino);
  EXPECT_EQ(kept_after.st_mtim.tv_nsec, kept_before.st_mtim.tv_nsec);
  EXPECT_EQ(read_text(blob(*engine)), "engine");
  auto manifest = updater::verify_client_manifest(read_text(manifest_file()), keys_.public_hex);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "2");
  // No temporary file is left beside the blobs.
  EXPECT_EQ(kestrova_test::list_tree(root() / "updater" / "blobs").size(), 2u);
}

TEST_F(PublishClient, RefusesAClientTheLauncherWouldRefuseAndWritesNothing) {
  const std::string kName213 = "Maps/" + std::string(213, 'x');
  const std::string kFolder213 = std::string(213, 'd') + "/a.txt";
  struct Case {
    const char* label;
    std::vector<const char*> files;  // besides System/L2.exe unless `no_game`
    const char* expected;            // in the error text
    bool no_game = false;
  };
  const Case cases[] = {
      {"device name", {"System/aux.txt"}, "Hibás vagy ismétlődő manifest-bejegyzés. (System/aux.txt)"},
      {"names differing only in case", {"a.txt", "A.txt"}, "Hibás vagy ismétlődő manifest-bejegyzés. (a.txt)"},
      {"a file and a folder of the same name ignoring case", {"System/a", "system/A/b"},
       "Hibás vagy ismétlődő manifest-bejegyzés. (system/A/b)"},
      // 255 bytes less the 43 of the download's longest temporary suffix.
      {"name too long for the download's temporary name", {kName213.c_str()},
       "file name too long: Maps/x" "xxxx"},
      {"too long a folder name", {kFolder213.c_str()}, "at most 212 bytes fit"},
      {"component ending in a dot", {"Maps/old./x.unr"}, "Hibás vagy ismétlődő manifest-bejegyzés."},
      {"game executable in other case", {"System/l2.exe"}, "A manifestből hiányzik a játékindító.", true},
      {"empty client", {}, "Nem támogatott kiadási manifest.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder client;
    fs::create_directories(client / "System");
    if (!c.no_game) write_text(client / "System/L2.exe", "game");
    for (const char* file : c.files) {
      fs::create_directories((client / file).parent_path());
      write_text(client / file, file);
    }
    ChildResult result = publish(client.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(root())) << "written: " << ::testing::PrintToString(kestrova_test::list_tree(root()));
  }
}

TEST_F(PublishClient, RefusesLinksAndSpecialFiles) {
  struct Case {
    const char* label;
    void (*make)(const fs::path& client);
    const char* expected;
  };
  const Case cases[] = {
      {"link to a file", [](const fs::path& c) { fs::create_symlink("L2.exe", c / "System/L2.dat"); },
       "may not hold links: System/L2.dat"},
      {"link to a folder", [](const fs::path& c) { fs::create_directory_symlink("System", c / "Other"); },
       "may not hold links: Other"},
      {"named pipe", [](const fs::path& c) { ::mkfifo((c / "System/pipe").c_str(), 0600); },
       "only regular files: System/pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder client;
    fs::create_directories(client / "System");
    write_text(client / "System/L2.exe", "game");
    c.make(client.path());
    ChildResult result = publish(client.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(root()));
  }
}

}  // namespace
}  // namespace release_test
