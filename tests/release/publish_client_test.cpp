// publish-client: the launcher accepts what the tool publishes, blobs are
// named by their content, and a client the launcher would refuse is never
// published.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/envelope.hpp"
#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "release_fixture.hpp"
#include "updater/file_cache.hpp"
#include "updater/local_checks.hpp"
#include "updater/manifest.hpp"
#include "updater/release_fetch.hpp"

namespace release_test {
namespace {

// Every file below `folder` with the digest of its bytes, and every folder:
// what a refused publication must leave as it was.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(folder)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string& what = tree[core::generic_utf8_from_path(entry.path().lexically_relative(folder))];
    if (!entry.is_regular_file()) {
      what = "folder";
    } else {
      auto digest = updater::hash_file(entry.path());
      what = digest ? "file " + *digest : "unreadable";
    }
  }
  return tree;
}

// Sees files opened in the watched folders (not the folders themselves,
// which a listing opens), through inotify.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    for (const fs::path& folder : folders) EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Files opened since the watch began; a queue that overflowed counts.
  int files_opened() {
    int opened = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return opened;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0 || ((event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) == 0)) {
          ++opened;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

// Digits grouped by three with commas, as the tool's messages give counts.
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

class PublishClient : public ::testing::Test {
 protected:
  // A release of one small file already served from root(), for the
  // refusals that must leave it as it was.
  void publish_first_release() {
    const fs::path first = tmp_ / "first";
    fs::create_directories(first / "System");
    write_text(first / "System/L2.exe", "game");
    ASSERT_EQ(publish(first, "1").exit_code, 0);
  }

  void SetUp() override { keys_ = make_tool_keys(tmp_ / "keys"); }

  ChildResult publish(const fs::path& source, const std::string& version = "h5-2026.12") {
    return run_tool({"publish-client", "--key", core::utf8_from_path(keys_.secret_file), "--version", version,
                     "--source", core::utf8_from_path(source), "--out", core::utf8_from_path(root())});
  }
  fs::path root() const { return tmp_ / "root"; }
  fs::path manifest_file() const { return root() / "updater" / "h5" / "manifest.json"; }
  fs::path blob(const std::string& sha256) const { return root() / "updater" / "blobs" / sha256; }

  TempFolder tmp_;
  ToolKeys keys_;
};

TEST_F(PublishClient, LauncherAcceptsThePublishedDemoClient) {
  const fs::path client = tmp_ / "client";
  ChildResult made = run_tool({"demo-client", "--out", core::utf8_from_path(client)});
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
    const std::string name = core::utf8_from_path(entry.path().filename());
    blobs.insert(name);
    auto digest = updater::hash_file(entry.path());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, name);
  }
  EXPECT_EQ(blobs, digests);
}

// The release tool's envelope and payload, and the cache the launcher writes
// after checking the client, are read by the quick scan: a change to a
// writer that left its reader behind would send every large client down
// the strict reader's slow path. Names outside ASCII stay on it too (only
// text that needs escapes, such as a quote in the version, does not).
TEST_F(PublishClient, TheLauncherReadsWhatThePublisherWroteByTheQuickScan) {
  const fs::path client = tmp_ / "client";
  ChildResult made = run_tool({"demo-client", "--out", core::utf8_from_path(client)});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  fs::create_directories(client / "Játék");
  write_text(client / "Játék" / "ünnep.dat", "ünnep");
  ChildResult result = publish(client, "h5 ünnepi kiadás");
  ASSERT_EQ(result.exit_code, 0) << result.err;

  struct Counts {
    std::uint64_t envelope, manifest, cache;
  };
  auto quick = [] {
    return Counts{core::envelope_reads().quick(), updater::manifest_reads().quick(), updater::cache_reads().quick()};
  };
  auto strict = [] {
    return Counts{core::envelope_reads().strict(), updater::manifest_reads().strict(), updater::cache_reads().strict()};
  };
  const Counts quick_before = quick();
  const Counts strict_before = strict();

  auto manifest = updater::verify_client_manifest(read_text(manifest_file()), keys_.public_hex);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "h5 ünnepi kiadás");
  updater::Cache cache;
  for (const auto& entry : manifest->files) {
    SCOPED_TRACE(entry.path);
    auto checked = updater::quick_check_entry(client, entry, cache, true);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(*checked || entry.preserve_existing);
  }
  ASSERT_TRUE(cache.contains("Játék/ünnep.dat"));
  ASSERT_TRUE(updater::save_cache(client, cache));
  EXPECT_EQ(updater::load_cache(client), cache);

  const Counts quick_after = quick();
  const Counts strict_after = strict();
  EXPECT_EQ(quick_after.envelope - quick_before.envelope, 1u);
  EXPECT_EQ(quick_after.manifest - quick_before.manifest, 1u);
  EXPECT_EQ(quick_after.cache - quick_before.cache, 1u);
  EXPECT_EQ(strict_after.envelope, strict_before.envelope);
  EXPECT_EQ(strict_after.manifest, strict_before.manifest);
  EXPECT_EQ(strict_after.cache, strict_before.cache);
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
  // Copies left by a publication that was killed: its process is gone. A
  // copy of a process that still runs (this test) and names that are not
  // the publisher's stay.
  auto ended = platform::ChildProcess::start(kReleaseTool, {"--help"});
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->wait());
  const fs::path blobs = root() / "updater" / "blobs";
  const std::string dead = ".blob.tmp-" + std::to_string(ended->pid()) + "-7";
  const std::string live = ".blob.tmp-" + std::to_string(platform::current_pid()) + "-0";
  write_text(blobs / dead, std::string(4096, 'x'));
  write_text(blobs / live, "mine");
  write_text(blobs / ".blob.tmp-x-1", "other");

  ChildResult again = publish(client, "2");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("removed 1 temporary copies"), std::string::npos) << again.out;
  EXPECT_FALSE(fs::exists(blobs / dead));
  EXPECT_EQ(read_text(blobs / live), "mine");
  EXPECT_EQ(read_text(blobs / ".blob.tmp-x-1"), "other");
  fs::remove(blobs / live);
  fs::remove(blobs / ".blob.tmp-x-1");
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

// A refusal says what to fix, and a folder that already serves a release is
// left exactly as it was.
TEST_F(PublishClient, RefusalsNameTheFileAndTheLimitAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(publish_first_release());
  const auto before = snapshot(root());

  struct Case {
    const char* label;
    void (*make)(const fs::path& client);
    std::vector<std::string> expected;  // each in the error text
  };
  const Case cases[] = {
      {"one file more than a release holds",
       [](const fs::path& c) {
         fs::create_directories(c / "Data");
         for (int i = 1; i < 30001; ++i) write_text(c / "Data" / ("f" + std::to_string(i)), "");
       },
       {"Nem támogatott kiadási manifest. (the client has 30,001 files; a release holds at most 30,000)"}},
      {"no file at all", [](const fs::path& c) { fs::remove(c / "System/L2.exe"); },
       {"Nem támogatott kiadási manifest. (the client folder holds no files)"}},
      // Sparse: no 8 GiB are written.
      {"a file one byte over the launcher's 8 GiB",
       [](const fs::path& c) {
         fs::create_directories(c / "Data");
         write_text(c / "Data/huge.pak", "");
         fs::resize_file(c / "Data/huge.pak", updater::kMaxEntrySize + 1);
       },
       {"Hibás vagy ismétlődő manifest-bejegyzés. (Data/huge.pak: 8,589,934,593 bytes;",
        "at most 8,589,934,592 bytes"}},
      {"a file name that is not UTF-8",
       [](const fs::path& c) {
         fs::create_directories(c / "Maps");
         write_text(c / "Maps/caf\xE9.unr", "map");
       },
       {"not valid UTF-8: Maps/caf\\xE9.unr"}},
      {"a folder name that is not UTF-8",
       [](const fs::path& c) {
         fs::create_directories(c / "Maps\xFF");
         write_text(c / "Maps\xFF/a.unr", "map");
       },
       {"not valid UTF-8: Maps\\xFF/a.unr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder client;
    fs::create_directories(client / "System");
    write_text(client / "System/L2.exe", "game");
    c.make(client.path());
    ChildResult result = publish(client.path(), "2");
    EXPECT_EQ(result.exit_code, 1);
    for (const std::string& expected : c.expected) {
      EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    }
    EXPECT_EQ(snapshot(root()), before);
  }
}

// A folder or file the tool may not read is named with the system's reason.
// Root reads everything whatever the mode; there the test is skipped.
TEST_F(PublishClient, RefusesWhatItCannotReadNamingIt) {
  ASSERT_NO_FATAL_FAILURE(publish_first_release());
  const auto before = snapshot(root());

  struct Case {
    const char* label;
    const char* locked;  // made unreadable
  };
  const Case cases[] = {{"a sub-folder", "Data/Locked"}, {"a file", "Data/Locked/secret.pak"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder client;
    fs::create_directories(client / "System");
    fs::create_directories(client / "Data/Locked");
    write_text(client / "System/L2.exe", "game");
    // Larger files, new to the release folder, so that their blobs are on the
    // way when the small locked one fails.
    for (int i = 0; i < 4; ++i) write_text(client / ("Data/big" + std::to_string(i)), std::string(3 << 20, 'a' + i));
    write_text(client / "Data/Locked/secret.pak", "secret");
    const fs::path locked = client / c.locked;
    fs::permissions(locked, fs::perms::none);
    if (::access(locked.c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads " << locked << " whatever its mode";

    ChildResult result = publish(client.path(), "2");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(core::utf8_from_path(locked) + ": Permission denied"), std::string::npos) << result.err;
    EXPECT_EQ(snapshot(root()), before);
  }
}

// The envelope's size is known before any file is read: a client whose exact
// envelope is one step of base64 over the launcher's 8 MiB is refused without
// opening a file, and one a step below is published.
TEST_F(PublishClient, JudgesTheManifestSizeBeforeReadingAFile) {
  // The envelope the tool writes for these entries: the compact payload
  // {"schemaVersion":1,"version":V,"gameExecutable":"System/L2.exe","sequence":1,"expires":T,"files":[...]}
  // with entries {"path":P,"size":S,"sha256":"<64 hex>"}, in base64 beside
  // the 88 base64 characters of the signature, and a newline.
  const std::string version = "h5-2026.12";
  using Entries = std::vector<std::pair<std::string, std::uint64_t>>;
  auto payload_size = [&](const Entries& entries) {
    std::size_t size = std::string(R"({"schemaVersion":1,"version":"","gameExecutable":"System/L2.exe","sequence":1,)"
                                   R"("expires":"2027-01-01T00:00:00Z","files":[]})")
                           .size() +
                       version.size() + entries.size() - 1;
    for (const auto& [path, bytes] : entries) {
      size += std::string(R"({"path":"","size":,"sha256":""})").size() + path.size() + std::to_string(bytes).size() + 64;
    }
    return size;
  };
  auto envelope_size = [](std::size_t payload) {
    return std::string(R"({"payload":"","signature":""})").size() + 4 * ((payload + 2) / 3) + 88 + 1;
  };
  constexpr std::size_t kLimit = 8 << 20;
  // base64 moves in steps of 4: 8,388,606 is the largest size that fits.
  constexpr std::size_t kFits = kLimit - 2, kOver = kLimit + 2;

  // Empty files with paths of 500 or 501 bytes, ~10,500 of them.
  const std::string folder = "Maps/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
  auto client_of_size = [&](std::size_t target) {
    Entries entries = {{"System/L2.exe", 4}};
    const std::size_t payload = 3 * ((target - envelope_size(0)) / 4);  // the largest that gives `target`
    const std::size_t room = payload - payload_size(entries);
    // One more entry of a 500-byte path: its JSON and a comma.
    const std::size_t per_file = payload_size({{"", 0}, {std::string(500, 'p'), 0}}) - payload_size({{"", 0}});
    for (std::size_t i = 0; i < room / per_file; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05zu", i);
      entries.push_back({folder + name + std::string(i < room % per_file ? 88 : 87, 'x'), 0});
    }
    return entries;
  };

  for (const std::size_t target : {kOver, kFits}) {
    SCOPED_TRACE(target);
    const auto entries = client_of_size(target);
    ASSERT_EQ(envelope_size(payload_size(entries)), target);
    TempFolder client;
    fs::create_directories(client / "System");
    fs::create_directories(client / folder);
    write_text(client / "System/L2.exe", "game");
    for (std::size_t i = 1; i < entries.size(); ++i) write_text(client / entries[i].first, "");
    OpenWatch watch({client / "System", client / folder});

    ChildResult result = publish(client.path(), version);
    if (target == kOver) {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(result.err.find("Túl nagy manifest. (the signed manifest of " + grouped(entries.size()) +
                                " files would be " + grouped(kOver) + " bytes; the launcher reads at most " +
                                grouped(kLimit) + ")"),
                std::string::npos)
          << result.err;
      EXPECT_EQ(watch.files_opened(), 0);
      EXPECT_FALSE(fs::exists(root()));
    } else {
      ASSERT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(fs::file_size(manifest_file()), kFits);
      auto manifest = updater::verify_client_manifest(read_text(manifest_file()), keys_.public_hex);
      ASSERT_TRUE(manifest) << manifest.error();
      EXPECT_EQ(manifest->files.size(), entries.size());
    }
  }
}

// Every blob holds exactly its file's bytes, whatever the size against the
// read buffer; equal files share one blob; no temporary file stays behind;
// a second release that adds a file of an existing blob's size but other
// bytes gets its own blob.
TEST_F(PublishClient, BlobsHoldTheirFilesWhateverTheirSize) {
  const fs::path client = tmp_ / "client";
  fs::create_directories(client / "System");
  fs::create_directories(client / "Data");
  write_text(client / "System/L2.exe", "game");
  std::mt19937 random(7);
  auto random_bytes = [&](std::size_t size) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
  };
  const std::size_t kChunk = updater::kHashChunkBytes;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    write_text(client / "Data" / ("size-" + std::to_string(size)), random_bytes(size));
  }
  write_text(client / "Data/copy-of-size-1", read_text(client / "Data/size-1"));

  auto check_release = [&](const std::string& version) {
    ChildResult result = publish(client, version);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto manifest = updater::verify_client_manifest(read_text(manifest_file()), keys_.public_hex);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, version);
    std::set<std::string> digests;
    for (const auto& entry : manifest->files) {
      SCOPED_TRACE(entry.path);
      digests.insert(entry.sha256);
      EXPECT_EQ(entry.size, fs::file_size(client / entry.path));
      EXPECT_EQ(read_text(blob(entry.sha256)), read_text(client / entry.path));
    }
    std::set<std::string> blobs;
    for (const auto& name : kestrova_test::list_tree(root() / "updater" / "blobs")) blobs.insert(name);
    EXPECT_EQ(blobs, digests);
  };
  check_release("1");
  write_text(client / "Data/other-of-size-max", random_bytes(3 * kChunk + 5));
  check_release("2");
}

}  // namespace
}  // namespace release_test
