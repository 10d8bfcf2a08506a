// The client download over several release origins: an item that fails on
// one origin (no connection, damaged bytes, a blob a lagging mirror lacks)
// comes from the next one at once; strikes bench an origin and are kept for
// the next job; a single origin's damaged bodies wait for the network.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "served_release.hpp"
#include "updater/origin_pool.hpp"
#include "updater/release_fetch.hpp"
#include "updater/streamed_file.hpp"

namespace {

using namespace updater_test;
using namespace std::chrono_literals;
using kestrova_test::Reply;
using kestrova_test::TestTlsServer;
using updater::UpdateProgress;

std::string damaged(std::string content) {
  content[content.size() / 2] ^= 0x20;
  return content;
}

// The day log's lines, as the launcher's log would get them.
class LogLines {
 public:
  updater::Updater::LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Origins : public ::testing::Test {
 protected:
  void SetUp() override {
    release_.publish({
        {"System/L2.exe", "L2 game executable bytes"},
        {"System/Interface.u", std::string(30000, 'i')},
        {"Maps/Giran.unr", std::string(50000, 'g')},
        {"Maps/Dion.unr", std::string(20000, 'd')},
    });
    // A stopped server's port refuses the connection.
    auto dead = TestTlsServer::start({});
    ASSERT_TRUE(dead) << dead.error();
    dead_ = dead->origin();
    dead->stop();
    // A cache in front of the release folder that damages every blob.
    auto damaging = TestTlsServer::start({.root = release_.root()});
    ASSERT_TRUE(damaging) << damaging.error();
    damaging_.emplace(std::move(*damaging));
    for (const auto& f : release_.files()) {
      damaging_->set_reply(release_.blob_path(f.path), Reply::text(damaged(f.content)));
    }
    // A mirror that still serves an older release: it lacks the new blobs.
    fs::create_directories(lag_root_ / "updater" / "blobs");
    write_text(lag_root_ / "updater" / "blobs" / sha256_of("an older game executable"), "an older game executable");
    auto lagging = TestTlsServer::start({.root = lag_root_.path()});
    ASSERT_TRUE(lagging) << lagging.error();
    lagging_.emplace(std::move(*lagging));

    config_ = release_.config();
    config_.release_origin = dead_;
    config_.release_mirrors = {damaging_->origin(), lagging_->origin(), release_.server().origin()};
    config_.release_state_dir = tmp_ / "Releases";
    auto manifest = updater::verify_client_manifest(read_text(release_.root() / "updater/h5/manifest.json"),
                                                    release_.key().public_hex());
    ASSERT_TRUE(manifest) << manifest.error();
    manifest_ = std::move(*manifest);
    updater_.set_log(log_.sink());
  }
  core::Result<UpdateProgress> install(const fs::path& dir) {
    // One worker: the items meet the origins one after the other.
    fs::create_directories(dir);
    const updater::UpdateRequest request{dir, 1, 0, false};
    return updater::update_from_manifest(updater_, config_, request, manifest_);
  }
  void expect_installed(const fs::path& dir) {
    for (const auto& f : release_.files()) {
      SCOPED_TRACE(f.path);
      EXPECT_EQ(read_text(dir / f.path), f.content);
    }
    EXPECT_TRUE(names_containing(dir, ".l2download-").empty());
  }
  int requests(const TestTlsServer& server) const {
    int n = 0;
    for (const auto& f : release_.files()) n += server.request_count(release_.blob_path(f.path));
    return n;
  }
  std::vector<std::string> origins() const {
    return {dead_, damaging_->origin(), lagging_->origin(), release_.server().origin()};
  }

  TempFolder tmp_;
  TempFolder lag_root_;
  ServedRelease release_;
  std::string dead_;
  std::optional<TestTlsServer> damaging_;
  std::optional<TestTlsServer> lagging_;
  core::Config config_;
  updater::Manifest manifest_;
  Recorder recorder_;
  updater::Updater updater_{recorder_.sink()};
  LogLines log_;
};

TEST_F(Origins, EachFailingOriginIsPassedOverUntilBenchedAndTheInstallComesFromTheGoodOne) {
  auto done = install(tmp_ / "HighFive");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->completed_files, 4u);
  expect_installed(tmp_ / "HighFive");

  // Each of the first three items met the three failing origins in turn, and
  // the third strike benched each; the fourth went to the good one at once.
  for (const auto& f : release_.files()) EXPECT_EQ(release_.blob_requests(f.path), 1) << f.path;
  EXPECT_EQ(requests(*damaging_), 3);
  EXPECT_EQ(requests(*lagging_), 3);
  const auto passed = log_.containing("origin passed over: ");
  EXPECT_EQ(passed.size(), 9u);
  EXPECT_EQ(log_.containing("origin passed over: " + dead_ + " -> " + damaging_->origin() + " for ").size(), 3u);
  EXPECT_EQ(log_.containing(damaging_->origin() + " -> " + lagging_->origin()).size(), 3u);
  EXPECT_EQ(log_.containing(lagging_->origin() + " -> " + release_.server().origin()).size(), 3u);
  EXPECT_EQ(log_.containing("(benched for this job after 3 strikes)").size(), 3u);

  // The status names the origin passed over, the reason, and where the
  // followed file came from.
  std::set<std::string> passed_over;
  for (const auto& r : recorder_.records()) {
    if (r.message.starts_with("Másik kiadási forrás: ")) passed_over.insert(r.passed_over_origin);
    if (r.operation == "verified" && !r.file.empty()) {
      EXPECT_EQ(r.origin, release_.server().origin()) << r.file;
    }
  }
  EXPECT_EQ(passed_over, (std::set<std::string>{dead_, damaging_->origin(), lagging_->origin()}));
  EXPECT_EQ(recorder_.records().back().stage, "ready");
  EXPECT_EQ(recorder_.records().back().origin, release_.server().origin());

  // The strikes outlive the job.
  updater::OriginPool remembered(origins(), config_.release_state_dir / "origin-strikes.json",
                                 std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(remembered.benched(i)) << remembered.origin(i);
  EXPECT_EQ(remembered.strikes(3), 0);
}

TEST_F(Origins, AnotherJobStartsWithTheOriginsBenchedTheDayBefore) {
  ASSERT_TRUE(install(tmp_ / "HighFive"));
  const int damaging = requests(*damaging_);
  const int lagging = requests(*lagging_);
  const std::size_t lines = log_.containing("origin").size();

  auto second = install(tmp_ / "Second");
  ASSERT_TRUE(second) << second.error();
  expect_installed(tmp_ / "Second");
  EXPECT_EQ(requests(*damaging_), damaging) << "a benched origin was asked";
  EXPECT_EQ(requests(*lagging_), lagging) << "a benched origin was asked";
  for (const auto& f : release_.files()) EXPECT_EQ(release_.blob_requests(f.path), 2) << f.path;
  EXPECT_EQ(log_.containing("origin").size(), lines) << "nothing was passed over";
}

TEST_F(Origins, AFailureThatIsNoOriginsFaultEndsTheJobWithoutAStrike) {
  // A link in the install folder: the origins are not asked at all.
  KESTROVA_SKIP_WITHOUT_LINKS();
  fs::create_directories(tmp_ / "outside");
  fs::create_directories(tmp_ / "HighFive");
  kestrova_test::make_folder_link(tmp_ / "outside", tmp_ / "HighFive" / "Maps");
  auto done = install(tmp_ / "HighFive");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Linkelt telepítési útvonal nem használható.");
  EXPECT_TRUE(log_.containing("origin").empty());
  EXPECT_TRUE(kestrova_test::list_tree(tmp_ / "outside").empty());
}

// With one origin, a body that keeps failing its digest is not the end of
// the job: it is asked again after each network wait, and the job ends only
// when those are used up.
TEST(SingleOrigin, DamagedBodiesWaitForTheNetworkLikeACut) {
  struct Case {
    std::vector<std::chrono::milliseconds> waits;
    bool ends_ready;
  } cases[] = {
      {{10ms, 10ms, 10ms}, true},  // two rounds of damaged bodies, then the right one
      {{10ms}, false},             // one wait is not enough
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waits.size());
    TempFolder tmp;
    ServedRelease release;
    const std::string content(40000, 'x');
    release.publish({{"System/L2.exe", content}});
    Reply bad = Reply::text(damaged(content));
    bad.uses = 2 * updater::kDownloadAttempts;  // every attempt of two rounds
    release.server().set_reply(release.blob_path("System/L2.exe"), bad);
    Recorder recorder;
    updater::Updater updater(recorder.sink());
    updater::UpdateRequest request{tmp / "HighFive", 2, 0, false};
    request.network_waits = c.waits;

    auto done = updater::run_update(updater, release.config(), request);
    const auto waiting = recorder.of_stage("waiting-network");
    if (c.ends_ready) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_text(tmp / "HighFive/System/L2.exe"), content);
      EXPECT_EQ(release.blob_requests("System/L2.exe"), 2 * updater::kDownloadAttempts + 1);
      ASSERT_EQ(waiting.size(), 2u);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "Sérült letöltés: System/L2.exe");
      EXPECT_FALSE(fs::exists(tmp / "HighFive/System/L2.exe"));
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_EQ(updater.current_status().stage, "error");
    }
    EXPECT_EQ(waiting[0].message, "Várakozás a hálózatra, újrapróbálás 1 mp múlva: Sérült letöltés: System/L2.exe");
    EXPECT_TRUE(names_containing(tmp / "HighFive", ".l2download-").empty());
  }
}

}  // namespace
