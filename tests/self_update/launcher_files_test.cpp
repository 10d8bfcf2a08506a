// The launcher's own folders and files: the link check of every launcher
// path, path comparison, the create-new JSON writer, a file placed by its
// digest, the launcher locks and the game folder found from origin.json.

#include "self_update/launcher_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "self_update/startup.hpp"
#include "self_update_fixture.hpp"
#include "support/result_matchers.hpp"

namespace self_update_test {
namespace {

using kestrova_test::FailsWith;
using kestrova_test::IsOk;

using self_update::check_launcher_path;

// The whole text is compared, so a change of wording in the launcher has to be made here too. The
// path check, the JSON writer and the digest placement must all give this same error.
constexpr const char* kLinked = "Linkelt launcherútvonal nem használható.";

TEST(CheckLauncherPath, RefusesALinkAnywhereOnThePath) {
  TempFolder tmp;
  fs::create_directories(tmp / "real" / "sub");
  write_text(tmp / "real" / "sub" / "file.exe", "x");
  fs::create_directory_symlink(tmp / "real", tmp / "linked-folder");
  fs::create_symlink(tmp / "real" / "sub" / "file.exe", tmp / "real" / "linked-file.exe");
  // The target is never created. A check that followed links would take this path for a missing
  // part and let it through, so the link itself has to be examined.
  fs::create_symlink(tmp / "nowhere", tmp / "real" / "dangling");
  struct Case {
    fs::path path;
    bool refused;
  };
  // A missing tail does not excuse what comes before it: linked-folder/missing/file.exe is refused
  // for its first part, while real/missing/deeper/file.exe passes because no existing part is a
  // link.
  const Case cases[] = {
      {tmp / "real" / "sub" / "file.exe", false},
      {tmp / "real" / "sub", false},
      // Parts that do not exist are passed over.
      {tmp / "real" / "missing" / "deeper" / "file.exe", false},
      {tmp / "linked-folder" / "sub" / "file.exe", true},
      {tmp / "linked-folder" / "missing" / "file.exe", true},
      {tmp / "linked-folder", true},
      {tmp / "real" / "linked-file.exe", true},
      {tmp / "real" / "dangling", true},
      {tmp / "real" / "dangling" / "below", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::utf8_from_path(c.path));
    if (c.refused) {
      EXPECT_THAT(check_launcher_path(c.path), FailsWith(kLinked));
    } else {
      EXPECT_THAT(check_launcher_path(c.path), IsOk());
    }
  }
}

TEST(SamePath, ComparesTextIgnoringCaseSeparatorAndLongPathPrefix) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/data/Kestrova/Launcher/Kestrova Launcher.exe", "/data/Kestrova/Launcher/Kestrova Launcher.exe", true},
      {"/data/Kestrova/Launcher/Kestrova Launcher.exe", "/DATA/kestrova/launcher/kestrova launcher.EXE", true},
      {"/data/a/b", "\\data\\a\\b", true},
      {"\\\\?\\/data/a/b", "/data/a/b", true},
      {"\\\\?\\C:\\Games\\Launcher.exe", "c:/games/launcher.exe", true},
      // Full Unicode lower-casing, not ASCII only.
      {"/data/\xC3\x81rv\xC3\xADzt\xC5\xB0r\xC5\x90", "/data/\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91", true},
      {"/data/\xCE\xA3\xCE\x9F\xCE\xA6", "/data/\xCF\x83\xCE\xBF\xCF\x86", true},
      {"/data/a/b", "/data/a/c", false},
      {"/data/a/b", "/data/a/b/", false},
      {"/data/a/b", "/data/./a/b", false},
      {"/data/a/b", "data/a/b", false},
      {"/data/a b", "/data/a  b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(self_update::same_path(c.a, c.b), c.same);
    // The comparison must give the same answer with its arguments swapped, so that callers need
    // not care which path comes first.
    EXPECT_EQ(self_update::same_path(c.b, c.a), c.same);
  }
}

TEST(WriteJsonNew, WritesKeysInAscendingOrderPrettyAndOnlyOnce) {
  TempFolder tmp;
  // Ascending means byte order: "Z" is 0x5A and "a" is 0x61, so the upper-case key comes first,
  // and the nested object is sorted as well. The expected text has no newline at its end.
  const core::Json object = {{"status", "PASS"}, {"a", {{"z", 1}, {"b", true}}}, {"Z", "upper first"}};
  ASSERT_TRUE(self_update::write_json_new(tmp / "result.json", object));
  EXPECT_EQ(read_text(tmp / "result.json"),
            "{\n  \"Z\": \"upper first\",\n  \"a\": {\n    \"b\": true,\n    \"z\": 1\n  },\n  \"status\": \"PASS\"\n}");

  // The second write must fail and leave the first content alone. A result already recorded as
  // PASS therefore cannot be turned into something else by a later writer.
  auto again = self_update::write_json_new(tmp / "result.json", core::Json{{"status", "OTHER"}});
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().empty());
  EXPECT_EQ(parse(read_text(tmp / "result.json"))["status"], "PASS") << "an existing file was replaced";

  // The record writer keeps the declared order.
  core::OrderedJson record = core::OrderedJson::object();
  // Sorting would put parentPid before root, so this order shows that the declared one is kept.
  record["root"] = "/r";
  record["parentPid"] = 7;
  ASSERT_TRUE(self_update::write_json_new(tmp / "job.json", record));
  EXPECT_EQ(read_text(tmp / "job.json"), "{\n  \"root\": \"/r\",\n  \"parentPid\": 7\n}");

  // The parent folder is the link here and the file name is new, so checking the last part alone
  // would miss it. The final expectation looks behind the link to see that nothing was written
  // there.
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  auto linked = self_update::write_json_new(tmp / "linked" / "healthy.json", core::Json{{"a", 1}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kLinked);
  EXPECT_FALSE(fs::exists(tmp / "real" / "healthy.json"));
}

// --- acquire_launcher_lock ------------------------------------------------------------

// A second process that takes a launcher lock and holds it until it is killed.
class LockHolder {
 public:
  // The child reports through the pipe once it has tried for the lock, and the parent blocks on
  // that byte. When the constructor returns without a test failure, the lock is therefore already
  // held and no sleep is needed. A failed fork leaves pid_ at -1, and the read then meets the end
  // of the pipe and adds a failure.
  explicit LockHolder(const char* purpose) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto lock = self_update::acquire_launcher_lock(purpose, std::chrono::milliseconds(0));
      const char answer = lock ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      // The child must never leave this branch: `lock` has to stay alive, and returning would run
      // the rest of the test a second time in the copied process.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    if (::read(ready[0], &answer, 1) != 1 || answer != '1') ADD_FAILURE() << "the holder did not get the lock";
    ::close(ready[0]);
  }
  // A copy would carry the same process id, and both destructors would then signal and wait for
  // it.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { kill(); }

  // Ends the holder without releasing anything itself.
  void kill() {
    // Besides making a second call harmless, as when the destructor follows an explicit kill, this
    // keeps -1 and 0 away from ::kill, where they mean many processes rather than one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waiting until the child is reaped makes sure it has really ended before the caller asks for
    // the lock again. A signal may interrupt the wait, which is then simply repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The one way an embedded file reaches the disk: under a folder named by the
// digest the build recorded, and only with that content.
TEST(PlaceByDigest, WritesTheRecordedBytesAndUsesOnlyAFileWithTheirDigest) {
  TempFolder tmp;
  const std::string content = "MZ the loader";
  const auto bytes = core::as_bytes(content);
  const std::string digest = core::sha256_hex(bytes).value();
  const fs::path target = tmp / "place" / digest / "WebView2Loader.dll";
  // The file itself, not its content: a replaced file is a new one.
  const auto inode_of = [](const fs::path& file) {
    struct stat info{};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return static_cast<std::uint64_t>(info.st_ino);
  };
  // The result must hold the right content in every case, so content alone cannot show whether an
  // existing file was used or replaced. The inode taken before the call tells the two apart.
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the file at the target, if any
    bool kept;                          // that very file is used
  };
  const Case cases[] = {
      {"nothing there", std::nullopt, false},
      {"the same bytes", content, true},
      {"other bytes", "MZ planted", false},
      {"a shorter damaged copy", content.substr(0, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the folder, so a file placed by the previous case cannot pass for
    // one that was there before.
    fs::remove_all(tmp / "place");
    std::optional<std::uint64_t> inode;
    if (c.before) {
      fs::create_directories(target.parent_path());
      write_text(target, *c.before);
      inode = inode_of(target);
    }
    auto placed = self_update::place_by_digest(tmp / "place", "WebView2Loader.dll", bytes, digest);
    ASSERT_THAT(placed, IsOk());
    EXPECT_EQ(*placed, target);
    EXPECT_EQ(read_text(target), content);
    // The test runs both ways: equal bytes must keep the inode, and planted or shortened bytes
    // must end up in a new file. With nothing there before, there is no inode to compare.
    if (inode) EXPECT_EQ(inode_of(target) == *inode, c.kept);
    // Nothing else is left in the folder: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }

  // Bytes that do not match the recorded digest are never written.
  fs::remove_all(tmp / "place");
  EXPECT_THAT(self_update::place_by_digest(tmp / "place", "WebView2Loader.dll", core::as_bytes(std::string("MZ other")),
                                           digest),
              FailsWith("Sérült beépített fájl: WebView2Loader.dll"));
  // The refusal comes before the digest's folder is made, so bytes that fail the check leave no
  // trace at all.
  EXPECT_FALSE(fs::exists(tmp / "place" / digest));

  // A link on the way is refused, as on every launcher path.
  fs::create_directories(tmp / "elsewhere");
  // Bytes and digest match again in this part, which leaves the linked folder as the one reason to
  // refuse. The empty target shows that the check comes before any write.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "place");
  EXPECT_THAT(self_update::place_by_digest(tmp / "place", "WebView2Loader.dll", bytes, digest), FailsWith(kLinked));
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(LauncherLock, OnePerPurposeAndDataFolderAcrossProcesses) {
  LauncherFolders folders;
  // The holder is forked after `folders` is set up and inherits the environment as it stands then,
  // so both processes look for their locks under the same data folder.
  LockHolder holder("ui");

  auto second = self_update::acquire_launcher_lock("ui", std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Egy másik launcherfrissítés már fut");
  // Other purposes are other locks.
  EXPECT_TRUE(self_update::acquire_launcher_lock("apply", std::chrono::milliseconds(0)));
  {
    // Another launcher data folder has locks of its own.
    ScopedEnv env;
    // The block limits this change. The last request of the test has to go to the first data
    // folder again, otherwise it would say nothing about the lock of the killed holder.
    env.set("XDG_DATA_HOME", (folders.tmp() / "other-data").c_str());
    EXPECT_TRUE(self_update::acquire_launcher_lock("ui", std::chrono::milliseconds(0)));
  }

  // A holder that dies leaves the lock free.
  holder.kill();
  EXPECT_TRUE(self_update::acquire_launcher_lock("ui", std::chrono::milliseconds(0)));
}

TEST(LauncherLock, NeedsTheLocalDataFolder) {
  LauncherFolders folders;
  // Both variables have to go, because HOME is the usual fallback when XDG_DATA_HOME is not set.
  // The error names LOCALAPPDATA on this platform as well.
  folders.env().set("XDG_DATA_HOME", nullptr);
  folders.env().set("HOME", nullptr);
  auto got = self_update::acquire_launcher_lock("bootstrap", std::chrono::milliseconds(0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Hiányzó LOCALAPPDATA");
}

// --- find_origin_game_folder ---------------------------------------------------------

TEST(FindOriginGameFolder, FirstCandidateWithAClientThatIsNoLink) {
  LauncherFolders folders;
  const fs::path origin = folders.tmp() / "Games" / "Kestrova";
  // A folder counts as a game folder through System/L2.exe, so this is the least a candidate
  // needs. The file's content plays no part in these cases.
  auto client_in = [&](const fs::path& folder) {
    fs::create_directories(folder / "System");
    write_text(folder / "System" / "L2.exe", "client");
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string origin_json;
    std::optional<fs::path> found;
  };
  const std::string pointing_at_origin = core::Json{{"directory", core::utf8_from_path(origin)}}.dump();
  // The search starts with the folder named in origin.json and goes on to its subfolders. In the
  // cases with a bad origin.json a client does lie in the origin, so finding nothing can only be
  // due to the file.
  const Case cases[] = {
      {"the origin itself", [&] { client_in(origin); }, pointing_at_origin, origin},
      {"its HighFive subfolder", [&] { client_in(origin / "HighFive"); }, pointing_at_origin, origin / "HighFive"},
      {"its Kestrova-HighFive subfolder", [&] { client_in(origin / "Kestrova-HighFive"); }, pointing_at_origin,
       origin / "Kestrova-HighFive"},
      {"the origin before its subfolders",
       [&] {
         client_in(origin);
         client_in(origin / "HighFive");
       },
       pointing_at_origin, origin},
      {"a linked candidate is passed over",
       [&] {
         // The link leads to a folder with a real client. Being a link is thus the only thing
         // wrong with the candidate, and the search has to go on to the next one.
         client_in(folders.tmp() / "elsewhere");
         fs::create_directories(origin);
         fs::create_directory_symlink(folders.tmp() / "elsewhere", origin / "HighFive");
         client_in(origin / "Kestrova-HighFive");
       },
       pointing_at_origin, origin / "Kestrova-HighFive"},
      {"only a linked candidate",
       [&] {
         client_in(folders.tmp() / "elsewhere");
         fs::create_directories(origin);
         fs::create_directory_symlink(folders.tmp() / "elsewhere", origin / "HighFive");
       },
       pointing_at_origin, std::nullopt},
      {"no client anywhere", [&] { fs::create_directories(origin / "HighFive"); }, pointing_at_origin, std::nullopt},
      {"a broken origin.json", [&] { client_in(origin); }, "{\"directory\": ", std::nullopt},
      {"a directory that is no string", [&] { client_in(origin); }, R"({"directory": 5})", std::nullopt},
      {"an array", [&] { client_in(origin); }, "[\"" + core::utf8_from_path(origin) + "\"]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cleaning comes before `arrange`, since creating a link fails where an earlier case left
    // a folder or link of that name. The folder "elsewhere" is removed on its own because deleting
    // a link does not delete what it points to.
    fs::remove_all(folders.tmp() / "Games");
    fs::remove_all(folders.tmp() / "elsewhere");
    fs::remove_all(folders.launcher_folder());
    fs::create_directories(folders.launcher_folder());
    c.arrange();
    write_text(folders.launcher_folder() / "origin.json", c.origin_json);
    EXPECT_EQ(self_update::find_origin_game_folder(), c.found);
  }

  // Without origin.json there is nothing to find.
  fs::remove(folders.launcher_folder() / "origin.json");
  // The client set up by the last case is still in the origin, so the missing origin.json alone
  // accounts for the empty result.
  EXPECT_EQ(self_update::find_origin_game_folder(), std::nullopt);
}

}  // namespace
}  // namespace self_update_test
