// The Visual C++ runtime step: the installer comes from a real TLS server on
// 127.0.0.1 into a real temporary folder; what only Windows can answer (the
// registry, the runtime files, the trust check and the elevated installer)
// comes from a host scripted per case.

#include "launch/vc_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/utf8_path.hpp"
#include "net/http_client.hpp"
#include "support/patterned_bytes.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tls_server.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova_test::Reply;
using kestrova_test::TestTlsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kInstallerPath = "/vc14/vc_redist.x86.exe";
// These arguments are compared as whole strings with what the host was given, so order and spacing
// count.
constexpr const char* kInstall = "/install /passive /norestart";
constexpr const char* kRepair = "/repair /passive /norestart";
constexpr const char* kDownloading = "vc_runtime_downloading";
constexpr const char* kInstalling = "vc_runtime_installing";
// Only the beginning of the error text; the reason follows it. The size, signature and folder
// failures have texts of their own without this prefix.
constexpr const char* kDownloadFailed = "Could not download the Microsoft x86 Visual C++ installer: ";
constexpr const char* kInvalidSize = "The Microsoft Visual C++ installer download has an invalid size.";
constexpr const char* kNotVerified = "The required x86 Visual C++ runtime could not be verified after setup.";
constexpr const char* kRestart =
    "Visual C++ setup requires a Windows restart. Restart Windows, then launch the game again.";
constexpr const char* kSuccess = "(success)";
// 32 MiB, that is 32 * 1024 * 1024 bytes. A download of exactly this size is still accepted.
constexpr std::uint64_t kLimit = 33554432;

// The lowest version that meets the threshold. The one below it already fails on the minor number,
// 40 against 44, so its build number does not matter.
constexpr launch::VcVersion kAtThreshold{14, 44, 35211, 0};
constexpr launch::VcVersion kBelowThreshold{14, 40, 33810, 0};

// Turns both outcomes into one string, so a table can list success and error texts in the same
// column.
std::string text_of(const core::Status& status) { return status ? kSuccess : status.error(); }

// True when this process holds a descriptor open on `file`.
bool held_open(const fs::path& file) {
  // The links in /proc/self/fd show resolved paths, so the file's own path must be resolved before
  // the two can be compared. A file that does not exist counts as not held.
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (ec) return false;
  // If the folder cannot be read, the iterator is at its end at once and the answer is false.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // The separate error code keeps one unreadable link from ending the search. Links of sockets
    // and pipes are no file paths and simply do not match.
    if (fs::read_symlink(entry.path(), link_ec) == target) return true;
  }
  return false;
}

// The names created in one folder, read after the fact: the step deletes its
// folder at the end, so only a watch can tell what was ever written there.
class CreationWatch {
 public:
  // Non-blocking, because created() reads until the queue is empty and would otherwise wait
  // forever. The descriptor is also closed in any program this process starts.
  explicit CreationWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and the test goes on.
      ADD_FAILURE() << "cannot watch " << folder << ": " << std::strerror(errno);
    }
  }
  // The object owns its descriptor; a copy would close it a second time.
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;
  ~CreationWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Drains the waiting events into names_ and returns the names gathered so far, so a second call
  // still includes the earlier ones. Events already queued can be read after the folder has been
  // deleted.
  std::vector<std::string> created() {
    // The buffer is read as event structures below, so it needs their alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // Ends on an empty queue, which a non-blocking read reports as an error, as well as on a
      // real failure.
      if (n <= 0) break;
      // One read can return several events of different lengths. Each is a 16-byte header followed
      // by len bytes of padded name, so vc_redist.x86.exe with its padding to 32 bytes moves the
      // position by 48.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Deleting the watched folder queues an event of its own that has no name; it must not be
        // taken for a created file.
        if ((event->mask & IN_CREATE) != 0 && event->len > 0) names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

// The Windows side, scripted per case, recording what the step asked of it.
class ScriptedHost final : public launch::VcRuntimeHost {
 public:
  explicit ScriptedHost(fs::path temp_parent) : temp_parent_(std::move(temp_parent)) {}

  // Script.
  std::deque<bool> present{false};  // answers in order; the last one repeats
  std::optional<launch::VcVersion> registry;
  std::optional<std::string> temp_folder_failure;
  bool installer_name_taken = false;  // the temp folder already holds "vc_redist.x86.exe"
  launch::SignerCheck signer{0, "Microsoft Corporation"};
  // Each start uses up one entry; a start beyond the last entry fails the test.
  std::deque<core::Result<std::uint32_t>> exit_codes;  // one per installer start

  // Record.
  std::optional<fs::path> temp_folder;
  std::optional<CreationWatch> watch;
  std::optional<fs::path> checked_file;
  std::optional<std::string> checked_bytes;  // the file's content when the signer was checked
  std::vector<std::string> installer_arguments;
  std::vector<fs::path> installer_files;
  // Begins as true and stays so when no installer runs, so it means something only together with
  // the recorded arguments.
  bool held_during_install = true;  // the verified file stayed open for every installer start

  // The last answer is kept for all later questions. The script {false, false, true} answers no
  // twice and then yes however often it is asked, and {false} never says yes.
  bool runtime_present() override {
    const bool answer = present.front();
    if (present.size() > 1) present.pop_front();
    return answer;
  }

  std::optional<launch::VcVersion> registry_version() override { return registry; }

  core::Result<fs::path> make_temp_folder() override {
    // Fails before a folder is made, so temp_folder stays empty and run() has nothing to look for
    // afterwards.
    if (temp_folder_failure) return core::fail(*temp_folder_failure);
    // The name is the same for every host, so cases that share one parent folder depend on the
    // step deleting it each time, which run() checks.
    fs::path folder = temp_parent_ / "kestrova-vc-x86-test01";
    fs::create_directory(folder);
    // Written before the watch begins, so this file does not appear among the created names.
    if (installer_name_taken) kestrova_test::write_text(folder / "vc_redist.x86.exe", "left over");
    temp_folder = folder;
    // The watch must be in place before the step learns the path, or its first file could be
    // missed.
    watch.emplace(folder);
    return folder;
  }

  launch::SignerCheck check_signer(const fs::path& installer) override {
    checked_file = installer;
    // Read now because the step deletes the folder before it returns; the test could not compare
    // the bytes later.
    checked_bytes = kestrova_test::read_text(installer);
    return signer;
  }

  core::Result<std::uint32_t> run_installer(const fs::path& installer, const std::string& arguments) override {
    // Recorded before the script is consulted, so a start that fails or was not expected is listed
    // too.
    installer_files.push_back(installer);
    installer_arguments.push_back(arguments);
    // One start without an open descriptor makes the result false for good, even if a later repair
    // has the file open.
    held_during_install = held_during_install && held_open(installer);
    // Reading the front of an empty queue is undefined, so a start nobody scripted becomes a test
    // failure and an error for the step.
    if (exit_codes.empty()) {
      ADD_FAILURE() << "unscripted installer start: " << arguments;
      return core::fail(std::string("unscripted installer start"));
    }
    auto code = std::move(exit_codes.front());
    exit_codes.pop_front();
    return code;
  }

  // Gives an empty list when no folder was ever made, so a test that needs the difference has to
  // look at temp_folder as well.
  std::vector<std::string> created() { return watch ? watch->created() : std::vector<std::string>{}; }

 private:
  fs::path temp_parent_;
};

// What one run of the step produced: its final text and the progress stages in the order they were
// reported.
struct Outcome {
  std::string text;  // the error text, or kSuccess
  std::vector<std::string> stages;
};

class VcRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new server for every test, so request counts start at zero and replies set by one test do
    // not reach another. Tests replace the default reply set here when they need something else.
    auto server = TestTlsServer::start({});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    server_->set_reply(kInstallerPath, Reply::text(installer_bytes_));
  }

  // The host holds a CreationWatch and can be neither copied nor moved. Returning it works because
  // the object is built directly in the caller's variable; naming it in a local variable first
  // would not compile.
  ScriptedHost host() const { return ScriptedHost(temp_parent_.path()); }

  launch::VcDownloadSource source() const {
    // Lists the test server's address as the only permitted host and adds its CA file, so that the
    // client can verify its certificate.
    return {server_->url(kInstallerPath), {"127.0.0.1"}, core::utf8_from_path(server_->ca_file())};
  }

  // Runs the step and checks what must hold on every path: the temporary
  // folder is gone afterwards.
  Outcome run(ScriptedHost& host, const launch::VcDownloadSource& source) {
    // Declared before the updater, whose callback refers to it. Each run has its own updater and
    // its own list of stages.
    Outcome outcome;
    updater::Updater updater([&outcome](const updater::UpdateProgress& record) {
      outcome.stages.push_back(record.stage);
    });
    outcome.text = text_of(launch::ensure_vc_runtime(updater, host, source));
    // The folder is unset when the step never asked for one or could not get it.
    if (host.temp_folder) {
      EXPECT_FALSE(kestrova_test::exists_no_follow(*host.temp_folder)) << "temporary folder left behind";
    }
    return outcome;
  }
  Outcome run(ScriptedHost& host) { return run(host, source()); }

  // 300 KiB with a pattern, so missing or misplaced parts of the download show up when the bytes
  // are compared.
  const std::string installer_bytes_ = kestrova_test::patterned_bytes(300 * 1024);
  kestrova_test::TempFolder temp_parent_;
  std::optional<TestTlsServer> server_;
};

// Major, minor and build are compared in that order, and the first difference decides. Version
// 14.43.99999 fails on the minor number despite its large build, 15.0.0 passes on the major, and
// 14.44.35210 fails whatever its revision.
TEST(VcThresholdTest, ComparesMajorMinorBuildAndIgnoresRevision) {
  const struct {
    launch::VcVersion version;
    bool meets;
  } cases[] = {
      {{14, 44, 35211, 0}, true},      {{14, 44, 35211, 9999}, true}, {{14, 44, 35210, 9999}, false},
      {{14, 44, 35212, 0}, true},      {{14, 43, 99999, 0}, false},   {{14, 45, 0, 0}, true},
      {{13, 99, 99999, 99999}, false}, {{15, 0, 0, 0}, true},         {{0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "." +
                 std::to_string(c.version.build) + "." + std::to_string(c.version.revision));
    EXPECT_EQ(launch::meets_vc_threshold(c.version), c.meets);
  }
}

// A redirect needs all of these at once: https, a listed host written exactly, port 443 and no
// more than four redirects so far. Names that only begin or end like a listed host are refused,
// and http stays refused even on port 443.
TEST(VcRedirectPolicyTest, FollowsOnlyFourHttpsRedirectsToListedHostsOnTheStandardPort) {
  const auto policy = launch::vc_redirect_policy({"aka.ms", "download.microsoft.com"});
  const struct {
    const char* target;
    int visited;  // URLs requested before this redirect, the first one included
    bool follow;
  } cases[] = {
      {"https://aka.ms/vc14/vc_redist.x86.exe", 1, true},
      {"https://download.microsoft.com/x/vc_redist.x86.exe", 4, true},   // the fourth redirect
      {"https://download.microsoft.com/x/vc_redist.x86.exe", 5, false},  // a fifth would follow
      {"https://download.microsoft.com:443/x", 1, true},
      {"https://download.microsoft.com:8443/x", 1, false},
      {"http://download.microsoft.com/x", 1, false},
      {"http://download.microsoft.com:443/x", 1, false},
      {"https://evil.example/x", 1, false},
      {"https://download.microsoft.com.evil.example/x", 1, false},
      {"https://microsoft.com/x", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " after " + std::to_string(c.visited));
    auto target = net::parse_url(c.target);
    ASSERT_TRUE(target) << target.error();
    // The count includes the first URL, so 4 means three redirects were already followed and this
    // is the fourth. At 5 it would be the fifth and is refused.
    auto decision = policy(*target, c.visited);
    if (c.follow) {
      ASSERT_TRUE(decision) << decision.error();
      EXPECT_TRUE(*decision);
    } else {
      // A refusal arrives as an error with a text, not as the value false.
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error(), "Unexpected Microsoft installer redirect");
    }
  }
}

// The first question already answers yes, so the step must end before it asks for a folder,
// contacts the server or reports a stage.
TEST_F(VcRuntimeTest, PresentRuntimeNeedsNoDownloadAndNoStage) {
  ScriptedHost h = host();
  h.present = {true};
  const Outcome outcome = run(h);
  EXPECT_EQ(outcome.text, kSuccess);
  EXPECT_THAT(outcome.stages, IsEmpty());
  EXPECT_FALSE(h.temp_folder);
  EXPECT_EQ(server_->request_count(kInstallerPath), 0);
  EXPECT_THAT(h.installer_arguments, IsEmpty());
}

TEST_F(VcRuntimeTest, MissingRuntimeIsDownloadedVerifiedAndInstalled) {
  ScriptedHost h = host();
  // The step asks three times: at the start, after the signature check just before the installer,
  // and after the installer. The first two must say no for the installer to run, the third yes for
  // the result to count as verified.
  h.present = {false, false, true};
  h.exit_codes = {0u};
  const Outcome outcome = run(h);

  EXPECT_EQ(outcome.text, kSuccess);
  EXPECT_THAT(outcome.stages, ElementsAre(kDownloading, kInstalling));
  ASSERT_TRUE(h.temp_folder);
  const fs::path installer = *h.temp_folder / "vc_redist.x86.exe";
  EXPECT_EQ(h.checked_file, installer);
  // Compared inside EXPECT_TRUE so that a mismatch prints the message and not 300 KiB of bytes
  // twice.
  EXPECT_TRUE(h.checked_bytes == installer_bytes_) << "the signer was checked on other bytes than those served";
  EXPECT_THAT(h.installer_files, ElementsAre(installer));
  EXPECT_THAT(h.installer_arguments, ElementsAre(kInstall));
  EXPECT_TRUE(h.held_during_install) << "the verified file was not kept open while the installer ran";
  // Exactly one file was ever created in the folder, so the download is written under its final
  // name and not first under another.
  EXPECT_THAT(h.created(), ElementsAre("vc_redist.x86.exe"));

  const auto request = server_->last_request(kInstallerPath);
  ASSERT_TRUE(request);
  // The step sends no User-Agent header at all.
  EXPECT_EQ(request->header("User-Agent"), std::nullopt);
}

// Everything after the installer's first start: the repair rule and the
// final judgement of the exit code.
TEST_F(VcRuntimeTest, ExitCodesDecideTheOutcome) {
  // Codes 0, 1638 and 0x80070666 count as a finished installation and let the runtime check
  // decide. If the files still fail although the registry version meets the threshold, the step
  // runs a repair once, and that second result is final. Codes 3010 and 1641 ask for a restart,
  // and any other code is reported in decimal and as eight hex digits. In the successful repairs
  // the fourth answer, given after the repair, is the first yes.
  const struct {
    const char* name;
    std::deque<bool> present;  // from the first question on
    std::optional<launch::VcVersion> registry;
    std::deque<core::Result<std::uint32_t>> exit_codes;
    std::vector<std::string> arguments;
    std::string text;
  } cases[] = {
      {"0, runtime verified", {false, false, true}, std::nullopt, {0u}, {kInstall}, kSuccess},
      {"1638, runtime verified", {false, false, true}, kAtThreshold, {1638u}, {kInstall}, kSuccess},
      {"0x80070666, runtime verified", {false, false, true}, std::nullopt, {0x80070666u}, {kInstall}, kSuccess},
      {"0, no registry entry, files still fail", {false}, std::nullopt, {0u}, {kInstall}, kNotVerified},
      {"0, registry below threshold: no repair", {false}, kBelowThreshold, {0u}, {kInstall}, kNotVerified},
      {"1638, registry ok, files fail: repair succeeds",
       {false, false, false, true},
       kAtThreshold,
       {1638u, 0u},
       {kInstall, kRepair},
       kSuccess},
      {"0x80070666, registry ok, files fail: repair succeeds",
       {false, false, false, true},
       kAtThreshold,
       {0x80070666u, 0u},
       {kInstall, kRepair},
       kSuccess},
      {"0, repair leaves the files failing", {false}, kAtThreshold, {0u, 0u}, {kInstall, kRepair}, kNotVerified},
      {"repair asks for a restart", {false}, kAtThreshold, {0u, 3010u}, {kInstall, kRepair}, kRestart},
      {"repair fails",
       {false},
       kAtThreshold,
       {1638u, 1603u},
       {kInstall, kRepair},
       "The x86 Visual C++ installer exited with code 1603 (0x00000643)."},
      {"repair is declined at the prompt",
       {false},
       kAtThreshold,
       {0u, core::fail(std::string("Visual C++ setup was cancelled at the Windows approval prompt."))},
       {kInstall, kRepair},
       "Visual C++ setup was cancelled at the Windows approval prompt."},
      {"3010 with the registry ok is no repair case", {false}, kAtThreshold, {3010u}, {kInstall}, kRestart},
      {"3010, first installation", {false}, std::nullopt, {3010u}, {kInstall}, kRestart},
      {"1641", {false}, std::nullopt, {1641u}, {kInstall}, kRestart},
      {"0x80070005",
       {false},
       std::nullopt,
       {0x80070005u},
       {kInstall},
       "The x86 Visual C++ installer exited with code 2147942405 (0x80070005)."},
      {"1", {false}, std::nullopt, {1u}, {kInstall}, "The x86 Visual C++ installer exited with code 1 (0x00000001)."},
      {"the installer cannot start",
       {false},
       kAtThreshold,
       {core::fail(std::string("Could not start the Visual C++ installer: Access is denied. (os error 5)"))},
       {kInstall},
       "Could not start the Visual C++ installer: Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case, because answers and exit codes are used up during a run and the records
    // must start empty.
    ScriptedHost h = host();
    h.present = c.present;
    h.registry = c.registry;
    h.exit_codes = c.exit_codes;
    const Outcome outcome = run(h);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_THAT(h.installer_arguments, ::testing::ElementsAreArray(c.arguments));
    // The same two stages hold for every case: the installing stage is reported before the
    // installer is started, even if that start fails, and a repair adds no stage of its own.
    EXPECT_THAT(outcome.stages, ElementsAre(kDownloading, kInstalling));
  }
}

// Both ends of the range are tried from each side: 0 and 1 byte, then 33554432 and 33554433. The
// stalled case shows that the limit is applied while bytes arrive and not only once the body is
// complete.
TEST_F(VcRuntimeTest, DownloadSizeMustBeOneByteTo32MiB) {
  const struct {
    const char* name;
    std::size_t size;
    // Sends this many bytes and then nothing more until the server stops:
    // only a client that stops at the first byte beyond the limit returns.
    std::optional<std::size_t> stall_after;
    bool accepted;
  } cases[] = {
      {"empty", 0, std::nullopt, false},
      {"one byte", 1, std::nullopt, true},
      {"exactly 32 MiB", kLimit, std::nullopt, true},
      {"one byte too many", kLimit + 1, std::nullopt, false},
      {"40 MiB, stalled right after the first byte too many", 40 * 1024 * 1024, kLimit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = kestrova_test::patterned_bytes(c.size);
    Reply reply = Reply::text(body);
    reply.stall_after = c.stall_after;
    server_->set_reply(kInstallerPath, std::move(reply));
    ScriptedHost h = host();
    // The script is the same for all sizes and would lead to success, so only the size can cause a
    // refusal. A refused download never gets beyond the first answer.
    h.present = {false, false, true};
    h.exit_codes = {0u};
    const Outcome outcome = run(h);
    if (c.accepted) {
      EXPECT_EQ(outcome.text, kSuccess);
      EXPECT_TRUE(h.checked_bytes == body) << "the signer was checked on other bytes than those served";
    } else {
      EXPECT_EQ(outcome.text, kInvalidSize);
      // The size is judged before the signature, so the signer check is never asked about a
      // refused file.
      EXPECT_FALSE(h.checked_file);
      EXPECT_THAT(outcome.stages, ElementsAre(kDownloading));
    }
  }
}

// The server listens on a port other than 443, so even a redirect back to
// it is refused by the port rule; the policy test above covers the
// redirects that are followed.
TEST_F(VcRuntimeTest, RefusedRedirectFailsBeforeAnythingIsWritten) {
  const std::string origin_port = std::to_string(server_->port());
  const std::string targets[] = {
      "https://localhost:" + origin_port + "/elsewhere.exe",  // a host not listed
      "http://127.0.0.1:" + origin_port + "/elsewhere.exe",   // plain http
      server_->url("/elsewhere.exe"),                         // listed host, written port not 443
  };
  // The target would serve a good installer, so a redirect followed by mistake would show up in
  // the request count below.
  server_->set_reply("/elsewhere.exe", Reply::text(installer_bytes_));
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    server_->set_reply(kInstallerPath, Reply::redirect(302, target));
    ScriptedHost h = host();
    const Outcome outcome = run(h);
    EXPECT_EQ(outcome.text, std::string(kDownloadFailed) + "Unexpected Microsoft installer redirect");
    // The temporary folder exists by now and is being watched, so the empty list means that no
    // file was opened for the download.
    EXPECT_THAT(h.created(), IsEmpty());
    EXPECT_FALSE(h.checked_file);
    EXPECT_THAT(outcome.stages, ElementsAre(kDownloading));
  }
  // Counted over all three targets: the refusal comes before any request is sent to the new
  // address.
  EXPECT_EQ(server_->request_count("/elsewhere.exe"), 0);
}

// Three failures at different points of the download share one server, so the request count at the
// end covers all the blocks together.
TEST_F(VcRuntimeTest, DownloadFailuresCarryTheDownloadPrefix) {
  {
    SCOPED_TRACE("error status");
    server_->set_reply(kInstallerPath, Reply::with_status(404, "not here"));
    ScriptedHost h = host();
    const Outcome outcome = run(h);
    EXPECT_THAT(outcome.text, StartsWith(kDownloadFailed));
    EXPECT_THAT(outcome.text, HasSubstr("404"));
    // An error status is recognised before the installer file is created, so its body never
    // reaches the disk.
    EXPECT_THAT(h.created(), IsEmpty());
    server_->clear_reply(kInstallerPath);
  }
  {
    SCOPED_TRACE("unreadable extra CA file: the client cannot be built");
    ScriptedHost h = host();
    launch::VcDownloadSource s = source();
    s.extra_ca_file = core::utf8_from_path(temp_parent_ / "missing.pem");
    const Outcome outcome = run(h, s);
    EXPECT_THAT(outcome.text, StartsWith(kDownloadFailed));
    // A reason must follow the prefix. Its wording is left open, since only its presence is
    // checked.
    EXPECT_GT(outcome.text.size(), std::string(kDownloadFailed).size());
    EXPECT_TRUE(h.temp_folder) << "the folder comes before the client";
  }
  {
    SCOPED_TRACE("the installer file already exists");
    server_->set_reply(kInstallerPath, Reply::text(installer_bytes_));
    ScriptedHost h = host();
    // The step must not write over or reuse a file it did not create itself, so the name being
    // taken ends the download.
    h.installer_name_taken = true;
    const Outcome outcome = run(h);
    EXPECT_THAT(outcome.text, StartsWith(kDownloadFailed));
    EXPECT_THAT(outcome.text, HasSubstr("exists"));
    EXPECT_FALSE(h.checked_file);
  }
  // The two requests are those of the first and third blocks; in the third, the request is sent
  // before the existing file stops the step.
  EXPECT_EQ(server_->request_count(kInstallerPath), 2) << "the client that cannot be built sends nothing";
}

// The downloading stage is reported before the folder is made, so it appears although nothing was
// requested. The error has its own prefix, which separates a local problem from a failed download.
TEST_F(VcRuntimeTest, TemporaryFolderFailureStopsBeforeTheDownload) {
  ScriptedHost h = host();
  h.temp_folder_failure = "No space left on device (os error 28)";
  const Outcome outcome = run(h);
  EXPECT_EQ(outcome.text, "Could not prepare the Visual C++ installer: No space left on device (os error 28)");
  EXPECT_THAT(outcome.stages, ElementsAre(kDownloading));
  EXPECT_EQ(server_->request_count(kInstallerPath), 0);
}

// Two conditions must hold together: a result of 0 and a signer name equal to the expected one in
// every letter. A longer name, other letter case or no name fails although the result is 0, and
// the right name does not make up for another result. The result is shown as eight upper-case hex
// digits, so 0x1A becomes 0000001A.
TEST_F(VcRuntimeTest, OnlyATrustedMicrosoftSignatureIsAccepted) {
  const struct {
    std::uint32_t result;
    const char* signer;  // nullptr: none read
    const char* digits;
  } cases[] = {
      {0, "Contoso", "00000000"},
      {0, "Microsoft Corporation Ltd", "00000000"},
      {0, "microsoft corporation", "00000000"},
      {0, nullptr, "00000000"},
      {0x800B0100, nullptr, "800B0100"},
      {0x800B0100, "Microsoft Corporation", "800B0100"},
      {0x1A, nullptr, "0000001A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.digits) + " / " + (c.signer ? c.signer : "(none)"));
    ScriptedHost h = host();
    h.signer.result = c.result;
    // A null pointer must not be turned into a string, so it becomes an empty optional here.
    h.signer.signer = c.signer ? std::optional<std::string>(c.signer) : std::nullopt;
    const Outcome outcome = run(h);
    EXPECT_EQ(outcome.text, std::string("The Visual C++ installer signature could not be verified as Microsoft (0x") +
                                c.digits + ").");
    // Without an accepted signature the installer is never started, and the installing stage is
    // not reported either.
    EXPECT_THAT(h.installer_arguments, IsEmpty());
    EXPECT_THAT(outcome.stages, ElementsAre(kDownloading));
  }
}

// The second answer is already yes, as if another program had installed the runtime during the
// download. The step asks again right before the installer, so it succeeds without starting it.
TEST_F(VcRuntimeTest, RuntimeInstalledMeanwhileSkipsTheInstaller) {
  ScriptedHost h = host();
  h.present = {false, true};
  const Outcome outcome = run(h);
  EXPECT_EQ(outcome.text, kSuccess);
  EXPECT_TRUE(h.checked_file) << "the signature is checked first";
  EXPECT_THAT(h.installer_arguments, IsEmpty());
  EXPECT_THAT(outcome.stages, ElementsAre(kDownloading));
}

// On this system the host says the runtime is there, so the step succeeds at its first question.
// No registry version is available, which must not turn that success into a failure.
TEST(VcPosixHostTest, RuntimeCountsAsPresentAndNothingIsFetched) {
  launch::VcRuntimeHost& host = launch::platform_vc_runtime_host();
  EXPECT_TRUE(host.runtime_present());
  EXPECT_EQ(host.registry_version().has_value(), false);

  std::vector<std::string> stages;
  updater::Updater updater(
      [&stages](const updater::UpdateProgress& record) { stages.push_back(record.stage); });
  // Nothing listens on port 9 of this address: a download attempt would fail.
  const launch::VcDownloadSource source{"https://127.0.0.1:9/vc14/vc_redist.x86.exe", {"127.0.0.1"}, ""};
  EXPECT_EQ(text_of(launch::ensure_vc_runtime(updater, host, source)), kSuccess);
  EXPECT_THAT(stages, IsEmpty());
}

TEST(VcPosixHostTest, TemporaryFoldersAreNewAndNamedInTmpdir) {
  kestrova_test::TempFolder tmp;
  kestrova_test::ScopedEnv env;
  // Declared after the folder, the environment object is destroyed first, so its cleanup runs
  // while the folder still exists.
  env.set("TMPDIR", tmp.path().c_str());
  launch::VcRuntimeHost& host = launch::platform_vc_runtime_host();

  // Both folders are made before either is examined, so the second call has to find a name while
  // the first one is still in use.
  auto first = host.make_temp_folder();
  auto second = host.make_temp_folder();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  for (const fs::path& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), tmp.path());
    // The pattern must match the whole name: the fixed prefix and then exactly six lower-case
    // letters or digits.
    EXPECT_TRUE(std::regex_match(core::utf8_from_path(folder.filename()), std::regex("kestrova-vc-x86-[a-z0-9]{6}")))
        << folder;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

TEST(VcPosixHostTest, NoTrustCheckOrInstallerOnThisSystem) {
  launch::VcRuntimeHost& host = launch::platform_vc_runtime_host();
  kestrova_test::TempFolder tmp;
  const fs::path installer = tmp / "vc_redist.x86.exe";
  kestrova_test::write_text(installer, "MZ");

  const launch::SignerCheck check = host.check_signer(installer);
  // The step accepts only a result of 0, so any other value is enough to keep this host from
  // approving a file.
  EXPECT_NE(check.result, 0u);
  auto started = host.run_installer(installer, kInstall);
  ASSERT_FALSE(started);
  // Only the beginning is compared; the reason after it is left open.
  EXPECT_THAT(started.error(), StartsWith("Could not start the Visual C++ installer: "));
}

}  // namespace
